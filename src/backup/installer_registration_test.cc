/*
 * Tests the packing of product codes and the capture of machine-wide and per-user registrations.
 * Both capture tests fill a simulated registry with one product's entries beside entries that must
 * stay behind, then compare the complete list of captured keys, so an extra entry fails the test
 * just as a missing one does. Each ends with lookups that must find nothing and leave the map
 * empty.
 */
#include "backup/installer_registration.h"

#include <gtest/gtest.h>

#include "platform/sim/sim_registry.h"

namespace pvx {
namespace {

// Registry strings are stored as UTF-16LE, so the text is encoded the way a real value would hold
// it.
RawRegistryValue sz(const std::string& text) { return {kRegSz, encodeUTF16LE(text)}; }

TEST(PackedGuid, ReversesTheGroupsAsWindowsInstallerNamesItsKeys) {
  // The lower-case row must give the same upper-case result as the first. The refused rows each
  // break a different rule: no braces, a G among the digits, a dash at position 25 instead of 24,
  // and a text that is no GUID at all.
  struct Case {
    const char* guid;
    const char* packed;  // nullptr: no GUID
  } cases[] = {
      {"{6F1D2C0A-8E4B-4C57-9B7E-1A2B3C4D5E6F}", "A0C2D1F6B4E875C4B9E7A1B2C3D4E5F6"},
      {"{6f1d2c0a-8e4b-4c57-9b7e-1a2b3c4d5e6f}", "A0C2D1F6B4E875C4B9E7A1B2C3D4E5F6"},
      {"{00000000-0000-0000-0000-000000000000}", "00000000000000000000000000000000"},
      {"6F1D2C0A-8E4B-4C57-9B7E-1A2B3C4D5E6F", nullptr},
      {"{6F1D2C0A-8E4B-4C57-9B7E-1A2B3C4D5E6G}", nullptr},
      {"{6F1D2C0A-8E4B-4C57-9B7E1-A2B3C4D5E6F}", nullptr},
      {"AcmeWidgetPro", nullptr},
  };
  for (const auto& c : cases) {
    auto packed = packedGuid(c.guid);
    if (!c.packed) {
      EXPECT_FALSE(packed) << c.guid;
    } else {
      // With value_or, a GUID that is wrongly refused shows up as "(none)" in the failure message
      // instead of an empty optional being read.
      EXPECT_EQ(packed.value_or("(none)"), c.packed) << c.guid;
    }
  }
}

TEST(InstallerRegistration, TakesTheProductsKeysAndOnlyItsValuesOfSharedOnes) {
  // The packed form is written out rather than computed, so this test does not lean on packedGuid
  // for its expected keys.
  const std::string product = "{6F1D2C0A-8E4B-4C57-9B7E-1A2B3C4D5E6F}", packed = "A0C2D1F6B4E875C4B9E7A1B2C3D4E5F6";
  // Already in packed form, as it is used directly as a key and value name.
  const std::string other = "11111111111111111111111111111111";
  const std::string userData = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18";
  SimRegistry reg;
  reg.setValue(Hive::LocalMachine, "SOFTWARE\\Classes\\Installer\\Products\\" + packed, "ProductName", sz("Ledger"));
  // Sits one level below the product's key, which shows that the key is taken with its subkeys.
  reg.setValue(Hive::LocalMachine, "SOFTWARE\\Classes\\Installer\\Products\\" + packed + "\\SourceList", "PackageName",
               sz("ledger.msi"));
  reg.setValue(Hive::LocalMachine, "SOFTWARE\\Classes\\Installer\\Products\\" + other, "ProductName", sz("Other"));
  reg.setValue(Hive::LocalMachine, "SOFTWARE\\Classes\\Installer\\Features\\" + packed, "Main", sz(""));
  // This upgrade code and the component C1 below carry a value for each of the two products; only
  // the one named after the packed code may be taken.
  reg.setValue(Hive::LocalMachine, "SOFTWARE\\Classes\\Installer\\UpgradeCodes\\D2E3C5B0", packed, sz(""));
  reg.setValue(Hive::LocalMachine, "SOFTWARE\\Classes\\Installer\\UpgradeCodes\\D2E3C5B0", other, sz(""));
  // Besides naming the package, this entry makes the product's key exist below UserData, without
  // which the capture would not treat the product as machine-wide.
  reg.setValue(Hive::LocalMachine, userData + "\\Products\\" + packed + "\\InstallProperties", "LocalPackage",
               sz("C:\\windows\\Installer\\1a2b.msi"));
  reg.setValue(Hive::LocalMachine, userData + "\\Components\\C1", packed, sz("C:\\Program Files\\Contoso\\l.exe"));
  reg.setValue(Hive::LocalMachine, userData + "\\Components\\C1", other, sz("C:\\Shared\\s.dll"));
  // C2 has no value named after the product, so nothing of it may appear.
  reg.setValue(Hive::LocalMachine, userData + "\\Components\\C2", other, sz("C:\\Other\\o.exe"));

  ValueMap values;
  EXPECT_EQ(captureInstallerRegistration(reg, product, values), "C:\\windows\\Installer\\1a2b.msi");
  std::vector<std::string> keys;
  for (const auto& [key, entry] : values) keys.push_back(key);
  const std::string m = "HKEY_LOCAL_MACHINE\\";
  // The list follows the map's order: a backslash (0x5C) sorts before the bar (0x7C), so
  // SourceList's value comes ahead of ProductName.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      m + "SOFTWARE\\Classes\\Installer\\Features\\" + packed + "|Main",
                      m + "SOFTWARE\\Classes\\Installer\\Products\\" + packed + "\\SourceList|PackageName",
                      m + "SOFTWARE\\Classes\\Installer\\Products\\" + packed + "|ProductName",
                      m + "SOFTWARE\\Classes\\Installer\\UpgradeCodes\\D2E3C5B0|" + packed,
                      m + userData + "\\Components\\C1|" + packed,
                      m + userData + "\\Products\\" + packed + "\\InstallProperties|LocalPackage",
                  }));

  // Another product, one not registered for the machine, and no product code add nothing.
  for (const std::string code : {"{11111111-1111-1111-1111-111111111112}", "AcmeWidgetPro"}) {
    // The first code is well formed but packs to a name ending in 21 that no key here bears; the
    // second is already refused by packedGuid.
    ValueMap none;
    EXPECT_FALSE(captureInstallerRegistration(reg, code, none));
    EXPECT_TRUE(none.empty()) << code;
  }
}

