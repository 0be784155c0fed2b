/*
 * Converts text between UTF-8, UTF-16 and hexadecimal, maps letter case, and formats text and
 * sizes for display. The functions that work by character walk the text with decodeUtf8, which
 * moves the position on by at least one byte, so their loops end on any input. They tell an
 * invalid byte from a real U+FFFD by the width consumed, one byte against three, and each decides
 * for itself whether to keep, replace or escape it.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdio>

namespace pvx {
namespace {

#include "base/unicode_case_table.inc"

constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <size_t N>
char32_t mapThrough(const char32_t (&table)[N][2], char32_t c) {
  // The binary search needs the table sorted ascending by its first column; a character without a
  // row maps to itself.
  auto it = std::lower_bound(std::begin(table), std::end(table), c,
                             [](const char32_t(&row)[2], char32_t v) { return row[0] < v; });
  if (it != std::end(table) && (*it)[0] == c) return (*it)[1];
  return c;
}

template <size_t N>
std::string mapText(const char32_t (&table)[N][2], std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      // ASCII letters skip the table: 'A' (65) plus 32 is 'a' (97).
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++pos;
      continue;
    }
    size_t start = pos;
    char32_t c = decodeUtf8(text, pos);
    if (c == 0xFFFD && pos - start == 1) {
      out.push_back(text[start]);  // keep invalid bytes as they are
      continue;
    }
    appendUtf8(out, mapThrough(table, c));
  }
  return out;
}

bool isPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c < 0xA0) return false;
  if (c == 0xAD) return false;                   // soft hyphen
  if (c >= 0x200B && c <= 0x200F) return false;  // zero-width and direction marks
  if (c >= 0x2028 && c <= 0x202E) return false;  // separators, embeddings
  if (c >= 0x2060 && c <= 0x206F) return false;  // invisible operators
  if (c == 0xFEFF) return false;                 // byte-order mark
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;  // annotation controls
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  // Matches the last two code points of every plane: 0x1FFFE and 0x1FFFF both give 0xFFFE under
  // this mask.
  if ((c & 0xFFFE) == 0xFFFE) return false;      // noncharacters
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  if (c >= 0xF0000) return false;                  // private use planes
  if (c >= 0xE0000 && c <= 0xE007F) return false;  // tags
  return true;
}

}  // namespace

// The caller must ensure pos < s.size(). E2 82 AC gives 0x2, then 0x82, then 0x20AC, and pos moves
// by 3. On failure pos moves by one byte only, so the bytes after a bad lead are examined afresh
// and a valid character among them is not lost.
char32_t decodeUtf8(std::string_view s, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t c = 0, min = 0;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII, and leads above
  // F4 because they would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  if (pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below the minimum 0x800), values beyond Unicode, and
  // surrogates, which belong to UTF-16 only.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return c;
}

bool isValidUtf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    // An invalid sequence decodes to U+FFFD over one byte; U+FFFD itself takes three.
    if (decodeUtf8(text, pos) == 0xFFFD && pos - start == 1) return false;
  }
  return true;
}

// Does not check c, so surrogates must be replaced beforehand, as utf16ToUtf8 does. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string bytesToHex(const uint8_t* data, size_t size) {
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0xF];
  }
  return out;
}
std::string bytesToHex(const Bytes& bytes) { return bytesToHex(bytes.data(), bytes.size()); }
std::string bytesToHex(std::string_view bytes) {
  return bytesToHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Accepts both letter cases, and an empty text gives no bytes. "4a" becomes 4 << 4 | 10 = 74.
Result<Bytes> hexToBytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return fail("odd length");
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid hexadecimal pair \"" + std::string(hex.substr(2 * i, 2)) + "\"");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = decodeUtf8(text, pos);
    if (c >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten,
      // 0x200, give DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string utf16ToUtf8(const std::u16string& units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    // Only a high surrogate directly followed by a low one forms a pair, and the extra ++i skips
    // the low half. One standing alone, also at the very end, becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      appendUtf8(out, 0xFFFD);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

namespace {

void appendUtf16le(Bytes& out, std::string_view text) {
  std::u16string units = utf8ToUtf16(text);
  // The 2 extra bytes leave room for the terminator that encodeUTF16LE adds.
  out.reserve(out.size() + units.size() * 2 + 2);
  for (char16_t u : units) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
}

}  // namespace

// Ends with a 16-bit zero, so "A" becomes 41 00 00 00 and an empty text is still two bytes long.
Bytes encodeUTF16LE(std::string_view text) {
  Bytes out;
  appendUtf16le(out, text);
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Begins with the byte-order mark FF FE and, unlike encodeUTF16LE, adds no terminator.
Bytes utf16leFileBytes(std::string_view text) {
  Bytes out{0xFF, 0xFE};
  appendUtf16le(out, text);
  return out;
}

std::string stringToUTF16Hex(std::string_view text) { return bytesToHex(encodeUTF16LE(text)); }

std::u16string utf16leUnitsUntilZero(const uint8_t* data, size_t size) {
  std::u16string units;
  units.reserve(size / 2);
  // The bound i + 1 < size ignores an odd last byte. Units are built byte by byte, so data needs
  // no alignment.
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t u = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return units;
}

// Undoes stringToUTF16Hex: "41000000" gives "A". Malformed hexadecimal also gives an empty text,
// so callers cannot tell it from an empty value.
std::string hexToUTF16String(std::string_view hex) {
  auto bytes = hexToBytes(hex);
  if (!bytes || bytes->size() % 2 != 0) return "";
  return utf16ToUtf8(utf16leUnitsUntilZero(bytes->data(), bytes->size()));
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    char32_t c = decodeUtf8(text, pos);
    if (c == 0xFFFD && pos - start == 1) {
      unsigned char b = static_cast<unsigned char>(text[start]);
      out += "\\x";
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 0xF]);
      continue;
    }
    // Each continue goes on with the loop over the text, past the printable test below; only the
    // default case reaches that test.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrintable(c)) {
      // Copies the original bytes, so printable characters beyond ASCII stay readable.
      out.append(text.substr(start, pos - start));
    } else if (c < 0x80) {
      out += "\\x";
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xF]);
    } else if (c < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(c >> shift) & 0xF]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHexDigits[(c >> shift) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

// Unlike quote, leaves backslashes and double quotes as they are, so C:\a is not doubled. Invalid
// bytes appear as <0xFF> and unprintable characters as <U+200B>.
std::string quotePath(std::string_view text) {
  constexpr const char* kUpperHex = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    char32_t c = decodeUtf8(text, pos);
    if (c == 0xFFFD && pos - start == 1) {
      unsigned char b = static_cast<unsigned char>(text[start]);
      out += "<0x";
      out.push_back(kUpperHex[b >> 4]);
      out.push_back(kUpperHex[b & 0xF]);
      out.push_back('>');
    } else if (isPrintable(c)) {
      out.append(text.substr(start, pos - start));
    } else {
      out += "<U+";
      // At least four digits and no further padding: U+0007 has four, U+E0001 five and U+10FFFF
      // six.
      const int digits = c > 0xFFFF ? (c > 0xFFFFF ? 6 : 5) : 4;
      for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kUpperHex[(c >> shift) & 0xF]);
      out.push_back('>');
    }
  }
  out.push_back('"');
  return out;
}

std::string toLowerUnicode(std::string_view text) { return mapText(kLowerTable, text); }
std::string foldCase(std::string_view text) { return mapText(kFoldTable, text); }
// Each character folds to exactly one, so "ß" does not equal "ss". Invalid bytes are compared as
// they stand.
bool equalFold(std::string_view a, std::string_view b) { return foldCase(a) == foldCase(b); }

// Bytes from 0x80 up are kept, so the length and all offsets stay the same.
std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool startsWithIgnoreCaseAscii(std::string_view text, std::string_view prefix) {
  // The size test comes first, so a text shorter than the prefix is refused; an empty prefix
  // matches any text.
  return text.size() >= prefix.size() && toLowerAscii(text.substr(0, prefix.size())) == toLowerAscii(prefix);
}

std::string formatSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* const units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Stops at the last unit, so 2048 TB stays "2048.0 TB". 1536 bytes become 1.5 before the loop
  // and print as "1.5 KB".
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

}  // namespace pvx
