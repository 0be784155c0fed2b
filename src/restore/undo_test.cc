/*
 * Checks undoing a restore by running one on a simulated machine, reading its journal back from
 * disk and handing that record to undoRestore. The table of cases covers one kind of change each:
 * the machine's state is taken as text before the restore and after the undo, and the two texts
 * must be equal. The other tests set up by hand what the table cannot: edits made between restore
 * and undo, a journal cut short, a forgotten one and one that cannot be started. The fixture keeps
 * journals and reports outside the folder whose state is compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "inventory/records.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_registry.h"
#include "restore/journal.h"
#include "restore/restore_fixture.h"
#include "restore/restorer.h"
#include "restore/undo.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Ends in a blank line, so a test's text can go straight on with its first bracketed key.
const char* const kRegHeader = "Windows Registry Editor Version 5.00\n\n";

// The item kinds as the run numbers them.
enum KindIndex : size_t { kApp = 0, kService = 1, kTask = 2, kVariable = 3, kFile = 4 };

RawRegistryValue stringValue(const std::string& text) {
  const std::string hex = stringToUTF16Hex(text);
  return {kRegSz, hexToBytes(hex).value()};
}

// Everything a restore may change on the simulated machine, as text: the
// files below a folder with their bytes and times, the registry below the
// keys restores write, the services and the tasks.
class MachineState {
 public:
  // Keeps a reference to the machine, not a copy, so each call reads the machine as it is then and
  // the machine must outlive this object.
  MachineState(SimMachine& sim, fs::path files) : sim_(sim), files_(std::move(files)) {}

  std::string operator()() const {
    std::ostringstream out;
    // The directory iterator throws on a folder that does not exist; a missing folder is simply a
    // state without file lines.
    if (fs::exists(files_))
      for (auto it = fs::recursive_directory_iterator(files_); it != fs::recursive_directory_iterator(); ++it) {
        // Folders get a line too, so an empty folder that the undo leaves behind makes the texts
        // differ.
        out << "file " << fs::relative(it->path(), files_).generic_string();
        // The write time is given for files only: a folder's own time moves whenever something in
        // it is made or removed, so it would differ even after a complete undo.
        if (it->is_regular_file())
          out << " = " << readFile(it->path()) << " @" << it->last_write_time().time_since_epoch().count();
        out << "\n";
      }
    // Only what lies below these three keys is compared. A case that restores to some other key
    // needs a line for it here, or its undo goes unchecked.
    dumpKey(out, Hive::CurrentUser, "Software");
    dumpKey(out, Hive::CurrentUser, "Environment");
    dumpKey(out, Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services");
    for (const auto& name : sim_.services->names()) {
      const auto* s = sim_.services->find(name);
      out << "service " << name << " start=" << s->config.startType << " bin=" << s->config.binaryPathName
          << " display=" << s->config.displayName << " account=" << s->config.serviceStartName
          << " description=" << s->description << "\n";
    }
    for (const auto& [name, xml] : sim_.scheduler->tasks) out << "task " << name << " = " << xml << "\n";
    return out.str();
  }

 private:
  // Writes a key, its values and then its subkeys, depth first. A key without values still prints
  // its own line, so a created key that was emptied but not removed shows up as a difference.
  void dumpKey(std::ostream& out, Hive hive, const std::string& path) const {
    // A std::function rather than a plain lambda, because the walk calls itself by name for the
    // subkeys.
    std::function<void(const SimRegistry::Node&, const std::string&)> walk = [&](const SimRegistry::Node& node,
                                                                                 const std::string& at) {
      out << "key " << at << "\n";
      for (const auto& [name, value] : node.values)
        out << "  " << name << " (" << value.type << ") " << bytesToHex(value.data) << "\n";
      // The path is built from the child's own name and not from the map's key, so the name's
      // spelling is compared as well.
      for (const auto& [folded, child] : node.children) walk(*child, at + "\\" + child->name);
    };
    // A key that does not exist adds nothing to the text, which tells it apart from one that
    // exists and is empty.
    if (auto* node = sim_.registry->find(hive, path)) walk(*node, hiveName(hive) + std::string("\\") + path);
  }

  SimMachine& sim_;
  fs::path files_;
};

// The members are public because the functions in the case table are not members and reach the
// machine and folders through a reference to the fixture.
class UndoTest : public ::testing::Test {
 public:
  UndoTest() : sim(makeSimMachine(makeDiskFileSystem())), rc{*sim.machine, dir / "Start Menu"}, state(sim, target()) {
    // Journals go below ProgramData, so pointing it into the temporary folder keeps them there,
    // where journals() looks for them.
    sim.environment->variables["ProgramData"] = utf8FromPath(dir / "ProgramData");
    fs::create_directories(target());
    fs::create_directories(reports());
  }

  fs::path target() const { return dir / "target"; }
  // Gives the path with the platform's own separators, since tests compare it as text with the
  // paths in journal entries and undo notes.
  std::string at(const std::string& rest) const { return utf8FromPath((target() / rest).make_preferred()); }
  // A sibling of target(), as reports() is, so that the files a restore or undo writes for itself
  // never appear in the compared state.
  fs::path journals() const { return dir / "ProgramData" / "Portavex" / "Restores"; }

  // Restores the items and returns the run's journal as read back.
  JournalRecord restore(ArchiveBuilder& archive, const std::vector<RestorePlan::Item>& items) {
    auto zip = archive.reader();
    RestorePlan plan;
    plan.items = items;
    plan.madeOn = "OLD-PC";
    rc.fingerprintName = "fingerprint.dat";
    RestoreOutcome outcome = restoreFromPlan(rc, zip, plan, reports());
    EXPECT_TRUE(outcome.journal.error.empty()) << outcome.journal.error;
    EXPECT_FALSE(outcome.journal.id.empty());
    // The record comes from the file and not from the run's memory, so every undo tested also
    // depends on the journal being written and parsed correctly.
    auto record = readJournal(pathFromUtf8(outcome.journal.folder));
    EXPECT_TRUE(record) << (record ? "" : record.error().message);
    EXPECT_TRUE(record->ended);
    EXPECT_EQ(record->header.madeOn, "OLD-PC");
    EXPECT_EQ(outcome.journal.bytes, record->bytes);
    return *record;
  }

  fs::path reports() const { return dir / "reports"; }

  // The order of these members matters: they are built from the top down, rc and state take hold
  // of sim, and sim's ProgramData and the folders come from dir.
  TempDir dir;
  SimMachine sim;
  RestoreContext rc;
  MachineState state;
};

// One kind of change: the machine before, what the fingerprint holds, the item restored.
struct Case {
  // Becomes the end of the test's name, so it must be unique in the table and made of letters and
  // digits.
  const char* name;
  // Runs before the first state is taken: what it sets up is what the undo must give back.
  std::function<void(UndoTest&)> before;
  // Gets the fixture as well, because some metadata holds paths in the temporary folder, which are
  // known only while a test runs.
  std::function<void(UndoTest&, ArchiveBuilder&)> archive;
  RestorePlan::Item item;
};

// The folder given should lie below target(), so that the app's files count in the compared state.
std::string appMetadata(const std::string& folder) {
  InstalledApp app;
  app.DisplayName = "Contoso Notes";
  app.FilesFolder = folder;
  return toJsonIndented(toJson(app));
}

std::string serviceMetadata(const std::string& display, const std::string& binary, uint32_t startType) {
  ServiceInfo info;
  info.DisplayName = display;
  info.BinaryPath = binary;
  info.StartType = startType;
  return toJsonIndented(toJson(info));
}

// Start type, command line and display name differ from what ServiceChanged restores (4 against 2,
// "Old Name" against "New Name"), so each has to be given back. The account and the description
// are not in that case's metadata and must come through unchanged.
SimServiceManager::SimService existingService() {
  SimServiceManager::SimService s;
  s.config.serviceType = kServiceWin32OwnProcess;
  s.config.startType = 4;
  s.config.errorControl = 1;
  s.config.binaryPathName = "C:\\old\\svc.exe";
  s.config.serviceStartName = "NT AUTHORITY\\LocalService";
  s.config.displayName = "Old Name";
  s.description = "Keeps things in sync";
  return s;
}

// Built on the first call and then shared, so the index a test gets means the same case in the
// test's body and in its name.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"FileReplaced",
       [](UndoTest& t) {
         // The file gets a fixed old time that differs from the one in the fingerprint. The state
         // prints it, so giving back the bytes alone is not enough.
         writeFile(t.target() / "docs/a.txt", "the target's own");
         fs::last_write_time(t.target() / "docs/a.txt", fs::file_time_type(std::chrono::seconds(1500000000)));
       },
       [](UndoTest&, ArchiveBuilder& a) { a.addFile("files/1/docs/a.txt", "from the fingerprint", 1700000000); },
       {kFile, "", "files/1", 0}},
      {"FileAndFoldersCreated",
       [](UndoTest& t) { fs::create_directories(t.target() / "docs"); },
       [](UndoTest&, ArchiveBuilder& a) {
         // "docs" was there before and must stay, while "deep" and "deep/er" come with the restore
         // and must go along with their file.
         a.addFile("files/1/docs/new.txt", "new", 1700000000).add("files/1/docs/deep/er/b.txt", "b");
       },
       {kFile, "", "files/1", 0}},
      {"ValueReplacedValueCreatedKeyCreated",
       [](UndoTest& t) {
         t.sim.registry->setValue(Hive::CurrentUser, "Software\\Contoso", "Theme", stringValue("Light"));
       },
       [](UndoTest& t, ArchiveBuilder& a) {
         // One item with several kinds of change: Theme goes from Light to Dark, Bits is new in an
         // existing key, and Fabrikam is a new key with only a default value. Only Sub\Deeper is
         // named, but Sub comes into being as its parent, so both have to be gone after the undo.
         a.add("apps/C/metadata.json", appMetadata(t.at("app")))
             .add("apps/C/app_x64.reg",
                  std::string(kRegHeader) +
                      "[HKEY_CURRENT_USER\\Software\\Contoso]\n\"Theme\"=\"Dark\"\n\"Bits\"=dword:"
                      "00000040\n\n[HKEY_CURRENT_USER\\Software\\Contoso\\Sub\\Deeper]\n\"X\"="
                      "\"1\"\n\n[HKEY_CURRENT_USER\\Software\\Fabrikam]\n@=\"f\"\n\n")
             .add("apps/C/files/notes.exe", "MZ");
       },
       {kApp, "Contoso Notes", "apps/C", 0}},
      {"ServiceCreated",
       [](UndoTest&) {},
       [](UndoTest& t, ArchiveBuilder& a) {
         // The binary path is quoted and followed by an argument, so the executable's folder has
         // to be told apart from the whole command line. It lies below target(), where the state
         // sees svc.exe and its folder.
         a.add("services/S/service.reg", std::string(kRegHeader) +
                                             "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Svc]\n"
                                             "\"Level\"=\"5\"\n\n")
             .add("services/S/metadata.json", serviceMetadata("Demo", "\"" + t.at("svc/svc.exe") + "\" -k", 2))
             .add("services/S/files/svc.exe", "MZ svc");
       },
       {kService, "Svc", "services/S", 0}},
      {"ServiceChanged",
       [](UndoTest& t) {
         t.sim.services->addService("Svc", existingService());
         // The simulated machine holds a service's configuration and its registry values in
         // separate places, so both are set up and both must return.
         t.sim.registry->setValue(Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Svc", "Level",
                                  stringValue("1"));
       },
       [](UndoTest&, ArchiveBuilder& a) {
         a.add("services/S/service.reg", std::string(kRegHeader) +
                                             "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Svc]\n"
                                             "\"Level\"=\"5\"\n\n")
             .add("services/S/metadata.json", serviceMetadata("New Name", "C:\\new\\svc.exe -x", 2));
       },
       {kService, "Svc", "services/S", 0}},
      {"TaskCreated",
       [](UndoTest&) {},
       [](UndoTest&, ArchiveBuilder& a) { a.add("tasks/T/task.xml", "<?xml version=\"1.0\"?><Task>new</Task>"); },
       {kTask, "Contoso\\Sync", "tasks/T", 0}},
      {"TaskReplaced",
       [](UndoTest& t) {
         // Kept as Windows keeps definitions: UTF-16 with its mark.
         const Bytes own = utf16leFileBytes("<?xml version=\"1.0\"?><Task>the target's own</Task>");
         // The simulated scheduler keeps the definition as raw bytes in a string, so the undo must
         // return the same encoding and mark, not just the same XML. The key has a leading
         // backslash that the item's name lacks.
         t.sim.scheduler->tasks["\\Contoso\\Sync"] = std::string(own.begin(), own.end());
       },
       [](UndoTest&, ArchiveBuilder& a) { a.add("tasks/T/task.xml", "<?xml version=\"1.0\"?><Task>new</Task>"); },
       {kTask, "Contoso\\Sync", "tasks/T", 0}},
      {"VariableChanged",
       [](UndoTest& t) {
         // An expandable value with an unexpanded variable in it, replaced by a plain string. The
         // state prints type and bytes, so the undo must return both, with %USERPROFILE% still
         // unexpanded.
         t.sim.registry->setValue(Hive::CurrentUser, "Environment", "TOOLS_HOME",
                                  {kRegExpandSz, hexToBytes(stringToUTF16Hex("%USERPROFILE%\\tools")).value()});
       },
       [](UndoTest&, ArchiveBuilder& a) {
         a.add("env/V/envvar.reg",
               std::string(kRegHeader) + "[HKEY_CURRENT_USER\\Environment]\n\"TOOLS_HOME\"=\"D:\\\\tools\"\n\n");
       },
       {kVariable, "HKCU:TOOLS_HOME", "env/V", 0}},
  };
  return table;
}

// The parameter is an index into cases(): 0 is FileReplaced, 7 is VariableChanged.
class UndoCaseTest : public UndoTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(UndoCaseTest, TheUndoGivesBackTheExactStateBeforeTheRestore) {
  const Case& c = cases()[GetParam()];
  c.before(*this);
  const std::string before = state();
  ArchiveBuilder archive;
  c.archive(*this, archive);
  RestorePlan::Item item = c.item;
  // A file item's name is its destination folder, which the shared table cannot know, so it is
  // filled in on a copy.
  if (item.kind == kFile) item.name = at("docs");
  JournalRecord journal = restore(archive, {item});
  const std::string restored = state();
  // Without this check a restore that did nothing would pass, as the state would equal the earlier
  // one without any undo.
  ASSERT_NE(restored, before) << "the restore changed nothing";

  UndoOutcome undo = undoRestore(*sim.machine, journal, reports());
  ASSERT_EQ(undo.results.size(), 1u);
  EXPECT_EQ(undo.results[0].outcome, ItemOutcome::Restored)
      << (undo.results[0].problems.empty() ? "" : undo.results[0].problems[0]);
  EXPECT_EQ(state(), before);
  EXPECT_FALSE(undo.reportFile.empty());
  EXPECT_TRUE(readFile(pathFromUtf8(undo.reportFile)).starts_with("Portavex undo report\r\n"));
  // The undone mark is looked for on disk, since the record passed to the undo is const and still
  // says what it said before.
  auto again = readJournal(journal.folder);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->undone);
}

// The range leaves out its end, so it runs from 0 to the table's size less one and a new case in
// the table is picked up by itself.
INSTANTIATE_TEST_SUITE_P(Kinds, UndoCaseTest, ::testing::Range(size_t{0}, cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return cases()[info.param].name; });

TEST_F(UndoTest, RestoreResultsAreAsAlwaysWithTheJournalKept) {
  writeFile(target() / "docs/a.txt", "old");
  ArchiveBuilder archive;
  archive.addFile("files/1/docs/a.txt", "new", 1700000000);
  auto zip = archive.reader();
  RestorePlan plan;
  plan.items = {{kFile, at("docs"), "files/1", 3}};
  RestoreOutcome outcome = restoreFromPlan(rc, zip, plan, reports());
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_EQ(outcome.results[0].outcome, ItemOutcome::Restored);
  EXPECT_EQ(readFile(target() / "docs/a.txt"), "new");
  // The replaced file was moved into the journal, not copied.
  auto record = readJournal(pathFromUtf8(outcome.journal.folder));
  ASSERT_TRUE(record);
  EXPECT_EQ(readFile(record->folder / "saved/1"), "old");
  EXPECT_EQ(record->header.items, 1u);
  EXPECT_EQ(record->changes, 1u);  // the file; the item's start is no change
  // The saved file "old" takes 3 bytes by itself; the journal's own text comes on top.
  EXPECT_GT(outcome.journal.bytes, 3u);
  EXPECT_EQ(listJournals(journals()).size(), 1u);
  EXPECT_NE(readFile(pathFromUtf8(outcome.reportFile)).find("The restore journal " + record->id + " holds "),
            std::string::npos);
}

// Edited and untouched changes are mixed within each item: a.txt, c.txt and Theme are altered
// after the restore, b.txt and Size are not. One kept change makes the whole item Kept, yet the
// rest of that item is still undone.
TEST_F(UndoTest, WhatChangedAfterTheRestoreIsKeptAndNamed) {
  writeFile(target() / "docs/a.txt", "old a");
  writeFile(target() / "docs/b.txt", "old b");
  sim.registry->setValue(Hive::CurrentUser, "Software\\Contoso", "Theme", stringValue("Light"));
  ArchiveBuilder archive;
  archive.addFile("files/1/docs/a.txt", "new a", 1700000000)
      .addFile("files/1/docs/b.txt", "new b", 1700000000)
      .addFile("files/1/docs/c.txt", "new c", 1700000000)
      .add("apps/C/metadata.json", appMetadata(at("app")))
      .add("apps/C/app_x64.reg",
           std::string(kRegHeader) + "[HKEY_CURRENT_USER\\Software\\Contoso]\n\"Theme\"=\"Dark\"\n\"Size\"=\"9\"\n\n");
  JournalRecord journal = restore(archive, {{kFile, at("docs"), "files/1", 0}, {kApp, "Contoso Notes", "apps/C", 0}});
  // The user works on after the restore.
  writeFile(target() / "docs/a.txt", "edited after the restore");
  // This file did not exist before the restore, so the undo would have removed it had it not been
  // edited.
  writeFile(target() / "docs/c.txt", "also edited");
  sim.registry->setValue(Hive::CurrentUser, "Software\\Contoso", "Theme", stringValue("Blue"));

  UndoOutcome undo = undoRestore(*sim.machine, journal, reports());
  ASSERT_EQ(undo.results.size(), 2u);
  // The last item first.
  EXPECT_EQ(undo.results[0].kind, "App");
  EXPECT_EQ(undo.results[0].outcome, ItemOutcome::Kept);
  // The list is compared whole: removing Size, which went as planned, must add no note.
  EXPECT_EQ(undo.results[0].notes,
            std::vector<std::string>{"HKEY_CURRENT_USER\\Software\\Contoso Theme: changed since the restore, kept"});
  EXPECT_EQ(undo.results[1].kind, "File");
  EXPECT_EQ(undo.results[1].outcome, ItemOutcome::Kept);
  // The files were written in parallel: their entries come in any order.
  auto notes = undo.results[1].notes;
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{at("docs/a.txt") + ": changed since the restore, kept",
                                             at("docs/c.txt") + ": changed since the restore, kept"}));
  EXPECT_EQ(readFile(target() / "docs/a.txt"), "edited after the restore");
  EXPECT_EQ(readFile(target() / "docs/b.txt"), "old b");
  EXPECT_EQ(readFile(target() / "docs/c.txt"), "also edited");
  auto* contoso = sim.registry->find(Hive::CurrentUser, "Software\\Contoso");
  ASSERT_TRUE(contoso);
  ASSERT_EQ(contoso->values.size(), 1u);  // Size, which the restore made, is gone
  EXPECT_EQ(contoso->values[0].second.data, stringValue("Blue").data);
  // The replaced file that was kept stays in the journal; the report names what was kept.
  std::string savedA;
  // The saved copy's name is looked up by path, because with files written in parallel it is not
  // fixed which one is saved first.
  for (const auto& e : journal.entries)
    if (e.op() == "file" && e.data.value("path", "") == at("docs/a.txt")) savedA = e.data.value("saved", "");
  ASSERT_FALSE(savedA.empty());
  EXPECT_EQ(readFile(journal.folder / pathFromUtf8(savedA)), "old a");
  const std::string report = readFile(pathFromUtf8(undo.reportFile));
  EXPECT_NE(report.find(at("docs/a.txt") + ": changed since the restore, kept"), std::string::npos);
}

TEST_F(UndoTest, AStoppedRestoreIsUndoneAsFarAsItWent) {
  writeFile(target() / "docs/a.txt", "old a");
  const std::string before = state();
  ArchiveBuilder archive;
  archive.addFile("files/1/docs/a.txt", "new a", 1700000000).addFile("files/1/docs/more/n.txt", "n", 1700000000);
  JournalRecord journal = restore(archive, {{kFile, at("docs"), "files/1", 0}});
  // As a restore killed while writing: no end mark, the last line cut off.
  const fs::path file = journal.folder / kJournalFileName;
  std::string text = readFile(file);
  // Cuts at the last end mark and keeps the entries before it. The search relies on the mark being
  // written exactly like this, without spaces.
  text = text.substr(0, text.rfind("{\"op\":\"end\"}"));
  text += "{\"op\":\"file\",\"pa";
  writeFile(file, text);
  auto stopped = readJournal(journal.folder);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->ended);
  // Neither the end mark that was removed nor the torn last line counts as an entry, so the number
  // is the same as in the complete journal.
  EXPECT_EQ(stopped->entries.size(), journal.entries.size());

  UndoOutcome undo = undoRestore(*sim.machine, *stopped, reports());
  ASSERT_EQ(undo.results.size(), 1u);
  EXPECT_EQ(undo.results[0].outcome, ItemOutcome::Restored);
  // Every change had been journalled before the cut, so even the created folder "more" has to be
  // gone.
  EXPECT_EQ(state(), before);
}

TEST_F(UndoTest, ForgettingARestoreRemovesItsJournal) {
  ArchiveBuilder archive;
  archive.addFile("files/1/docs/a.txt", "a", 1700000000);
  JournalRecord journal = restore(archive, {{kFile, at("docs"), "files/1", 0}});
  ASSERT_EQ(listJournals(journals()).size(), 1u);
  EXPECT_TRUE(forgetJournal(journal.folder));
  EXPECT_TRUE(listJournals(journals()).empty());
}

// The journal has to be started before anything is touched. With a file named Portavex in the
// place of a folder, Restores cannot be made below it, and the item must fail with the old file
// intact.
TEST_F(UndoTest, ARestoreWhoseJournalCannotStartChangesNothing) {
  // Something that is no folder stands where the journals go.
  writeFile(dir / "ProgramData" / "Portavex", "in the way");
  writeFile(target() / "docs/a.txt", "old");
  ArchiveBuilder archive;
  archive.addFile("files/1/docs/a.txt", "new", 1700000000);
  auto zip = archive.reader();
  RestorePlan plan;
  plan.items = {{kFile, at("docs"), "files/1", 3}};
  // Called directly, since the fixture's restore() expects a journal that was started and can be
  // read back.
  RestoreOutcome outcome = restoreFromPlan(rc, zip, plan, reports());
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_EQ(outcome.results[0].outcome, ItemOutcome::Failed);
  ASSERT_EQ(outcome.results[0].problems.size(), 1u);
  EXPECT_TRUE(outcome.results[0].problems[0].starts_with(
      "nothing was restored: the restore journal could not be started: cannot make "))
      << outcome.results[0].problems[0];
  EXPECT_EQ(readFile(target() / "docs/a.txt"), "old");
}

}  // namespace
}  // namespace pvx
