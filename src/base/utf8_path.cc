#include "base/utf8_path.h"

#include <type_traits>

#include "base/text.h"

namespace pvx {

namespace fs = std::filesystem;

namespace {

// Templates on the path's character type, so that only the branch of this
// system is compiled: UTF-16 units on Windows, the bytes themselves elsewhere.
template <class Char>
fs::path fromUtf8(const std::string& text) {
  if constexpr (std::is_same_v<Char, wchar_t>) {
    std::u16string units = utf8ToUtf16(text);
    return fs::path(std::basic_string<Char>(units.begin(), units.end()));
  } else {
    return fs::path(std::basic_string<Char>(text.begin(), text.end()));
  }
}

template <class Char>
std::string toUtf8(const std::basic_string<Char>& native) {
  if constexpr (std::is_same_v<Char, wchar_t>) {
    return utf16ToUtf8(std::u16string(native.begin(), native.end()));
  } else {
    return std::string(native.begin(), native.end());
  }
}

}  // namespace

fs::path pathFromUtf8(const std::string& text) { return fromUtf8<fs::path::value_type>(text); }

std::string utf8FromPath(const fs::path& path) { return toUtf8(path.native()); }

}  // namespace pvx