// A product installed for the user alone: its keys below the user's hive and
// below the user's SID in UserData; the machine's and other users' stay.
TEST(InstallerRegistration, TakesAPerUserProductsRegistrationUnderTheUsersSid) {
  // Nothing is registered below S-1-5-18 in this test, so the machine-wide lookup fails and the
  // per-user branch runs.
  const std::string product = "{6F1D2C0A-8E4B-4C57-9B7E-1A2B3C4D5E6F}", packed = "A0C2D1F6B4E875C4B9E7A1B2C3D4E5F6";
  const std::string other = "11111111111111111111111111111111", sid = "S-1-5-21-1-2-3-1001";
  const std::string installer = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\";
  const std::string userData = installer + "UserData\\" + sid;
  SimRegistry reg;
  reg.setValue(Hive::CurrentUser, "Software\\Microsoft\\Installer\\Products\\" + packed, "ProductName", sz("Notes"));
  reg.setValue(Hive::CurrentUser, "Software\\Microsoft\\Installer\\Products\\" + other, "ProductName", sz("Other"));
  reg.setValue(Hive::CurrentUser, "Software\\Microsoft\\Installer\\Features\\" + packed, "Main", sz(""));
  reg.setValue(Hive::CurrentUser, "Software\\Microsoft\\Installer\\UpgradeCodes\\D2E3C5B0", packed, sz(""));
  reg.setValue(Hive::CurrentUser, "Software\\Microsoft\\Installer\\UpgradeCodes\\D2E3C5B0", other, sz(""));
  reg.setValue(Hive::LocalMachine, userData + "\\Products\\" + packed + "\\InstallProperties", "LocalPackage",
               sz("C:\\windows\\Installer\\9f.msi"));
  reg.setValue(Hive::LocalMachine, userData + "\\Components\\C1", packed, sz("C:\\users\\ann\\n.exe"));
  reg.setValue(Hive::LocalMachine, userData + "\\Components\\C1", other, sz("C:\\o.exe"));
  // The same product under another user's SID, and in the next line under Managed: neither X may
  // be captured, although both paths contain the right packed code.
  reg.setValue(Hive::LocalMachine, installer + "UserData\\S-1-5-21-9-9-9-1002\\Products\\" + packed, "X", sz("y"));
  reg.setValue(Hive::LocalMachine, installer + "Managed\\" + sid + "\\Installer\\Products\\" + packed, "X", sz("y"));

  ValueMap values;
  EXPECT_EQ(captureInstallerRegistration(reg, product, values, sid), "C:\\windows\\Installer\\9f.msi");
  std::vector<std::string> keys;
  for (const auto& [key, entry] : values) keys.push_back(key);
  const std::string m = "HKEY_LOCAL_MACHINE\\", u = "HKEY_CURRENT_USER\\Software\\Microsoft\\Installer\\";
  // The product's own keys come from the user's hive, while its components and install properties
  // come from the machine hive below the SID.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      u + "Features\\" + packed + "|Main",
                      u + "Products\\" + packed + "|ProductName",
                      u + "UpgradeCodes\\D2E3C5B0|" + packed,
                      m + userData + "\\Components\\C1|" + packed,
                      m + userData + "\\Products\\" + packed + "\\InstallProperties|LocalPackage",
                  }));

  // Without the user's SID, or for another user, it is nobody's product here.
  for (const std::string& who : {std::string(), std::string("S-1-5-21-7-7-7-1003")}) {
    // An empty SID stops the capture before any per-user lookup; the SID ending in 1003 has no
    // Products key below UserData. In both cases the entries in the user's hive must stay untaken.
    ValueMap none;
    EXPECT_FALSE(captureInstallerRegistration(reg, product, none, who));
    EXPECT_TRUE(none.empty()) << who;
  }
}

}  // namespace
}  // namespace pvx
