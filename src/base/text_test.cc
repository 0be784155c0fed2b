/*
 * Table-driven checks of the text helpers: each table row pairs an input with the exact text or
 * bytes expected, and the loops stream the input on failure so that a broken row names itself.
 * Characters outside ASCII are written as byte escapes, which keeps the expected UTF-8 independent
 * of how a compiler reads the source. Some literals are split in two because a hexadecimal escape
 * swallows following hex digits: "\xff" and "b" must stay apart, or the b would join the escape.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace pvx {
namespace {

// Encoding is pinned to lower case while decoding takes mixed case. The odd-length message is
// compared word for word, whereas for a bad pair the failure alone counts.
TEST(Hex, EncodesAndDecodes) {
  EXPECT_EQ(bytesToHex(Bytes{}), "");
  EXPECT_EQ(bytesToHex(Bytes{0x00, 0x0f, 0xab, 0xff}), "000fabff");
  EXPECT_EQ(*hexToBytes("000FabFF"), (Bytes{0x00, 0x0f, 0xab, 0xff}));
  EXPECT_EQ(hexToBytes("abc").error().message, "odd length");
  EXPECT_FALSE(hexToBytes("zz").has_value());
}

// Units are stored low byte first, so A (0x41) reads 4100. For U+1F600, subtracting 0x10000 leaves
// 0xF600; its upper ten bits 0x3D give D83D and its lower ten bits 0x200 give DE00, stored as 3dd8
// 00de.
TEST(Utf16, EncodesTheStringDataForm) {
  struct Case {
    std::string text, hex;
  } cases[] = {
      {"AB", "410042000000"},
      {"", "0000"},
      {"\xc3\xbc", "fc000000"},              // U+00FC
      {"\xf0\x9f\x98\x80", "3dd800de0000"},  // U+1F600 as a surrogate pair
      {"a\xff"
       "b",
       "6100fdff62000000"},  // an invalid byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(stringToUTF16Hex(c.text), c.hex) << c.text;
}

// An encoded U+FFFD is valid text, so validity cannot be judged by whether decoding yields that
// character.
TEST(Utf8, Validity) {
  for (const char* valid : {"", "plain", "J\xc3\xbcrgen", "\xef\xbf\xbd", "\xf0\x9f\x98\x80"})
    EXPECT_TRUE(isValidUtf8(valid)) << quote(valid);
  // In order: a Latin-1 byte, a continuation byte with no lead, a sequence cut off at the end, an
  // overlong slash, and an encoded surrogate.
  for (const char* invalid : {"J\xfcrgen", "\x80", "end \xc3", "\xc0\xaf", "\xed\xa0\x80"})
    EXPECT_FALSE(isValidUtf8(invalid)) << quote(invalid);
}

// Empty text still yields the mark, and the line end keeps both of its characters as 0d00 0a00.
TEST(Utf16, FileBytesHaveTheMarkAndNoFinalZero) {
  EXPECT_EQ(bytesToHex(utf16leFileBytes("")), "fffe");
  EXPECT_EQ(bytesToHex(utf16leFileBytes("A\r\n\xc3\xbc\xf0\x9f\x98\x80")), "fffe41000d000a00fc003dd800de");
}

// An unpaired high surrogate costs one U+FFFD and the unit after it survives, so d83d 0041 decodes
// to the replacement character and then A.
TEST(Utf16, DecodesUpToTheFirstZeroUnit) {
  struct Case {
    std::string hex, text;
  } cases[] = {
      {"410042000000", "AB"},
      {"4100000042000000", "A"},             // stops at the first zero unit
      {"3dd800de0000", "\xf0\x9f\x98\x80"},  // surrogate pair
      {"3dd841000000",
       "\xef\xbf\xbd"
       "A"},                         // lone high surrogate
      {"00de0000", "\xef\xbf\xbd"},  // lone low surrogate
      {"410", ""},                   // odd digit count
      {"410042", ""},                // odd byte count
      {"zz00", ""},                  // not hexadecimal
      {"4100", "A"},                 // no terminator at all
  };
  for (const auto& c : cases) EXPECT_EQ(hexToUTF16String(c.hex), c.text) << c.hex;
}

TEST(Quote, EscapesLikeQuotedTexts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"C:\\Program Files", "\"C:\\\\Program Files\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac", "\"J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xff", "\"\\xff\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

// Paths as Windows writes them, so that a user can copy one into Explorer;
// only what cannot be shown is marked, in a form no Windows name can hold.
TEST(QuotePath, ShowsPathsAsWindowsWritesThem) {
  // The row with an embedded zero passes its length of 5, since a plain literal would end at the
  // zero. Failures print through quote(), so the input stays readable even if quotePath() is what
  // broke.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"C:\\Data\\Browse Me\\does not exist", "\"C:\\Data\\Browse Me\\does not exist\""},
      {"..\\pvx_rel\\docs", "\"..\\pvx_rel\\docs\""},
      {"\\\\server\\share\\Q1 report.xlsx", "\"\\\\server\\share\\Q1 report.xlsx\""},
      {"C:\\new\\tab\\x01", "\"C:\\new\\tab\\x01\""},  // backslash and letters, no escapes
      {"say \"hi\"", "\"say \"hi\"\""},
      {"C:\\Users\\J\xc3\xbcrgen\\\xe6\x96\x87\xe6\xa1\xa3\\\xf0\x9f\x98\x80.txt",
       "\"C:\\Users\\J\xc3\xbcrgen\\\xe6\x96\x87\xe6\xa1\xa3\\\xf0\x9f\x98\x80.txt\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a replacement character that is there
      {"a\tb\nc\rd", "\"a<U+0009>b<U+000A>c<U+000D>d\""},
      {std::string("nul\0x", 5), "\"nul<U+0000>x\""},
      {"\x1b[31m\x7f", "\"<U+001B>[31m<U+007F>\""},
      {"\xc2\x85\xe2\x80\xae\xef\xbb\xbf", "\"<U+0085><U+202E><U+FEFF>\""},
      {"\xf3\xa0\x80\x81\xf4\x80\x80\x80", "\"<U+E0001><U+100000>\""},
      {"C:\\J\xfcrgen", "\"C:\\J<0xFC>rgen\""},
      {"end \xc3", "\"end <0xC3>\""},
      {"\xed\xa0\x80", "\"<0xED><0xA0><0x80>\""},  // an encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(quotePath(c.in), c.out) << quote(c.in);
}

// The unit is chosen before rounding: 1048575 is still below 1 MB, and 1023.999 KB rounds to
// "1024.0 KB". TB is the last unit, so larger sizes just grow in number.
TEST(Size, ForPeople) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {12884901888, "12.0 GB"},
      {uint64_t{5} << 40, "5.0 TB"},
      {uint64_t{5} << 50, "5120.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formatSize(bytes), text) << bytes;
}

// Simple mappings turn one character into one character, so the sharp s has to match itself here
// and is not spelled out as two letters.
TEST(CaseMapping, CoversUnicodeNotOnlyAscii) {
  EXPECT_EQ(toLowerUnicode("HKEY_LOCAL_MACHINE\\SOFTWARE"), "hkey_local_machine\\software");
  EXPECT_EQ(toLowerUnicode("\xc3\x9c"
                           "BER \xce\xa3"),
            "\xc3\xbc"
            "ber \xcf\x83");                                                          // Ü, Σ
  EXPECT_EQ(toLowerUnicode("\xd0\x9f\xd0\xa0\xd0\x98"), "\xd0\xbf\xd1\x80\xd0\xb8");  // ПРИ
  EXPECT_TRUE(equalFold("\\Microsoft\\Defrag", "\\MICROSOFT\\defrag"));
  EXPECT_TRUE(
      equalFold("stra\xc3\x9f"
                "e",
                "STRA\xc3\x9f"
                "E"));
  EXPECT_FALSE(equalFold("a", "b"));
}

}  // namespace
}  // namespace pvx
