/*
 * Converts text between UTF-8 and UTF-16 and prepares what Win32 calls take and return: error
 * codes become Error values, long paths get their extended form, and arguments are quoted. The
 * other helpers build on widen and narrow.
 */
#include "platform/win32/win32_util.h"

#include "base/text.h"
#include "platform/long_path.h"

namespace pvx::win32 {

std::wstring widen(std::string_view text) {
  std::u16string units = utf8ToUtf16(text);
  return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view text) { return utf16ToUtf8(std::u16string(text.begin(), text.end())); }

std::string errorMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores its own allocation in buffer, hence the cast and the
  // LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are
  // passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n && buffer) text = narrow(std::wstring_view(buffer, n));
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

Error win32Error(DWORD code) {
  Error::Kind kind = Error::Kind::Failed;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_SERVICE_DOES_NOT_EXIST)
    kind = Error::Kind::NotFound;
  if (code == ERROR_INVALID_LEVEL || code == ERROR_NOT_SUPPORTED) kind = Error::Kind::Unsupported;
  return Error{kind, errorMessage(code), static_cast<long>(code)};
}

Result<std::wstring> systemPath(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  if (native.size() < kLongPathThreshold) return native;
  auto extended = extendedLengthPath(narrow(native));
  if (!extended) return fail(extended.error());
  return widen(*extended);
}

std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++backslashes;
    if (i == arg.size()) {
      // The closing quote follows, so trailing backslashes are doubled: one at the end of a quoted
      // folder becomes two, and the quote still closes the argument.
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Doubled backslashes stand for themselves and one more escapes the quote: one backslash
      // before a quote becomes three.
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      // Backslashes before any other character are literal and stay as they are.
      out.append(backslashes, L'\\');
      out.push_back(arg[i]);
    }
  }
  out.push_back(L'"');
  return out;
}

}  // namespace pvx::win32
