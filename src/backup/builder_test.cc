#include "backup/builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>

#include "backup/backup_job.h"
#include "backup/file_capture.h"
#include "backup/sizes.h"
#include "backup/test_support.h"
#include "fingerprint/layout.h"
#include "inventory/search.h"
#include "platform/file_system.h"
#include "platform/sim/sim_file_system.h"
#include "platform/sim/sim_machine.h"

namespace pvx {
namespace {

class PackSelectionTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_.write("data/a.txt", "aaa");
    sim_.environment->variables = {{"APPDATA", dir_.text("data")}, {"COMPUTERNAME", "OLD-PC"}};
    folders_ = folderTokensOf(*sim_.environment);
    // Where the system joins the token's folder and the rest of the text.
    settings_ = pathFromUtf8(*parsePotentialPath("%AppData%\\settings.ini", folders_));
    std::ofstream(settings_, std::ios::binary) << "[x]";
    // A variable that names a file through a folder token, and one that names none.
    snap_.EnvVars = {{"SETTINGS", "%AppData%\\settings.ini"}, {"PLAIN", "hello"}};
  }

  // The selection packed into an archive in memory; its entries by name.
  std::vector<ReadEntry> pack(const BackupSelection& selection, const SnapshotData* snapshot,
                              Status destination = ok()) {
    const std::string archive = packArchive([&](ParallelZipWriter& zw) {
      packed_ =
          packSelection({*sim_.machine, folders_, snapshot}, selection, zw, bytesRead_, job_, std::move(destination));
    });
    return readArchive(archive);
  }

  static const ReadEntry* find(const std::vector<ReadEntry>& entries, const std::string& name) {
    for (const auto& e : entries)
      if (e.name == name) return &e;
    return nullptr;
  }

  std::vector<std::tuple<std::string, std::string, std::string>> items() const {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& item : packed_.Items) out.emplace_back(item.Kind, item.Name, item.Outcome);
    return out;
  }

  TempDir dir_;
  SimMachine sim_ = makeSimMachine(makeDiskFileSystem());  // the test's files lie in a real temporary folder
  FolderTokens folders_;
  std::filesystem::path settings_;  // the file the variable SETTINGS names
  SnapshotData snap_;
  PackedSelection packed_;
  std::atomic<uint64_t> bytesRead_{0};
  BackupJob* job_ = nullptr;  // told of each item as it is done, when set
};

// Keys the snapshot holds are packed with what their values name (the folder
// token expanded from the tokens given); other keys are passed over; paths are
// packed or skipped; the manifest lists what was packed.
TEST_F(PackSelectionTest, PacksWhatTheSnapshotHoldsAndNotesEveryItem) {
  BackupSelection selection;
  selection.EnvVars = {"SETTINGS", "PLAIN", "NOT_ANALYSED"};
  selection.Files = {dir_.text("data/a.txt"), dir_.text("data/missing.txt")};
  auto entries = pack(selection, &snap_);
  ASSERT_TRUE(packed_.status);

  EXPECT_EQ(items(), (std::vector<std::tuple<std::string, std::string, std::string>>{
                         {"Variable", "PLAIN", "moved"},
                         {"Variable", "SETTINGS", "moved"},
                         {"File or folder", dir_.text("data/a.txt"), "moved"},
                         {"File or folder", dir_.text("data/missing.txt"), "skipped"},
                     }));
  EXPECT_EQ(packed_.Items[1].BytesRead, 3u) << "the file the variable names";
  EXPECT_EQ(bytesRead_.load(), 6u);
  const ReadEntry* copied = find(entries, "envvars/SETTINGS/files/" + utf8FromPath(settings_.filename()));
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->data, "[x]");

  const ReadEntry* manifestEntry = find(entries, "manifest.json");
  ASSERT_NE(manifestEntry, nullptr);
  auto manifest = parseManifest(manifestEntry->data);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->EnvVars,
            (std::map<std::string, std::string>{{"PLAIN", "envvars/PLAIN"}, {"SETTINGS", "envvars/SETTINGS"}}));
  EXPECT_EQ(manifest->Files.size(), 1u);
  EXPECT_TRUE(manifest->Files.contains(dir_.text("data/a.txt")));
  EXPECT_EQ(manifest->MachineName, "OLD-PC");
}

