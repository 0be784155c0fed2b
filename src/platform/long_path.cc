#include "platform/long_path.h"

#include <vector>

namespace pvx {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

size_t utf16Length(std::string_view utf8) {
  size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;  // each character starts once
    if (c >= 0xF0) ++units;           // and past the BMP takes a surrogate pair
  }
  return units;
}

Result<std::string> extendedLengthPath(std::string_view path) {
  if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) return std::string(path);
  if (utf16Length(path) < kLongPathThreshold) return std::string(path);

  std::string out;
  std::string_view rest;
  // How many elements after the prefix belong to the root (server and share)
  // and may not be taken away by "..".
  size_t rootElements = 0;
  if (path.size() >= 3 && isDriveLetter(path[0]) && path[1] == ':' && isSeparator(path[2])) {
    out = "\\\\?\\" + std::string(path.substr(0, 2));
    rest = path.substr(3);
  } else if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    out = "\\\\?\\UNC";
    rest = path.substr(2);
    rootElements = 2;
  } else {
    return fail("the path is " + std::to_string(utf16Length(path)) +
                " characters long and not absolute; a path this long must start with a drive or a server");
  }

  std::vector<std::string_view> elements;
  size_t i = 0;
  while (i < rest.size()) {
    size_t end = i;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    std::string_view element = rest.substr(i, end - i);
    if (element == "..") {
      if (elements.size() > rootElements) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    i = end + 1;
  }
  if (elements.size() < rootElements) return fail("the network path names no share");
  for (std::string_view element : elements) {
    out += '\\';
    out.append(element);
  }
  // "C:\" itself keeps its separator: "\\?\C:" would name the volume device.
  if (elements.empty()) out += '\\';
  return out;
}

}  // namespace pvx
