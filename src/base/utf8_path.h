#pragma once
// File-system paths from and to the program's UTF-8 text. Windows keeps paths
// as UTF-16; going through our own converters keeps invalid text from throwing
// inside the library: it turns into U+FFFD and simply names no existing file.

#include <filesystem>
#include <string>

namespace pvx {

// The path that the UTF-8 text names on this system.
std::filesystem::path pathFromUtf8(const std::string& text);

// The path's text as UTF-8 (unpaired UTF-16 surrogates become U+FFFD).
std::string utf8FromPath(const std::filesystem::path& path);

}  // namespace pvx