// Without a snapshot only files and folders are packed.
TEST_F(PackSelectionTest, WithoutASnapshotOnlyPathsArePacked) {
  BackupSelection selection;
  selection.EnvVars = {"SETTINGS"};
  selection.Files = {dir_.text("data/a.txt")};
  auto entries = pack(selection, nullptr);
  ASSERT_TRUE(packed_.status);
  EXPECT_EQ(items(), (std::vector<std::tuple<std::string, std::string, std::string>>{
                         {"File or folder", dir_.text("data/a.txt"), "moved"}}));
  EXPECT_EQ(find(entries, "envvars/SETTINGS/envvar.reg"), nullptr);
  EXPECT_NE(find(entries, "manifest.json"), nullptr);
}

// An application's data folders are packed below "data/" by root, without
// their caches; the metadata names the folders packed and the estimate counts
// them. A folder that went away since the analysis is left out.
TEST_F(PackSelectionTest, AppDataFoldersArePackedWithoutTheirCaches) {
  dir_.write("roaming/Acme/Widget/settings.ini", "home=x");
  dir_.write("roaming/Acme/Widget/profile/Cache/blob", "0123456789");
  dir_.write("roaming/Acme/Widget/logs/today.log", "log");
  dir_.write("local/Acme/Widget/state.json", "{}");
  InstalledApp app;
  app.DisplayName = "Acme Widget";
  app.DataFolders = {{"AppData", "Acme\\Widget", dir_.text("roaming/Acme/Widget")},
                     {"Local AppData", "Acme\\Widget", dir_.text("local/Acme/Widget")},
                     {"ProgramData", "Gone", dir_.text("programdata/Gone")}};
  snap_.Apps = {{"Acme Widget", app}};
  BackupSelection selection;
  selection.Apps = {"Acme Widget"};
  auto entries = pack(selection, &snap_);
  ASSERT_TRUE(packed_.status);

  std::vector<std::string> data;
  for (const auto& e : entries)
    if (e.name.starts_with("apps/Acme Widget/data/")) data.push_back(e.name);
  std::sort(data.begin(), data.end());
  EXPECT_EQ(data, (std::vector<std::string>{"apps/Acme Widget/data/AppData/Acme/Widget/settings.ini",
                                            "apps/Acme Widget/data/Local AppData/Acme/Widget/state.json"}));
  InstalledApp recorded;
  ASSERT_TRUE(fromJson(nlohmann::json::parse(find(entries, "apps/Acme Widget/metadata.json")->data), recorded));
  ASSERT_EQ(recorded.DataFolders.size(), 2u);
  EXPECT_EQ(recorded.DataFolders[1].Root, "Local AppData");
  EXPECT_EQ(recorded.DataFolders[1].Below, "Acme\\Widget");
  EXPECT_EQ(packed_.Items[0].BytesRead, 8u);

  ItemSizer sizer(*sim_.machine, folders_);
  EXPECT_EQ(sizer.app(app), 8u);
  const AppDataSize size = sizer.dataFolders(app);
  EXPECT_EQ(size.folders, 2u);
  EXPECT_EQ(size.kept, 8u);
  EXPECT_EQ(size.caches, 13u);
  SizeTable table;
  measureSnapshot(*sim_.machine, folders_, snap_, table);
  EXPECT_NE(table.json().find("\"appData\":{\"Acme Widget\":{\"folders\":2,\"bytes\":8,\"cacheBytes\":13}}"),
            std::string::npos)
      << table.json();
}

// A destination lost before packing began: nothing is packed, not even the
// manifest, and every item says so.
TEST_F(PackSelectionTest, ALostDestinationPacksNothing) {
  BackupSelection selection;
  selection.EnvVars = {"PLAIN"};
  selection.Files = {dir_.text("data/a.txt")};
  auto entries = pack(selection, &snap_, fail("the browser closed the connection"));
  ASSERT_FALSE(packed_.status);
  EXPECT_EQ(packed_.status.error().message, "the browser closed the connection");
  EXPECT_EQ(items(),
            (std::vector<std::tuple<std::string, std::string, std::string>>{
                {"Variable", "PLAIN", "not packed"}, {"File or folder", dir_.text("data/a.txt"), "not packed"}}));
  for (const auto& item : packed_.Items) EXPECT_EQ(item.Reason, "packing had stopped");
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(bytesRead_.load(), 0u);
}

