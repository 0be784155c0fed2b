/*
 * Checks how single registry values become captured entries and how whole key trees become value
 * maps, using a simulated registry. The GetRawRegistryData tests read values from one open key,
 * while the SnapRegistry tests share a fixture that writes a small tree before each test. A test
 * may then extend that tree or set failure flags on a key returned by createKey before it takes
 * the snapshot. Several compare the whole map, so an entry too many fails as surely as a missing
 * one.
 */
#include "inventory/capture.h"

#include <gtest/gtest.h>

#include "platform/sim/sim_registry.h"

namespace pvx {
namespace {

Bytes bytesOf(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Only types 1 and 2 are rewritten, and only at even length; data of the other types must come
// back byte for byte.
TEST(GetRawRegistryData, KeepsEveryTypeWithItsData) {
  // Stored type and data (hex), then the captured type and data.
  struct Case {
    const char* name;
    uint32_t storedType;
    std::string stored;
    uint32_t type;
    // In SzCutAtFirstZero the units are 0041, 0000, 0042, 0000: the scan stops at byte 2 and the
    // data is cut to 4 bytes. SzWithoutZero is scanned to byte 4 and grows to 6. In SzBeyondBmp
    // the unit DE00 is stored as 00de; its zero byte ends nothing, because both bytes of a unit
    // must be zero.
    std::string hex;
  } cases[] = {
      {"Dword", kRegDword, "78563412", 4, "78563412"},
      {"Qword", kRegQword, "0500000001000000", 11, "0500000001000000"},
      {"Sz", kRegSz, stringToUTF16Hex("AB"), 1, "410042000000"},
      {"SzEmpty", kRegSz, "", 1, "0000"},
      {"SzOnlyZero", kRegSz, "0000", 1, "0000"},
      {"SzWithoutZero", kRegSz, "41004200", 1, "410042000000"},
      {"SzCutAtFirstZero", kRegSz, "4100000042000000", 1, "41000000"},
      {"SzBeyondBmp", kRegSz, stringToUTF16Hex("\xF0\x9F\x98\x80"), 1, "3dd800de0000"},
      {"SzLoneSurrogate", kRegSz, "00d84100", 1, "00d841000000"},
      {"SzOddLength", kRegSz, "410042", 1, "410042"},
      {"Expand", kRegExpandSz, stringToUTF16Hex("%SystemRoot%\\x"), 2, stringToUTF16Hex("%SystemRoot%\\x")},
      {"Binary", kRegBinary, "dead00", 3, "dead00"},
      {"BinaryEmpty", kRegBinary, "", 3, ""},
      {"Multi", kRegMultiSz, "61000000620000000000", 7, "61000000620000000000"},
      {"None", kRegNone, "0102", 0, "0102"},
      {"NoneEmpty", kRegNone, "", 0, ""},
      {"BigEndian", kRegDwordBigEndian, "12345678", 5, "12345678"},
      {"Link", kRegLink, stringToUTF16Hex("\\Registry\\x"), 6, stringToUTF16Hex("\\Registry\\x")},
      {"DwordShort", kRegDword, "010203", 4, "010203"},
      {"DwordLong", kRegDword, "0100000000000000", 4, "0100000000000000"},
      {"QwordShort", kRegQword, "01000000", 11, "01000000"},
      {"Unknown", 0x12345, "ff", 0x12345, "ff"},
  };
  SimRegistry reg;
  for (const auto& c : cases)
    reg.setValue(Hive::CurrentUser, "Software\\T", c.name, {c.storedType, *hexToBytes(c.stored)});
  auto key = reg.openKey(Hive::CurrentUser, "Software\\T", kKeyRead);
  ASSERT_TRUE(key.has_value());
  for (const auto& c : cases) {
    auto entry = getRawRegistryData(**key, c.name);
    ASSERT_TRUE(entry.has_value()) << c.name;
    EXPECT_EQ(entry->ValueType, c.type) << c.name;
    EXPECT_EQ(entry->ValueHex, c.hex) << c.name;
  }
}

TEST(GetRawRegistryData, FailsForMissingAndUnreadableValues) {
  SimRegistry reg;
  reg.setValue(Hive::CurrentUser, "K", "Locked", {kRegSz, encodeUTF16LE("x")});
  reg.createKey(Hive::CurrentUser, "K").unreadableValues.insert("Locked");
  auto key = *reg.openKey(Hive::CurrentUser, "K", kKeyRead);
  auto missing = getRawRegistryData(*key, "Nope");
  ASSERT_FALSE(missing.has_value());
  // The kind survives because getRawRegistryData copies it into the new error, whose message gains
  // the quoted value name.
  EXPECT_TRUE(missing.error().isNotFound());
  EXPECT_NE(missing.error().message.find("\"Nope\""), std::string::npos);
  EXPECT_FALSE(getRawRegistryData(*key, "Locked").has_value());
}

// Three nested keys hold five values: three in App, one of them the default value with an empty
// name, and one each in Sub and Deeper. GoogleTest builds a new fixture for each test, so changes
// to reg and values do not carry over.
class SnapRegistry : public testing::Test {
 protected:
  void SetUp() override {
    reg.setValue(Hive::LocalMachine, "SOFTWARE\\Vendor\\App", "Dir", {kRegSz, encodeUTF16LE("C:\\App")});
    reg.setValue(Hive::LocalMachine, "SOFTWARE\\Vendor\\App", "", {kRegSz, encodeUTF16LE("default")});
    reg.setValue(Hive::LocalMachine, "SOFTWARE\\Vendor\\App", "Deps", {kRegMultiSz, bytesOf({0x61, 0, 0, 0, 0, 0})});
    reg.setValue(Hive::LocalMachine, "SOFTWARE\\Vendor\\App\\Sub", "N", {kRegDword, bytesOf({1, 0, 0, 0})});
    reg.setValue(Hive::LocalMachine, "SOFTWARE\\Vendor\\App\\Sub\\Deeper", "Q",
                 {kRegQword, bytesOf({1, 0, 0, 0, 0, 0, 0, 0})});
  }
  SimRegistry reg;
  ValueMap values;
};

TEST_F(SnapRegistry, CapturesValuesOfTheKeyAndAllDescendants) {
  snapRegistryKeyRecursive(reg, Hive::LocalMachine, "SOFTWARE\\Vendor\\App",
                           "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App", values);
  ValueMap expected{
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App|", {1, stringToUTF16Hex("default")}},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App|Dir", {1, stringToUTF16Hex("C:\\App")}},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App|Deps", {7, "610000000000"}},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App\\Sub|N", {4, "01000000"}},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App\\Sub\\Deeper|Q", {11, "0100000000000000"}},
  };
  EXPECT_EQ(values, expected);
}

TEST_F(SnapRegistry, SubkeyNamesComeFromTheRegistryAndTheRootFromTheCaller) {
  // Names below the root are spelled as enumerated; the root as the caller gave it.
  reg.setValue(Hive::LocalMachine, "software\\vendor\\app\\MixedCase", "v", {kRegBinary, bytesOf({7})});
  // The path only opens the key, whatever its case, while the full name only builds the value
  // keys; hence VENDOR appears in them although the tree was written as Vendor.
  snapRegistryKeyRecursive(reg, Hive::LocalMachine, "Software\\VENDOR\\App",
                           "HKEY_LOCAL_MACHINE\\Software\\VENDOR\\App", values);
  EXPECT_TRUE(values.count("HKEY_LOCAL_MACHINE\\Software\\VENDOR\\App\\MixedCase|v"));
  EXPECT_TRUE(values.count("HKEY_LOCAL_MACHINE\\Software\\VENDOR\\App\\Sub|N"));
}

// With an empty path, a subkey's path is its bare name; joining as usual would give \Top with a
// leading separator. The fixture's values lie in another hive and must not appear.
TEST_F(SnapRegistry, CapturesFromTheHiveRoot) {
  ValueMap user;
  reg.setValue(Hive::CurrentUser, "Top", "v", {kRegDword, bytesOf({2, 0, 0, 0})});
  snapRegistryKeyRecursive(reg, Hive::CurrentUser, "", "HKEY_CURRENT_USER", user);
  EXPECT_EQ(user, (ValueMap{{"HKEY_CURRENT_USER\\Top|v", {4, "02000000"}}}));
}

TEST_F(SnapRegistry, SkipsWhatCannotBeRead) {
  // Denying Sub also hides Deeper, which carries no flag itself but is reached only through its
  // parent.
  reg.createKey(Hive::LocalMachine, "SOFTWARE\\Vendor\\App\\Sub").denyOpen = true;
  reg.createKey(Hive::LocalMachine, "SOFTWARE\\Vendor\\App").unreadableValues.insert("Dir");
  reg.setValue(Hive::LocalMachine, "SOFTWARE\\Vendor\\App\\Sibling", "s", {kRegBinary, {}});
  snapRegistryKeyRecursive(reg, Hive::LocalMachine, "SOFTWARE\\Vendor\\App",
                           "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App", values);
  std::vector<std::string> keys;
  for (const auto& [k, v] : values) keys.push_back(k);
  // The backslash (0x5C) sorts before the bar (0x7C), so the value of Sibling precedes those of
  // its parent key.
  EXPECT_EQ(keys, (std::vector<std::string>{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App\\Sibling|s",
                                            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App|",
                                            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App|Deps"}));
}

TEST_F(SnapRegistry, ListingFailuresStopOnlyWhatTheyMust) {
  // Values that cannot be listed: the subkeys are still walked.
  reg.createKey(Hive::LocalMachine, "SOFTWARE\\Vendor\\App").failEnumValues = true;
  // Subkeys that cannot be listed: the key's own values are kept, nothing below.
  reg.createKey(Hive::LocalMachine, "SOFTWARE\\Vendor\\App\\Sub").failEnumKeys = true;
  snapRegistryKeyRecursive(reg, Hive::LocalMachine, "SOFTWARE\\Vendor\\App",
                           "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App", values);
  // Of the five values, App's three are lost to the first flag and Deeper's to the second; N
  // remains, since a key's values are read before its subkeys are listed.
  EXPECT_EQ(values, (ValueMap{{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App\\Sub|N", {4, "01000000"}}}));
}

TEST_F(SnapRegistry, MissingKeyLeavesTheMapUnchanged) {
  // A snapshot adds to the map and does not clear it, so an earlier entry must outlive a key that
  // cannot be opened.
  values["existing|x"] = {3, "00"};
  snapRegistryKeyRecursive(reg, Hive::LocalMachine, "SOFTWARE\\Nope", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Nope", values);
  snapRegistryKeyRecursiveVantage(reg, Hive::LocalMachine, "SOFTWARE\\Nope", kKeyWow64_32Key,
                                  "HKEY_LOCAL_MACHINE\\SOFTWARE\\Nope", values);
  EXPECT_EQ(values, (ValueMap{{"existing|x", {3, "00"}}}));
}

// The 32-bit view of SOFTWARE is stored below Wow6432Node, yet the value keys carry the name the
// caller gave. Child exists only there, so finding it proves that the view is passed on to
// subkeys.
TEST_F(SnapRegistry, VantageReadsTheChosenView) {
  reg.setValue(Hive::LocalMachine, "SOFTWARE\\Wow6432Node\\Vendor\\App", "Bits", {kRegSz, encodeUTF16LE("32")});
  reg.setValue(Hive::LocalMachine, "SOFTWARE\\Wow6432Node\\Vendor\\App\\Child", "c",
               {kRegDword, bytesOf({3, 0, 0, 0})});
  // Both snapshots use the same full key name, so one shared map would mix the two views.
  ValueMap v32, v64;
  snapRegistryKeyRecursiveVantage(reg, Hive::LocalMachine, "SOFTWARE\\Vendor\\App", kKeyWow64_32Key,
                                  "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App", v32);
  EXPECT_EQ(v32, (ValueMap{{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App|Bits", {1, stringToUTF16Hex("32")}},
                           {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App\\Child|c", {4, "03000000"}}}));
  snapRegistryKeyRecursiveVantage(reg, Hive::LocalMachine, "SOFTWARE\\Vendor\\App", kKeyWow64_64Key,
                                  "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App", v64);
  EXPECT_EQ(v64.size(), 5u);
  EXPECT_FALSE(v64.count("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App|Bits"));
}

}  // namespace
}  // namespace pvx
