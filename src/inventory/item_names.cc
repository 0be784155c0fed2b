/*
 * Works on the text alone: it cuts a program path out of a command line, builds a task name and
 * tests a key's prefix, without asking whether the program or task exists.
 */
#include "inventory/item_names.h"

#include <algorithm>

#include "base/text.h"

namespace pvx {

std::string parseBinaryPath(std::string_view cmdLine) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  size_t begin = cmdLine.find_first_not_of(kWhiteSpace);
  if (begin == std::string_view::npos) return "";
  // A non-blank character was found, so text holds at least one character and front() below is
  // defined.
  std::string_view text = cmdLine.substr(begin, cmdLine.find_last_not_of(kWhiteSpace) - begin + 1);

  if (text.front() == '"') {
    size_t close = text.find('"', 1);
    return std::string(close == std::string_view::npos ? text.substr(1) : text.substr(1, close - 1));
  }
  // Lowering ASCII letters keeps each offset, so a position found in the lowered copy also holds
  // in text.
  size_t exe = toLowerAscii(text).find(".exe");
  if (exe == std::string::npos) {
    size_t blank = text.find(' ', 1);
    return std::string(blank == std::string_view::npos ? text : text.substr(0, blank));
  }
  size_t end = exe + 4;
  size_t blank = text.find(' ', end);
  return std::string(text.substr(0, blank == std::string_view::npos ? end : blank));
}

std::string fullTaskName(std::string_view logicalName) {
  std::string out = "\\";
  out += logicalName;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

bool isUserAppKey(std::string_view key) { return key.starts_with(kUserAppKeyPrefix); }

}  // namespace pvx
