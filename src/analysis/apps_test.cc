/*
 * Runs the inventory of installed applications and its removal of duplicates against a simulated
 * registry, so each case starts from exactly the keys it sets. The fixture writes Uninstall
 * entries, takes the inventory into a fresh map and compares the merged fields and the captured
 * locations. The last test needs no registry: it builds its maps by hand, with keys that the
 * inventory itself would not produce. It also swaps the global log sink and has to put it back.
 */
#include <gtest/gtest.h>

#include "analysis/inventories.h"
#include "base/log.h"
#include "platform/sim/sim_machine.h"

namespace pvx {
namespace {

const std::string kNative = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const std::string kWow = "Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const std::string kNativeFull = "HKEY_LOCAL_MACHINE\\" + kNative;
const std::string kWowFull = "HKEY_LOCAL_MACHINE\\" + kWow;

class SnapInstalledApps : public testing::Test {
 protected:
  // An Uninstall entry with the given string values ("" leaves a value out).
  void entry(const std::string& root, const std::string& id, const std::map<std::string, std::string>& values) {
    // Each pair is written, even one with "": that one is stored as a lone terminator and is
    // captured as 0000.
    for (const auto& [name, text] : values)
      sim.registry->setValue(Hive::LocalMachine, root + "\\" + id, name, {kRegSz, encodeUTF16LE(text)});
  }
  // Starts from an empty map each time, so a test sees only what this run found.
  std::map<std::string, InstalledApp> snap(bool extra = false) {
    std::map<std::string, InstalledApp> apps;
    snapInstalledApps(*sim.machine, apps, extra);
    return apps;
  }
  // Reduces an application to its key paths in the order they were found, which is what the
  // merging tests compare.
  static std::vector<std::string> locations(const InstalledApp& app) {
    std::vector<std::string> out;
    for (const auto& l : app.RegistryLocations) out.push_back(l.FullKeyPath);
    return out;
  }
  SimMachine sim = makeSimMachine();
};

// Covers the whole merge in one go: the 64-bit publisher stays, the 32-bit entry supplies the
// location and version, and both keys are captured separately.
TEST_F(SnapInstalledApps, SameNameInBothRootsMergesWith64BitEntryFirst) {
  entry(kNative, "Notes", {{"DisplayName", "Contoso Notes"}, {"Publisher", "Contoso"}, {"InstallLocation", ""}});
  // A value one level down, which shows that the capture goes into subkeys. The number 9 is
  // expected back as 09000000.
  sim.registry->setValue(Hive::LocalMachine, kNative + "\\Notes\\Sub", "Size", {kRegDword, {9, 0, 0, 0}});
  entry(kWow, "Notes32",
        {{"DisplayName", "Contoso Notes"},
         {"Publisher", "Contoso (x86)"},
         {"InstallLocation", "C:\\Program Files (x86)\\Notes"},
         {"DisplayVersion", "1.2"}});
  // DisplayIcon as a number cannot fill the string field, yet it must still turn up in the
  // captured values.
  sim.registry->setValue(Hive::LocalMachine, kWow + "\\Notes32", "DisplayIcon", {kRegDword, {1, 0, 0, 0}});

  auto apps = snap();
  ASSERT_EQ(apps.size(), 1u);
  const InstalledApp& app = apps.at("Contoso Notes");
  EXPECT_EQ(app.KeyPath, "");
  EXPECT_EQ(app.DisplayName, "Contoso Notes");
  EXPECT_EQ(app.Publisher, "Contoso");                               // the 64-bit entry wins
  EXPECT_EQ(app.InstallLocation, "C:\\Program Files (x86)\\Notes");  // gap filled by the 32-bit entry
  EXPECT_EQ(app.DisplayVersion, "1.2");
  EXPECT_EQ(app.DisplayIcon, "");  // not a string
  EXPECT_FALSE(app.SubKeyValues.has_value());
  EXPECT_FALSE(app.ExtraRegistry.has_value());
  EXPECT_EQ(locations(app), (std::vector<std::string>{kNativeFull + "\\Notes", kWowFull + "\\Notes32"}));
  // Each entry captured in its own view, under the name of its root.
  EXPECT_EQ(app.RegistryLocations[0].SubKeyValues,
            (ValueMap{{kNativeFull + "\\Notes|DisplayName", {1, stringToUTF16Hex("Contoso Notes")}},
                      {kNativeFull + "\\Notes|InstallLocation", {1, "0000"}},
                      {kNativeFull + "\\Notes|Publisher", {1, stringToUTF16Hex("Contoso")}},
                      {kNativeFull + "\\Notes\\Sub|Size", {4, "09000000"}}}));
  // Four strings from the entry and the DisplayIcon number make five.
  EXPECT_EQ(app.RegistryLocations[1].SubKeyValues.size(), 5u);
  EXPECT_EQ(app.RegistryLocations[1].SubKeyValues.count(kWowFull + "\\Notes32|DisplayIcon"), 1u);
}

// A2 has the publisher that A1 lacks, so the merged "Paint" shows Fabrikam although A1 came first.
// The lowercase "paint" keeps its own record and its single location.
TEST_F(SnapInstalledApps, SameNameInOneRootMergesCaseDifferingNamesDoNot) {
  entry(kNative, "A1", {{"DisplayName", "Paint"}});
  entry(kNative, "A2", {{"DisplayName", "Paint"}, {"Publisher", "Fabrikam"}});
  entry(kNative, "B", {{"DisplayName", "paint"}});
  auto apps = snap();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(locations(apps.at("Paint")), (std::vector<std::string>{kNativeFull + "\\A1", kNativeFull + "\\A2"}));
  EXPECT_EQ(apps.at("Paint").Publisher, "Fabrikam");
  EXPECT_EQ(locations(apps.at("paint")), std::vector<std::string>{kNativeFull + "\\B"});
}

// The name can be absent, empty or not a string. All three read as "", and the entry is dropped
// before it gets a record or a location.
TEST_F(SnapInstalledApps, EntriesWithoutDisplayNameAreIgnoredWhole) {
  entry(kNative, "NoName", {{"Publisher", "Nobody"}});
  entry(kNative, "EmptyName", {{"DisplayName", ""}, {"Publisher", "Nobody"}});
  sim.registry->setValue(Hive::LocalMachine, kNative + "\\NumberName", "DisplayName", {kRegDword, {1, 0, 0, 0}});
  entry(kNative, "Real", {{"DisplayName", "Real"}});
  auto apps = snap();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps.at("Real").RegistryLocations.size(), 1u);
}

// A root that is not there is passed over, and the loop goes on with the others.
TEST_F(SnapInstalledApps, WithoutWow6432NodeTheNativeRootStillLists) {
  sim.registry->setHas32BitView(false);
  entry(kNative, "Only", {{"DisplayName", "Only"}});
  auto apps = snap();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(locations(apps.at("Only")), std::vector<std::string>{kNativeFull + "\\Only"});
}

// Fails at two depths: one entry cannot be opened, and one root opens but cannot list its keys.
// Neither may cost the readable entry beside them.
TEST_F(SnapInstalledApps, UnreadableEntriesAndRootsAreSkipped) {
  entry(kNative, "Locked", {{"DisplayName", "Locked"}});
  // The entry has a good display name, so only the refused open can keep it out of the result.
  sim.registry->createKey(Hive::LocalMachine, kNative + "\\Locked").denyOpen = true;
  entry(kNative, "Open", {{"DisplayName", "Open"}});
  entry(kWow, "Hidden", {{"DisplayName", "Hidden"}});
  sim.registry->createKey(Hive::LocalMachine, kWow).failEnumKeys = true;
  auto apps = snap();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_TRUE(apps.count("Open"));
}

// The value lies outside the Uninstall keys, so it can only be found by the search for the display
// name, and it must land in ExtraRegistry.
TEST_F(SnapInstalledApps, ExtraSearchRunsWithTheDisplayName) {
  entry(kNative, "Notes", {{"DisplayName", "Contoso Notes"}});
  sim.registry->setValue(Hive::CurrentUser, "Software\\Contoso Notes", "Theme", {kRegSz, encodeUTF16LE("dark")});
  auto apps = snap(true);
  ASSERT_TRUE(apps.at("Contoso Notes").ExtraRegistry.has_value());
  EXPECT_EQ(apps.at("Contoso Notes").ExtraRegistry->count("HKEY_CURRENT_USER\\Software\\Contoso Notes|Theme"), 1u);
}

// The two entries share a display name but differ in publisher, so a wrong merge would show in the
// fields as well as in the count.
TEST_F(SnapInstalledApps, UserEntriesAreListedApartFromMachineEntriesOfTheSameName) {
  const std::string userRoot = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  entry(kNative, "Pad", {{"DisplayName", "Sketch Pad"}, {"Publisher", "Contoso"}});
  for (const auto& [name, text] :
       std::map<std::string, std::string>{{"DisplayName", "Sketch Pad"},
                                          {"Publisher", "Fabrikam"},
                                          {"InstallLocation", "C:\\Users\\ann\\AppData\\Local\\Programs\\Sketch Pad"}})
    sim.registry->setValue(Hive::CurrentUser, userRoot + "\\FabrikamPad", name, {kRegSz, encodeUTF16LE(text)});
  // Entries without a name are dropped under the user's root as well.
  sim.registry->setValue(Hive::CurrentUser, userRoot + "\\Nameless", "Publisher", {kRegSz, encodeUTF16LE("x")});

  auto apps = snap();
  // Run here as well, because it groups by display name and could otherwise erase one of the two.
  deduplicateApps(apps);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps.at("Sketch Pad").Publisher, "Contoso");
  const InstalledApp& user = apps.at("HKCU:Sketch Pad");
  // The scope is read from the key alone; DisplayName carries no prefix.
  EXPECT_TRUE(isUserAppKey("HKCU:Sketch Pad"));
  EXPECT_FALSE(isUserAppKey("Sketch Pad"));
  EXPECT_EQ(user.DisplayName, "Sketch Pad");
  EXPECT_EQ(user.Publisher, "Fabrikam");
  EXPECT_EQ(user.InstallLocation, "C:\\Users\\ann\\AppData\\Local\\Programs\\Sketch Pad");
  EXPECT_EQ(locations(user), std::vector<std::string>{"HKEY_CURRENT_USER\\" + userRoot + "\\FabrikamPad"});
  EXPECT_EQ(user.RegistryLocations[0].SubKeyValues.count("HKEY_CURRENT_USER\\" + userRoot + "\\FabrikamPad|Publisher"),
            1u);
}