// The applications' extra registry values come from one walk that runs while
// their files are packed: each application gets what its own search finds
// (names that hold each other included), a file those values name is packed
// before the program folder's file of the same name, as the first of a name
// stays, and each application keeps its place in the report and the archive.
TEST_F(PackSelectionTest, ApplicationsGetTheirOwnSearchsValuesFromOneWalk) {
  auto str = [](const std::string& text) { return RawRegistryValue{kRegSz, encodeUTF16LE(text)}; };
  dir_.write("Programs/Widget/app.ini", "from the program folder");
  dir_.write("Programs/Widget/bin/widget.dll", "dll");
  dir_.write("Roaming/app.ini", "named by the settings");
  dir_.write("Programs/Widget Pro/pro.exe", "pro");
  SimRegistry& reg = *sim_.registry;
  reg.setValue(Hive::LocalMachine, "SOFTWARE\\Acme\\Widget", "Config", str(dir_.text("Roaming/app.ini")));
  reg.setValue(Hive::LocalMachine, "SOFTWARE\\Acme\\Widget Pro\\Options", "Level", str("3"));
  reg.setValue(Hive::CurrentUser, "Software\\Acme\\Pro", "Last", str("x"));  // Widget Pro's product key
  for (const std::string name : {"Widget", "Widget Pro"}) {
    InstalledApp& app = snap_.Apps[name];
    app.DisplayName = name;
    app.Publisher = "Acme";
    app.InstallLocation = dir_.text("Programs/" + name);
  }
  BackupSelection selection;
  selection.Apps = {"Widget Pro", "Widget"};
  selection.EnvVars = {"PLAIN"};
  BackupJob job("id", selection, std::chrono::steady_clock::now);
  job_ = &job;
  auto entries = pack(selection, &snap_);
  ASSERT_TRUE(packed_.status);
  EXPECT_EQ(items(), (std::vector<std::tuple<std::string, std::string, std::string>>{
                         {"Application", "Widget", "moved"},
                         {"Application", "Widget Pro", "moved"},
                         {"Variable", "PLAIN", "moved"},
                     }));
  // Whoever follows the job hears of every item once, the applications once
  // their registry values are in too.
  std::multiset<std::string> told;
  for (const ReportItem& item : job.itemsDone()) told.insert(item.Kind + " " + item.Name + " " + item.Outcome);
  EXPECT_EQ(told, (std::multiset<std::string>{"Application Widget moved", "Application Widget Pro moved",
                                              "Variable PLAIN moved"}));
  // Both parts of an application's packing count towards its entries and log.
  for (const ReportItem& item : packed_.Items) {
    if (item.Kind != "Application") continue;
    EXPECT_GE(item.Files, 3u) << item.Name << ": its files, metadata and registry export";
    ASSERT_FALSE(item.LogLines.empty()) << item.Name;
    EXPECT_NE(item.LogLines.front().find("Files of"), std::string::npos) << item.LogLines.front();
  }
  const ReadEntry* ini = find(entries, "apps/Widget/files/app.ini");
  ASSERT_NE(ini, nullptr);
  EXPECT_EQ(ini->data, "named by the settings");
  EXPECT_NE(find(entries, "apps/Widget/files/bin/widget.dll"), nullptr);
  EXPECT_NE(find(entries, "apps/Widget Pro/files/pro.exe"), nullptr);
  EXPECT_EQ(entries.back().name, "manifest.json");
  for (const std::string name : {"Widget", "Widget Pro"}) {
    const ReadEntry* metadata = find(entries, "apps/" + name + "/metadata.json");
    ASSERT_NE(metadata, nullptr) << name;
    InstalledApp packed;
    ASSERT_TRUE(fromJson(parseJsonPrefix(metadata->data).value(), packed)) << name;
    EXPECT_EQ(packed.ExtraRegistry.value_or(ValueMap{}), fetchExtraRegistryForApp(reg, name, "Acme")) << name;
    EXPECT_NE(find(entries, "apps/" + name + "/app_x64.reg"), nullptr) << name;
  }
}

