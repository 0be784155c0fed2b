#pragma once
// Helpers for the backup tests: the archive helpers of the zip tests, and
// command lines with quoted paths.

#include <string>

#include "base/utf8_path.h"
#include "zip/zip_test_support.h"

namespace pvx {

// The text in double quotes, as command lines quote paths with blanks.
inline std::string quoted(const std::string& text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

}  // namespace pvx
