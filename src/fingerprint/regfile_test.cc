/*
 * Pins the exact text produced for registry values, first one line at a time through
 * convertToRegLine and then as whole files through buildRegFile. The expected strings are written
 * out in full, so a change in escaping, tag, sort order or blank lines shows up as a text
 * difference. Inputs pair a type number with hex data, and stringToUTF16Hex supplies that hex for
 * strings, terminating zero unit included. Everything is compared in memory and no registry is
 * touched.
 */
#include "fingerprint/regfile.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace pvx {
namespace {

// The writer's own header constant sits in an unnamed namespace and cannot be reached from here,
// so the two texts must change together.
constexpr char kHeader[] = "Windows Registry Editor Version 5.00\n\n";

TEST(RegFile, EmptyMapGivesTheHeaderAlone) {
  RegFile f = buildRegFile({});
  EXPECT_EQ(f.text, kHeader);
  EXPECT_TRUE(f.skipped.empty());
}

// The value name is "v" in every row, so rows differ only in type and data. For type 1, empty hex
// and bad hex part ways: "" decodes to zero bytes and gives hex(1): with nothing after it, while
// "zz" does not decode and gives an empty quoted string.
TEST(RegFile, EveryTypeIsWrittenBackWithItsOwnTag) {
  struct Case {
    // Printed in hexadecimal inside the tag: 11 becomes hex(b) and 0x100 becomes hex(100).
    uint32_t type;
    // Byte pairs in stored order. A dword is little-endian, so 78563412 must come out as 12345678.
    std::string hex;
    // Escaping applies twice here: one backslash in the data is two in the expected line and four
    // in this source.
    std::string line;
  } cases[] = {
      {1, stringToUTF16Hex("C:\\Program Files\\App"), "\"v\"=\"C:\\\\Program Files\\\\App\""},
      {1, stringToUTF16Hex(""), "\"v\"=\"\""},
      {1, stringToUTF16Hex("Caf\xc3\xa9 \xf0\x9f\x98\x80"), "\"v\"=\"Caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      // Quotes are data: kept, escaped, never trimmed.
      {1, stringToUTF16Hex("\"C:\\App\\app.exe\" /S"), "\"v\"=\"\\\"C:\\\\App\\\\app.exe\\\" /S\""},
      {1, stringToUTF16Hex("\"C:\\App\""), "\"v\"=\"\\\"C:\\\\App\\\"\""},
      {1, stringToUTF16Hex("a\\\"b"), "\"v\"=\"a\\\\\\\"b\""},
      // String data a quoted string cannot reproduce byte for byte.
      {1, "4100", "\"v\"=hex(1):41,00"},                                     // no terminator
      {1, "41004200", "\"v\"=hex(1):41,00,42,00"},                           // no terminator either
      {1, "410000004200000000", "\"v\"=hex(1):41,00,00,00,42,00,00,00,00"},  // odd length
      {1, "4100000042000000", "\"v\"=hex(1):41,00,00,00,42,00,00,00"},       // text after the zero
      {1, "00d80000", "\"v\"=hex(1):00,d8,00,00"},                           // lone surrogate
      {1, "", "\"v\"=hex(1):"},                                              // no data at all
      {1, "zz", "\"v\"=\"\""},                                               // not hexadecimal
      {1, stringToUTF16Hex("a\nb"), "\"v\"=hex(1):61,00,0a,00,62,00,00,00"},
      {1, stringToUTF16Hex("a\r"), "\"v\"=hex(1):61,00,0d,00,00,00"},
      {2, stringToUTF16Hex("%SystemRoot%\\x"),
       "\"v\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,25,00,5c,00,78,00,00,00"},
      {3, "0001ff", "\"v\"=hex:00,01,ff"},
      {3, "", "\"v\"=hex:"},
      {3, "ABCD", "\"v\"=hex:ab,cd"},
      {3, "a\n", "\"v\"=hex:"},  // not hexadecimal: nothing of it reaches the file
      {4, "01000000", "\"v\"=dword:00000001"},
      {4, "78563412", "\"v\"=dword:12345678"},
      {4, "ffffffff", "\"v\"=dword:ffffffff"},
      {4, "010000", "\"v\"=hex(4):01,00,00"},
      {4, "0100000000", "\"v\"=hex(4):01,00,00,00,00"},
      {5, "00000001", "\"v\"=hex(5):00,00,00,01"},
      {7, "610000006200000000000000", "\"v\"=hex(7):61,00,00,00,62,00,00,00,00,00,00,00"},
      {11, "0100000000000000", "\"v\"=hex(b):01,00,00,00,00,00,00,00"},
      {0, "", "\"v\"=hex(0):"},
      {0x100, "01", "\"v\"=hex(100):01"},
  };
  for (const auto& c : cases) {
    // The streamed type and hex identify the failing row, and EXPECT lets the remaining rows run.
    EXPECT_EQ(convertToRegLine("v", RegistryValueEntry{c.type, c.hex}), c.line) << c.type << " " << c.hex;
  }
}

TEST(RegFile, NamesAreEscapedAndTheDefaultValueIsAt) {
  RegistryValueEntry dw{4, "01000000"};
  EXPECT_EQ(convertToRegLine("", dw), "@=dword:00000001");
  EXPECT_EQ(convertToRegLine("", RegistryValueEntry{1, stringToUTF16Hex("x")}), "@=\"x\"");
  EXPECT_EQ(convertToRegLine("", RegistryValueEntry{3, "00"}), "@=hex:00");
  // The name goes through the same escaping as string data: a"b\c becomes a\"b\\c.
  EXPECT_EQ(convertToRegLine("a\"b\\c", dw), "\"a\\\"b\\\\c\"=dword:00000001");
  // Each input character is looked at once, so a backslash added before the quote is not doubled
  // in turn.
  EXPECT_EQ(escapeRegString("a\\\"b"), "a\\\\\\\"b");
  // Only the outer runs of quotes go; the one between x and y stays.
  EXPECT_EQ(normalizeRegistryString("\"\"x\"y\"\""), "x\"y");
  EXPECT_EQ(normalizeRegistryString("\"\""), "");
}

TEST(RegFile, SectionsAndValuesAreSortedAndLinesCannotBeInjected) {
  const std::string app = "HKEY_LOCAL_MACHINE\\SOFTWARE\\App";
  // Entries are listed out of order on purpose. Plain value keys would also sort wrongly: space
  // and backslash come before "|", so "App 2|z" and "App\Sub|v" would precede "App|a", yet the App
  // section must come first.
  ValueMap values = {
      {app + "|b", {4, "02000000"}},
      {app + "|a", {1, stringToUTF16Hex("x")}},
      {app + "|", {1, stringToUTF16Hex("default")}},
      {app + " 2|z", {3, "ff"}},
      {app + "\\Sub|v", {11, "0000000000000000"}},
      {app + "|pipe|name", {1, stringToUTF16Hex("dropped")}},
      {app + "|evil\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Evil]", {1, stringToUTF16Hex("x")}},
      {app + "\\Line\rBreak|v", {1, stringToUTF16Hex("x")}},
      {"HKEY_CURRENT_USER\\Environment|Path", {1, stringToUTF16Hex("a\r\n\"x\"=\"injected\"")}},
  };
  RegFile f = buildRegFile(values);
  // A line break in data is harmless because hex digits carry it, so Path is written. A name has
  // no hex form, so the entries with a break in the key or value name are left out whole.
  EXPECT_EQ(f.text, std::string(kHeader) +
                        "[HKEY_CURRENT_USER\\Environment]\n"
                        "\"Path\"=hex(1):61,00,0d,00,0a,00,22,00,78,00,22,00,3d,00,22,00,69,00,6e,00,6a,00,65,00,63,00,"
                        "74,00,65,00,64,00,22,00,00,00\n"
                        "\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\App]\n"
                        "@=\"default\"\n"
                        "\"a\"=\"x\"\n"
                        "\"b\"=dword:00000002\n"
                        "\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\App 2]\n"
                        "\"z\"=hex:ff\n"
                        "\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\App\\Sub]\n"
                        "\"v\"=hex(b):00,00,00,00,00,00,00,00\n"
                        "\n");
  // Refused keys are collected while walking the input map, so they follow its byte order:
  // backslash before "|", then "evil" before "pipe".
  EXPECT_EQ(f.skipped,
            (std::vector<std::string>{app + "\\Line\rBreak|v", app + "|evil\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Evil]",
                                      app + "|pipe|name"}));
}

// Key and value names may hold "|": captured values say where the name begins,
// and are written; a value key that does not say so, and has several "|" or
// none, cannot be split and is listed as skipped.
TEST(RegFile, NamesHoldingABarAreKeptWhenTheCaptureSaysWhereTheyBegin) {
  const std::string app = "HKEY_LOCAL_MACHINE\\SOFTWARE\\App";
  ValueMap values;
  // keyedValue receives key and name separately, which is how the entry comes to know where the
  // name begins.
  values.insert(keyedValue(app, "pipe|name", {1, stringToUTF16Hex("value")}));
  // The bar belongs to the key here and the name is empty, so the line must be "@" under
  // [...\Pipe|Key].
  values.insert(keyedValue(app + "\\Pipe|Key", "", {4, "01000000"}));
  // Shares its key with the entry above, so both values must land in one section even with a bar
  // at the end of the name.
  values.insert(keyedValue(app + "\\Pipe|Key", "both|", {3, "ff"}));
  values.insert(keyedValue(app + "\\Plain", "v", {4, "02000000"}));
  // Could be key App with name "a|b" or key "App|a" with name "b"; nothing in the entry decides
  // between them.
  values[app + "|a|b"] = {3, "00"};                           // not captured: cannot be split
  values["HKEY_LOCAL_MACHINE\\SOFTWARE\\NoBar"] = {3, "01"};  // no value name at all
  RegFile f = buildRegFile(values);
  EXPECT_EQ(f.text, std::string(kHeader) +
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\App]\n"
                        "\"pipe|name\"=\"value\"\n"
                        "\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\App\\Pipe|Key]\n"
                        "@=dword:00000001\n"
                        "\"both|\"=hex:ff\n"
                        "\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\App\\Plain]\n"
                        "\"v\"=dword:00000002\n"
                        "\n");
  EXPECT_EQ(f.skipped, (std::vector<std::string>{app + "|a|b", "HKEY_LOCAL_MACHINE\\SOFTWARE\\NoBar"}));
}

}  // namespace
}  // namespace pvx
