/*
 * Checks the registry backend against the real registry. For each test the fixture writes a fresh
 * key under HKEY_CURRENT_USER with plain Win32 calls, and the test reads it back through
 * makeRegistry(), so a fault in the backend cannot hide in the seeding. The vectors values and
 * subKeys serve both as the seed and as the expected result. Reading item by item is checked first
 * against them, and readContents() is then checked against reading item by item.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/text.h"
#include "platform/win32/backends.h"
#include "platform/win32/win32_util.h"

namespace pvx::win32 {
namespace {

// Gives the bytes as the registry stores them, low byte of each unit first: L"AB" becomes 41 00 42
// 00, and terminated adds 00 00. A character beyond U+FFFF is already two units in a Windows wide
// string, so it yields four bytes.
Bytes wideBytes(std::wstring_view text, bool terminated) {
  Bytes out;
  for (wchar_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>((c >> 8) & 0xFF));
  }
  if (terminated) out.insert(out.end(), {0, 0});
  return out;
}

struct Seeded {
  std::string name;
  // A plain number, so that a type without a name, such as 0x12345 below, can be seeded too.
  uint32_t type;
  Bytes data;
};

// Keys and values of every type created with the Win32 functions below
// HKEY_CURRENT_USER\Software\PortavexTest<n>, deleted afterwards.
class Win32Registry : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the tick count keep runs apart, so a key left behind by an interrupted
    // run is not read as this one's.
    path = "Software\\PortavexTest" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount());
    Bytes big(300000);
    // The pattern repeats only every 256 bytes, because 7 is odd, so data that is shifted or left
    // zero shows up in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    // The empty name is the key's default value. The cases include a string without its zero, a
    // value without data, and a name of 307 units, longer than the 256 units that name buffers
    // start with at least. The multi-string passes its length of 5 because the constructor would
    // otherwise stop at the first zero.
    values = {
        {"", kRegSz, wideBytes(L"default", true)},
        {"Sz", kRegSz, wideBytes(L"Gr\u00FC\u00DFe \u2713 \U0001F600", true)},
        {"SzWithoutZero", kRegSz, wideBytes(L"AB", false)},
        {"Expand", kRegExpandSz, wideBytes(L"%SystemRoot%\\x", true)},
        {"Multi", kRegMultiSz, wideBytes(std::wstring(L"a\0b\0\0", 5), false)},
        {"Dword", kRegDword, {0x78, 0x56, 0x34, 0x12}},
        {"Qword", kRegQword, {5, 0, 0, 0, 1, 0, 0, 0}},
        {"Binary", kRegBinary, big},
        {"BinaryEmpty", kRegBinary, {}},
        {"None", kRegNone, {1, 2}},
        {"BigEndian", kRegDwordBigEndian, {0x12, 0x34, 0x56, 0x78}},
        {"Link", kRegLink, wideBytes(L"\\Registry\\Machine\\Software", false)},
        {"Other", 0x12345, {0xff}},
        {"Name \u00E9 " + std::string(300, 'n'), kRegDword, {1, 0, 0, 0}},
    };
    // The literal is split before the "e" because a hexadecimal escape takes in all hex digits
    // that follow, and "e" is one. 255 units is the longest name a key may have.
    subKeys = {"Sub",
               "Gr\xC3\xBC\xC3\x9F"
               "e \xE2\x9C\x93",
               std::string(255, 'k')};
    HKEY key = nullptr;
    // A fatal failure in SetUp keeps the test body from running, while TearDown still runs.
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, widen(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    for (const auto& v : values)
      EXPECT_EQ(RegSetValueExW(key, widen(v.name).c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size())),
                ERROR_SUCCESS)
          << v.name;
    for (const auto& s : subKeys) {
      HKEY sub = nullptr;
      EXPECT_EQ(RegCreateKeyExW(key, widen(s).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
                ERROR_SUCCESS);
      RegCloseKey(sub);
    }
    RegCloseKey(key);
  }
  // Removes the key itself along with its subkeys and values.
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, widen(path).c_str()); }

  std::string path;
  std::vector<Seeded> values;
  std::vector<std::string> subKeys;
};

TEST_F(Win32Registry, ReadsEveryValueTypeInBothViews) {
  auto registry = makeRegistry();
  // HKEY_CURRENT_USER\Software is shared by the 32-bit and 64-bit views, so both ways of opening
  // must show the same content.
  for (uint32_t access : {kKeyRead, kKeyRead | kKeyWow64_64Key}) {
    auto key = registry->openKey(Hive::CurrentUser, path, access);
    ASSERT_TRUE(key.has_value()) << key.error().message;

    auto names = (*key)->valueNames();
    ASSERT_TRUE(names.has_value()) << names.error().message;
    std::vector<std::string> expectedNames;
    for (const auto& v : values) expectedNames.push_back(v.name);
    // The order of enumeration is not promised to be that of creation, so both lists are sorted
    // before they are compared.
    std::sort(names->begin(), names->end());
    std::sort(expectedNames.begin(), expectedNames.end());
    EXPECT_EQ(*names, expectedNames);

    for (const auto& v : values) {
      auto got = (*key)->queryValue(v.name);
      ASSERT_TRUE(got.has_value()) << v.name << ": " << got.error().message;
      EXPECT_EQ(got->type, v.type) << v.name;
      Bytes expected = v.data;
      // Wine hands back a string stored without its zero unit with one added;
      // Windows returns the bytes as stored.
      if (v.name == "SzWithoutZero" && got->data.size() == expected.size() + 2) expected.insert(expected.end(), {0, 0});
      EXPECT_EQ(got->data, expected) << v.name;
    }
    EXPECT_EQ(*readRegistryString(**key, "Sz"),
              "Gr\xC3\xBC\xC3\x9F"
              "e \xE2\x9C\x93 \xF0\x9F\x98\x80");
    // The bytes 5 0 0 0 1 0 0 0 make 5 + 1 * 2^32; a reader that took just the low half would
    // return 5.
    EXPECT_EQ(*readRegistryInteger(**key, "Qword"), 0x100000005u);

    auto subs = (*key)->subKeyNames();
    ASSERT_TRUE(subs.has_value()) << subs.error().message;
    std::sort(subs->begin(), subs->end());
    auto expectedSubs = subKeys;
    std::sort(expectedSubs.begin(), expectedSubs.end());
    EXPECT_EQ(*subs, expectedSubs);
  }
}

// One read of the key gives what listing it and querying each value gives,
// long names and large data included.
TEST_F(Win32Registry, OneReadOfAKeyGivesItsSubkeysAndValues) {
  auto registry = makeRegistry();
  auto key = registry->openKey(Hive::CurrentUser, path, kKeyRead);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  KeyContents contents = (*key)->readContents(true);
  ASSERT_TRUE(contents.subKeysListed);
  ASSERT_TRUE(contents.valuesListed);
  // Not sorted: both sides enumerate the same unchanged key, so the order must agree too.
  EXPECT_EQ(contents.subKeys, *(*key)->subKeyNames());
  std::vector<std::string> names;
  for (const auto& [name, value] : contents.values) {
    names.push_back(name);
    auto queried = (*key)->queryValue(name);
    ASSERT_TRUE(queried.has_value()) << name;
    EXPECT_EQ(value.type, queried->type) << name;
    EXPECT_EQ(value.data, queried->data) << name;
  }
  EXPECT_EQ(names, *(*key)->valueNames());
  // The comparison above would also hold if both ways of reading missed the same value; the count
  // against the seed rules that out.
  EXPECT_EQ(names.size(), values.size());

  KeyContents namesOnly = (*key)->readContents(false);
  EXPECT_EQ(namesOnly.subKeys, contents.subKeys);
  // The flag tells values that were not asked for from a key that has none; the empty subkey below
  // gives the other case, true with an empty list.
  EXPECT_FALSE(namesOnly.valuesListed);
  EXPECT_TRUE(namesOnly.values.empty());
  auto sub = (*key)->openSubKey("Sub", kKeyRead);
  ASSERT_TRUE(sub.has_value());
  KeyContents empty = (*sub)->readContents(true);
  EXPECT_TRUE(empty.subKeysListed && empty.valuesListed && empty.subKeys.empty() && empty.values.empty());
}

TEST_F(Win32Registry, MissingKeysAndValuesAreNotFound) {
  auto registry = makeRegistry();
  auto missing = registry->openKey(Hive::CurrentUser, path + "\\Nope", kKeyRead);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isNotFound());
  EXPECT_FALSE(missing.error().message.empty());

  auto key = registry->openKey(Hive::CurrentUser, path, kKeyRead);
  ASSERT_TRUE(key.has_value());
  // A missing value in an existing key must look the same to the caller as a missing key.
  auto value = (*key)->queryValue("Nope");
  ASSERT_FALSE(value.has_value());
  EXPECT_TRUE(value.error().isNotFound());

  auto sub = (*key)->openSubKey("Sub", kKeyRead);
  ASSERT_TRUE(sub.has_value()) << sub.error().message;
  EXPECT_TRUE((*sub)->subKeyNames()->empty());
  EXPECT_TRUE((*sub)->valueNames()->empty());
}

}  // namespace
}  // namespace pvx::win32
