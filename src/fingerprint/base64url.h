#pragma once
// Base64 with the URL- and file-name-safe alphabet (A-Z a-z 0-9 - _), without
// padding, encoded and decoded in pieces so that large data streams through.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pvx {

// Encodes bytes as they come; keeps at most two bytes between calls.
class Base64UrlEncoder {
 public:
  // Appends the text of whole three-byte groups to out.
  void update(const void* data, size_t size, std::string& out);
  // Appends the last group (two or three characters, or none).
  void finish(std::string& out);

 private:
  unsigned char held_[3] = {};
  size_t heldCount_ = 0;
};

// Decodes text as it comes. Carriage returns and line feeds are skipped
// anywhere; any other character outside the alphabet, and "=", fail with
// "illegal base64 data at input byte N" (N counts every character read).
class Base64UrlDecoder {
 public:
  // Appends the bytes of complete groups to out.
  Status update(std::string_view text, std::string& out);
  // Appends the bytes of a last group of two or three characters; a last
  // group of one character fails.
  Status finish(std::string& out);

 private:
  Status illegal(uint64_t at) const;
  uint32_t acc_ = 0;
  int accCount_ = 0;
  uint64_t position_ = 0;
  uint64_t lastCharPosition_ = 0;
};

// The whole text of the bytes.
std::string base64UrlEncode(std::string_view bytes);
// The bytes of a whole text; fails as Base64UrlDecoder does.
Result<std::string> base64UrlDecode(std::string_view text);

}  // namespace pvx