// Three maps: duplicates with one key to prefer, duplicates that all mention the node, and a
// user's application beside a machine-wide one.
TEST(DeduplicateApps, KeepsTheEntryOutsideWow6432NodeAndLogs) {
  auto app = [](const std::string& name) {
    InstalledApp a;
    a.DisplayName = name;
    return a;
  };
  // Three keys share one display name. "Notes" sorts first among them, and it is also the first
  // without the node's name.
  std::map<std::string, InstalledApp> apps{{"Notes (Wow6432Node)", app("Notes \"x\"")},
                                           {"Notes", app("Notes \"x\"")},
                                           {"Notes copy", app("Notes \"x\"")},
                                           {"Paint", app("Paint")}};
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  deduplicateApps(apps);
  // The sink refers to the local lines, so it must be removed before they go out of scope.
  setLogSink(nullptr);
  // The name is logged quoted, with its inner quotes escaped, and the kept key plain. Of three
  // keys one stays, hence 2 duplicates.
  EXPECT_EQ(lines,
            std::vector<std::string>{"Deduplicating \"Notes \\\"x\\\"\" => keeping Notes, removing 2 duplicates"});
  std::vector<std::string> keys;
  for (const auto& [key, a] : apps) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Notes", "Paint"}));

  // All in Wow6432Node: the first one stays; a map from the inventory loses nothing.
  std::map<std::string, InstalledApp> wow{{"A wow6432node", app("A")}, {"B WOW6432NODE", app("A")}, {"C", app("C")}};
  // Swallows the line about this removal, which the test does not check.
  setLogSink([](std::string_view) {});
  deduplicateApps(wow);
  setLogSink(nullptr);
  // "B WOW6432NODE" goes, while "A wow6432node" and the unrelated "C" stay. The mixed spellings
  // show that case does not matter.
  EXPECT_EQ(wow.size(), 2u);
  EXPECT_TRUE(wow.count("A wow6432node"));

  // A user's application is no duplicate of a machine-wide one.
  std::map<std::string, InstalledApp> scopes{{"Pad", app("Pad")}, {"HKCU:Pad", app("Pad")}};
  deduplicateApps(scopes);
  EXPECT_EQ(scopes.size(), 2u);
}

}  // namespace
}  // namespace pvx
