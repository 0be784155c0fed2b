#pragma once
// Text helpers: hexadecimal, UTF-16, quoting and case mapping. Text inside the
// program is UTF-8 in std::string.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pvx {

using Bytes = std::vector<uint8_t>;

// Lower-case hexadecimal, two digits per byte, high nibble first; "" for no bytes.
std::string bytesToHex(const uint8_t* data, size_t size);
std::string bytesToHex(const Bytes& bytes);
std::string bytesToHex(std::string_view bytes);

// Parses hexadecimal text (either case). Fails with "odd length" for an odd
// number of digits, or with a parse error naming the bad pair.
Result<Bytes> hexToBytes(std::string_view hex);

// UTF-16LE bytes of the text (characters beyond U+FFFF as surrogate pairs)
// followed by one zero unit. Invalid UTF-8 bytes become U+FFFD.
Bytes encodeUTF16LE(std::string_view text);

// The byte-order mark FF FE, then the text as UTF-16LE without a final zero
// unit: a Unicode text file as Windows tools read it. Invalid UTF-8 bytes
// become U+FFFD.
Bytes utf16leFileBytes(std::string_view text);

// bytesToHex(encodeUTF16LE(text)): the data form of a string registry value.
std::string stringToUTF16Hex(std::string_view text);

// UTF-16 code units to UTF-8. Lone surrogates become U+FFFD. Stops at nothing:
// callers cut at the first zero unit themselves where that is wanted.
std::string utf16ToUtf8(const std::u16string& units);
std::u16string utf8ToUtf16(std::string_view text);

// Reads little-endian 16-bit units from bytes (an odd trailing byte is ignored),
// stopping before the first zero unit.
std::u16string utf16leUnitsUntilZero(const uint8_t* data, size_t size);

// Decodes string data in hexadecimal (UTF-16LE, up to the first zero unit) to
// UTF-8. Returns "" when the hex is invalid or the byte count is odd.
std::string hexToUTF16String(std::string_view hex);

// The double-quoted form used by %q texts: backslash escapes for quote,
// backslash and control characters, \xNN for invalid bytes, \u/\U for
// non-printable characters; printable Unicode is kept as it is.
std::string quote(std::string_view text);

// A path (or another name) in double quotes for texts people read: as Windows
// writes it, one backslash per separator, quotes and letters as they are, so
// that it can be copied into Explorer. Only what cannot be shown is marked,
// in angle brackets, which no Windows file name can hold: "<U+0009>" for a
// control or other invisible character, "<0xFF>" for a byte that is not UTF-8.
std::string quotePath(std::string_view text);

// Unicode simple lower-case mapping, character by character.
std::string toLowerUnicode(std::string_view text);

// Unicode simple case folding, for comparisons that ignore case.
std::string foldCase(std::string_view text);
bool equalFold(std::string_view a, std::string_view b);

// A size for people: "1 byte", "512 bytes", then "1.5 KB", "12.0 MB", "3.2 GB"
// with 1024 to the step and one decimal, as the page shows it.
std::string formatSize(uint64_t bytes);

// ASCII-only helpers for fixed, known texts.
std::string toLowerAscii(std::string_view text);
bool startsWithIgnoreCaseAscii(std::string_view text, std::string_view prefix);

// Decodes one UTF-8 character at text[pos]; returns U+FFFD and advances by one
// byte for an invalid sequence.
char32_t decodeUtf8(std::string_view text, size_t& pos);
void appendUtf8(std::string& out, char32_t c);
// Whether every byte belongs to a valid UTF-8 sequence.
bool isValidUtf8(std::string_view text);

}  // namespace pvx
