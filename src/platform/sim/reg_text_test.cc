/*
 * Tests the registry text reader by applying texts to a fresh simulated registry and reading the
 * results back through its key interface. The cases run from single value forms over sections and
 * deletions to rejected input, and then to byte decoding and whole-file import. The last test
 * sends a real temporary file through the simulated reg.exe, so it covers the path from disk to
 * registry.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/sim/sim_machine.h"

namespace pvx {
namespace {

// Takes ints so that the tables can list values such as 0xde without a cast on each.
Bytes bytesOf(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Gives nullopt for a missing key as well as for a missing value, so a false result does not tell
// which of the two is absent.
std::optional<RawRegistryValue> valueAt(SimRegistry& reg, Hive hive, const std::string& path, const std::string& name) {
  auto key = reg.openKey(hive, path, kKeyRead);
  if (!key) return std::nullopt;
  auto v = (*key)->queryValue(name);
  if (!v) return std::nullopt;
  return *v;
}

const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";

// Each row is one value line with the name, type and bytes it must produce. The "Empty" row shows
// that string data carries its closing zero unit: no text still gives two zero bytes. "Odd" shows
// that an unknown type number is stored as it stands.
TEST(RegText, ReadsEveryValueForm) {
  struct Case {
    std::string line;
    std::string name;
    uint32_t type;
    Bytes data;
  } cases[] = {
      {"\"S\"=\"text\"", "S", kRegSz, encodeUTF16LE("text")},
      {"\"Empty\"=\"\"", "Empty", kRegSz, bytesOf({0, 0})},
      {"@=\"default\"", "", kRegSz, encodeUTF16LE("default")},
      {"\"Esc\"=\"C:\\\\dir\\\\ \\\"q\\\"\"", "Esc", kRegSz, encodeUTF16LE("C:\\dir\\ \"q\"")},
      {"\"Na\\\"me\\\\x\"=\"v\"", "Na\"me\\x", kRegSz, encodeUTF16LE("v")},
      {"\"Eq=In;Name\" = \"a;b\" ; comment", "Eq=In;Name", kRegSz, encodeUTF16LE("a;b")},
      {"\"Uni\"=\"Gr\xC3\xBC\xC3\x9F\x65 \xE2\x9C\x93\"", "Uni", kRegSz,
       encodeUTF16LE("Gr\xC3\xBC\xC3\x9F\x65 \xE2\x9C\x93")},
      {"\"D\"=dword:12345678", "D", kRegDword, bytesOf({0x78, 0x56, 0x34, 0x12})},
      {"\"DShort\"=DWORD:1", "DShort", kRegDword, bytesOf({1, 0, 0, 0})},
      {"\"B\"=hex:de,AD,00", "B", kRegBinary, bytesOf({0xde, 0xad, 0})},
      {"\"BEmpty\"=hex:", "BEmpty", kRegBinary, {}},
      {"\"X\"=hex(2):25,00,41,00,25,00,00,00", "X", kRegExpandSz, bytesOf({0x25, 0, 0x41, 0, 0x25, 0, 0, 0})},
      {"\"M\"=hex(7):61,00,00,00,00,00", "M", kRegMultiSz, bytesOf({0x61, 0, 0, 0, 0, 0})},
      {"\"Q\"=hex(b):05,00,00,00,01,00,00,00", "Q", kRegQword, bytesOf({5, 0, 0, 0, 1, 0, 0, 0})},
      {"\"N\"=hex(0):", "N", kRegNone, {}},
      {"\"Big\"=hex(5):12,34,56,78", "Big", kRegDwordBigEndian, bytesOf({0x12, 0x34, 0x56, 0x78})},
      {"\"Odd\"=hex(12345):ff", "Odd", 0x12345, bytesOf({0xff})},
      {"\"Cont\"=hex(7):61,00,\\\n  62,00,\\\n  00,00", "Cont", kRegMultiSz, bytesOf({0x61, 0, 0x62, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    // A new registry for each row, so no value left by an earlier row can satisfy a later one.
    SimRegistry reg;
    // The header ends its lines with LF and these end with CRLF, so each row also checks that the
    // two can be mixed.
    auto applied = applyRegText(reg, kHeader + "[HKEY_CURRENT_USER\\Software\\T]\r\n" + c.line + "\r\n");
    ASSERT_TRUE(applied.has_value()) << c.line << ": " << applied.error().message;
    auto v = valueAt(reg, Hive::CurrentUser, "Software\\T", c.name);
    ASSERT_TRUE(v.has_value()) << c.line;
    EXPECT_EQ(v->type, c.type) << c.line;
    EXPECT_EQ(v->data, c.data) << c.line;
  }
}

// Applies two files to the same registry: the first builds the keys, the second deletes some of
// them.
TEST(RegText, SectionsRootsAndDeletions) {
  SimRegistry reg;
  ASSERT_TRUE(applyRegText(reg, kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n\"a\"=\"1\"\n"
                                          "[HKLM\\SOFTWARE\\Old\\Child]\n\"b\"=\"2\"\n"
                                          "[HKCU\\Software\\Keep]\n\"x\"=\"1\"\n\"y\"=\"2\"\n"
                                          "[HKEY_CLASSES_ROOT\\.pvx]\n@=\"pvxfile\"\n"
                                          "[HKEY_CURRENT_USER\\Software\\Empty]\n"));
  EXPECT_TRUE(reg.find(Hive::LocalMachine, "SOFTWARE\\Old\\Child"));
  // The classes root is looked up in the machine hive, where parseKeyName places it.
  EXPECT_TRUE(valueAt(reg, Hive::LocalMachine, "Software\\Classes\\.pvx", ""));
  EXPECT_TRUE(reg.find(Hive::CurrentUser, "Software\\Empty"));

  // Deleting a key or value that does not exist must not fail. "X" is written in upper case to
  // show that it removes the value stored as "x".
  ASSERT_TRUE(applyRegText(reg,
                           "REGEDIT4\n\n"
                           "; a comment line\n"
                           "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n"
                           "\"ignored\"=\"values of a deleted key\"\n"
                           "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\NeverWas]\n"
                           "[HKEY_CURRENT_USER\\Software\\Keep]\n\"X\"=-\n\"nope\"=-\n"));
  EXPECT_FALSE(reg.find(Hive::LocalMachine, "SOFTWARE\\Old"));
  EXPECT_FALSE(valueAt(reg, Hive::CurrentUser, "Software\\Keep", "x"));
  EXPECT_TRUE(valueAt(reg, Hive::CurrentUser, "Software\\Keep", "y"));
}

// Covers a missing or wrong header, an unsupported root, a value outside a section, broken
// brackets and quotes, the deletion of a root, and bad data.
TEST(RegText, RejectsWhatIsNotARegistryFileAndAppliesNothing) {
  const char* bad[] = {
      "",
      "[HKEY_CURRENT_USER\\Software\\A]\n",
      "Windows Registry Editor Version 4.00\n",
      "Windows Registry Editor Version 5.00\n[HKEY_USERS\\S-1-5-18\\X]\n",
      "Windows Registry Editor Version 5.00\n\"outside\"=\"a section\"\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\A\n",
      "Windows Registry Editor Version 5.00\n[-HKEY_CURRENT_USER]\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\A]\n\"v\"=dword:123456789\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\A]\n\"v\"=dword:xyz\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\A]\n\"v\"=hex:1,zz\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\A]\n\"v\"=hex(x):00\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\A]\n\"v\"=\"unterminated\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\A]\n\"v\"=\"a\" trailing\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\A]\nv=\"unquoted name\"\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\A]\n\"v\"=str:x\n",
  };
  for (const char* text : bad) {
    SimRegistry reg;
    EXPECT_FALSE(applyRegText(reg, text).has_value()) << text;
    // In many of the texts the section line is good and only the value after it is bad, so this
    // shows that the key is not created before the whole text has parsed.
    EXPECT_FALSE(reg.find(Hive::CurrentUser, "Software\\A")) << text;
  }
  SimRegistry reg;
  auto e = applyRegText(reg, kHeader + "[HKCU\\Software\\Good]\n\"v\"=dword:nope\n");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message.substr(0, 7), "line 4:");
  EXPECT_FALSE(reg.find(Hive::CurrentUser, "Software\\Good"));
}

TEST(RegText, DecodesFileBytes) {
  std::string utf16 = "\xFF\xFE";
  // The emoji lies outside the 16-bit range and takes two units, D83D DE00, so the decoder must
  // join a surrogate pair into one four-byte UTF-8 sequence.
  for (char16_t u : std::u16string(u"Windows \u00FC\U0001F600"))
    utf16 += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
  struct Case {
    std::string bytes;
    bool ansi;
    std::string text;
  } cases[] = {
      {utf16, true, "Windows \xC3\xBC\xF0\x9F\x98\x80"},
      {utf16 + "x", false, "Windows \xC3\xBC\xF0\x9F\x98\x80"},  // a stray last byte is dropped
      {"\xEF\xBB\xBFGr\xC3\xBC\xC3\x9F", true, "Gr\xC3\xBC\xC3\x9F"},
      {"Gr\xC3\xBC\xC3\x9F", false, "Gr\xC3\xBC\xC3\x9F"},
      // Without a mark the real tool reads the ANSI code page: UTF-8 is mangled.
      {"Gr\xC3\xBC", true, "Gr\xC3\x83\xC2\xBC"},
      {"\x80\x81\x9F\xFF", true, "\xE2\x82\xAC\xC2\x81\xC5\xB8\xC3\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeRegFileBytes(c.bytes, c.ansi), c.text) << c.bytes;
}

// Imports the same ASCII text as plain bytes and as UTF-16. The text decodes alike, so only the
// reading of the hex strings can differ.
TEST(RegText, ImportReadsHexStringsAsAnsiWithoutUtf16Mark) {
  std::string text =
      kHeader + "[HKEY_CURRENT_USER\\Software\\I]\n\"X\"=hex(2):41,00,00,00\n\"Q\"=hex(b):01,00,00,00,00,00,00,00\n";
  SimRegistry plain;
  ASSERT_TRUE(importRegFileBytes(plain, text).has_value());
  // Each of the four listed bytes became a unit of its own, hence eight bytes. The qword below
  // keeps its listed bytes, as widening applies to types 2 and 7 only.
  EXPECT_EQ(valueAt(plain, Hive::CurrentUser, "Software\\I", "X")->data, bytesOf({0x41, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(valueAt(plain, Hive::CurrentUser, "Software\\I", "Q")->data, bytesOf({1, 0, 0, 0, 0, 0, 0, 0}));

  std::string utf16 = "\xFF\xFE";
  // The list form appends both characters; a C string would end at the zero and lose it.
  for (char c : text) utf16 += {c, '\0'};
  SimRegistry wide;
  ASSERT_TRUE(importRegFileBytes(wide, utf16).has_value());
  EXPECT_EQ(valueAt(wide, Hive::CurrentUser, "Software\\I", "X")->data, bytesOf({0x41, 0, 0, 0}));
}

TEST(RegText, SimulatedRegImportAppliesTheFile) {
  SimMachine sim = makeSimMachine();
  auto file = std::filesystem::temp_directory_path() / "pvx_reg_text_import.reg";
  {
    std::string utf16 = "\xFF\xFE";
    for (char c : kHeader + "[HKEY_CURRENT_USER\\Software\\Imported]\n\"v\"=dword:00000002\n") utf16 += {c, '\0'};
    // Binary mode matters, since text mode on Windows would put a 0D before each 0A byte and shift
    // the units after it. The unnamed stream closes at the end of this statement, so the file is
    // complete before the tool runs.
    std::ofstream(file, std::ios::binary) << utf16;
  }
  auto run = sim.tools->runTool("reg.exe", {"import", file.string()});
  // Removed before the assertions, because a failing ASSERT leaves the test at once and the file
  // would stay behind.
  std::filesystem::remove(file);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exitCode, 0);
  EXPECT_EQ(valueAt(*sim.registry, Hive::CurrentUser, "Software\\Imported", "v")->data, bytesOf({2, 0, 0, 0}));
}

}  // namespace
}  // namespace pvx