// An item with a file that could not be packed is not reported as moved,
// whether the file was read by the walking thread or by a compressing one,
// and whether it was the whole item or one file of a folder.
TEST(PackSelectionOutcomeTest, AnItemMissingAFileIsIncomplete) {
  auto files = std::make_unique<SimFileSystem>();
  files->addFile("/d/locked.txt", "secret");
  files->failOn("/d/locked.txt", makeError("Access is denied."), "open");
  files->addFile("/d/folder/fine.txt", "fine");
  files->addFile("/d/folder/held.db", "held");
  files->failOn("/d/folder/held.db", makeError("Sharing violation."), "open");
  files->addFile("/d/folder/large.bin", std::string(ParallelZipWriter::kChunkSize, 'x'));
  files->failOn("/d/folder/large.bin", makeError("Sharing violation."), "open");
  files->addFile("/d/fine.txt", "fine");
  SimMachine sim = makeSimMachine(std::move(files));
  BackupSelection selection;
  selection.Files = {"/d/locked.txt", "/d/folder", "/d/fine.txt"};
  PackedSelection packed;
  std::atomic<uint64_t> bytesRead{0};
  packArchive([&](ParallelZipWriter& zw) {
    packed = packSelection({*sim.machine, FolderTokens{}, nullptr}, selection, zw, bytesRead, nullptr, ok());
  });
  ASSERT_TRUE(packed.status);
  ASSERT_EQ(packed.Items.size(), 3u);
  EXPECT_EQ(packed.Items[0].Outcome, "incomplete");
  EXPECT_EQ(packed.Items[0].Reason, "1 file or folder could not be packed (see the log)");
  EXPECT_EQ(packed.Items[1].Outcome, "incomplete");
  EXPECT_EQ(packed.Items[1].Reason, "2 files or folders could not be packed (see the log)");
  EXPECT_EQ(packed.Items[2].Outcome, "moved");
  EXPECT_EQ(packed.Items[2].Reason, "");
}

// The user's own folders are packed by their names with where they were; a
// folder inside another selected one (Pictures kept in Documents) is its own
// item and not packed again inside the other; two names for one folder pack
// it once; a folder this user does not have is skipped.
TEST(PackUserFoldersTest, EachFolderOnceByItsName) {
  auto files = std::make_unique<SimFileSystem>();
  files->addFile("/u/ann/Documents/report.txt", "report");
  files->addFile("/u/ann/Documents/Pictures/cat.png", "meow");
  files->addFile("/u/ann/Desktop/note.txt", "note");
  SimMachine sim = makeSimMachine(std::move(files));
  sim.environment->knownFolders = {{"Documents", "/u/ann/Documents"},
                                   {"Pictures", "/u/ann/Documents/Pictures/"},
                                   {"Music", "/u/ann/Documents"},
                                   {"Desktop", "/u/ann/Desktop"}};
  BackupSelection selection;
  selection.UserFolders = {"Documents", "Music", "Pictures", "Videos", "Desktop", "Documents"};
  PackedSelection packed;
  std::atomic<uint64_t> bytesRead{0};
  const auto entries = readArchive(packArchive([&](ParallelZipWriter& zw) {
    packed = packSelection({*sim.machine, FolderTokens{}, nullptr}, selection, zw, bytesRead, nullptr, ok());
  }));
  ASSERT_TRUE(packed.status);
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> items;
  for (const auto& item : packed.Items) items.emplace_back(item.Kind, item.Name, item.Outcome, item.Reason);
  EXPECT_EQ(items, (std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
                       {"User folder", "Documents", "moved", ""},
                       {"User folder", "Music", "skipped", "the same folder as Documents, packed with it"},
                       {"User folder", "Pictures", "moved", ""},
                       {"User folder", "Desktop", "moved", ""},
                       {"User folder", "Videos", "skipped", "this user has no such folder"},
                   }));
  std::map<std::string, std::string> byName;
  for (const auto& e : entries) byName[e.name] = e.data;
  EXPECT_EQ(byName["userFolders/Documents/files/report.txt"], "report");
  EXPECT_EQ(byName["userFolders/Pictures/files/cat.png"], "meow");
  EXPECT_EQ(byName["userFolders/Desktop/files/note.txt"], "note");
  EXPECT_FALSE(byName.contains("userFolders/Documents/files/Pictures/cat.png"));
  EXPECT_EQ(byName["userFolders/Pictures/metadata.json"],
            "{\n  \"name\": \"Pictures\",\n  \"path\": \"/u/ann/Documents/Pictures\"\n}");
  auto manifest = parseManifest(byName["manifest.json"]);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->UserFolders, (std::map<std::string, std::string>{{"Desktop", "userFolders/Desktop"},
                                                                       {"Documents", "userFolders/Documents"},
                                                                       {"Pictures", "userFolders/Pictures"}}));
  EXPECT_TRUE(manifest->Files.empty());

  // The estimate counts each file once too.
  EXPECT_EQ(estimateSelection(*sim.machine, FolderTokens{}, nullptr, nullptr, selection), 6u + 4u + 4u);
}

}  // namespace
}  // namespace pvx
