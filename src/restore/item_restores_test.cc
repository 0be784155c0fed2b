/*
 * Runs the restore functions against a simulated machine: registry, services, scheduler, shell
 * links and environment live in memory, while files are real ones below a temporary folder. A test
 * seeds what the machine holds, builds an archive entry by entry, starts a log capture, calls a
 * restore and then compares the machine's state, the returned error, the observer's notes and the
 * log lines. Seeding has to come before the restore, because merging, skipping and warnings depend
 * on what is there at that moment. Log lines are mostly compared as whole lists, so one extra
 * message from a restore breaks a test here too.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "inventory/item_names.h"
#include "inventory/records.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_registry.h"
#include "restore/app_restore.h"
#include "restore/env_var_restore.h"
#include "restore/extraction.h"
#include "restore/listing_facts.h"
#include "restore/reg_import.h"
#include "restore/restore_fixture.h"
#include "restore/restore_run.h"
#include "restore/service_restore.h"
#include "restore/task_restore.h"
#include "restore/user_folder_restore.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::LogCapture;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The first line an import looks for: exports without it are refused as "not a registry export (no
// header line)", which the tests of failed imports rely on. The blank line after it separates it
// from the first key.
const char* const kRegHeader = "Windows Registry Editor Version 5.00\n\n";

// The value goes into the text as it stands, so a caller has to double its backslashes first:
// "C:\\jdk" in the file means C:\jdk in the registry. The name is quoted, which makes it a named
// value; a key's default value is written as @= instead and needs its own text.
std::string regSetting(const std::string& key, const std::string& name, const std::string& value) {
  return std::string(kRegHeader) + "[HKEY_CURRENT_USER\\" + key + "]\n\"" + name + "\"=\"" + value + "\"\n\n";
}

// A text as a .reg file quotes it: each backslash doubled.
std::string regQuoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Puts one extra backslash in front of the one appended next, so C:\a becomes C:\\a. Quotation
    // marks pass through unchanged; a caller that needs them inside a value escapes them itself.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A string value in the service's own key, the only key its export may set.
std::string serviceSetting(const std::string& service, const std::string& name, const std::string& value) {
  // The value is not escaped here either, so it must hold no single backslash or bare quotation
  // mark. The key is built from the service name, which has to match the name given to
  // restoreService.
  return std::string(kRegHeader) + "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + service + "]\n\"" +
         name + "\"=\"" + value + "\"\n\n";
}

// The text of a string value in a simulated registry, or "(missing)".
std::string valueIn(SimRegistry& registry, Hive hive, const std::string& key, const std::string& name) {
  // A missing key and a missing value both end in "(missing)", so a test can't tell them apart
  // through this. An empty name reads the key's default value, which is how the file type tests
  // read a handler. The value's type is not looked at; a test that cares about it reads the node
  // itself.
  auto* node = registry.find(hive, key);
  if (node)
    for (const auto& [n, v] : node->values)
      if (n == name) return utf16ToUtf8(utf16leUnitsUntilZero(v.data.data(), v.data.size()));
  return "(missing)";
}

// Keeps the notes and problems a restore tells, in order.
struct NoteRecorder : RestoreObserver {
  // The counts are dropped, while notes, problems and kept items share one list and differ by
  // prefix. A single comparison of that list thus checks the texts, their kind and their order,
  // and also that nothing else was told.
  void wrote(uint64_t) override {}
  void restoredFile(uint64_t) override {}
  void note(const std::string& text) override { notes.push_back(text); }
  void problem(const std::string& text) override { notes.push_back("problem: " + text); }
  void kept(const std::string& text) override { notes.push_back("kept: " + text); }
  std::vector<std::string> notes;
};

// Each test gets its own instance, hence an empty folder and an unseeded machine; nothing written
// by one test is seen by the next. Tests that loop over cases share the folder among the cases and
// give them different paths or file contents.
class RestoreTest : public ::testing::Test {
 protected:
  // The simulated machine works on the disk's file system, so files a restore writes can be read
  // back with plain file calls. The context refers to that machine and puts the Start Menu below
  // the temporary folder. That folder does not exist yet, which lets a test prove that no shortcut
  // was restored.
  RestoreTest() : sim(makeSimMachine(makeDiskFileSystem())), rc{*sim.machine, dir / "Start Menu"} {}

  // The text of a string value in the simulated HKEY_CURRENT_USER, or "(missing)".
  std::string userValue(const std::string& key, const std::string& name) {
    return valueIn(*sim.registry, Hive::CurrentUser, key, name);
  }

  // Gives an absolute path as text with the platform's own separators, since recorded paths, log
  // lines and registry values are compared as text. at("a/b") ends in a\b on Windows; the slash
  // form would name the same file but fail the comparison.
  std::string at(const std::string& rest) { return utf8FromPath((dir / rest).make_preferred()); }

  // The order of these three members matters: they are initialised from top to bottom, and rc is
  // built from both dir and sim. Moving rc up would make it use members that do not exist yet. On
  // destruction the context goes first and the folder last.
  TempDir dir;
  SimMachine sim;
  RestoreContext rc;
};

// ---- applications

std::string appMetadata(const std::string& name, const std::string& location, const std::string& uninstall,
                        const std::string& icon, const std::string& filesFolder = "") {
  // Empty fields stand for what the backup did not record. filesFolder is the last argument but
  // the first place the restore looks, so a test that passes it decides the target folder whatever
  // the other fields say.
  InstalledApp app;
  app.FilesFolder = filesFolder;
  app.DisplayName = name;
  app.InstallLocation = location;
  app.UninstallString = uninstall;
  app.DisplayIcon = icon;
  return toJsonIndented(toJson(app));
}

// One item with everything an application can bring back here, to show the steps working together.
// The name holds a colon, which a folder name can't, so the archive folder and the Start Menu
// folder both use an underscore instead.
TEST_F(RestoreTest, AppComesBackWithRegistryFilesAndShortcuts) {
  ArchiveBuilder archive;
  // The two registry exports set different values in the same key, so both must survive: the
  // second import may not clear the first. The last entry lies in a folder whose name begins with
  // this item's folder name; it must be left out, so entries have to be matched up to a whole
  // folder name.
  archive.add("apps/Contoso_ Notes/metadata.json", appMetadata("Contoso: Notes", at("Contoso"), "", ""))
      .add("apps/Contoso_ Notes/app_x86.reg", regSetting("Software\\Contoso", "Bits", "32"))
      .add("apps/Contoso_ Notes/app_x64.reg", regSetting("Software\\Contoso", "Theme", "Dark"))
      .addFile("apps/Contoso_ Notes/files/notes.exe", "MZ", 1700000000)
      .add("apps/Contoso_ Notes/files/templates/meeting.md", "# Meeting")
      .add("apps/Contoso_ Notes/startMenu/Contoso Notes.url", "[InternetShortcut]")
      .add("apps/Contoso_ Notes_2/files/other.txt", "not this app");
  auto zip = archive.reader();
  LogCapture log;
  // The folder is passed with backslashes and a trailing one, while the archive's entries use
  // slashes. The restore has to bring both to one form before it looks for entries.
  EXPECT_TRUE(restoreApp(rc, zip, "Contoso: Notes", "apps\\Contoso_ Notes\\"));
  EXPECT_EQ(userValue("Software\\Contoso", "Bits"), "32");
  EXPECT_EQ(userValue("Software\\Contoso", "Theme"), "Dark");
  EXPECT_EQ(readFile(dir / "Contoso/notes.exe"), "MZ");
  EXPECT_EQ(readFile(dir / "Contoso/templates/meeting.md"), "# Meeting");
  EXPECT_FALSE(fs::exists(dir / "Contoso/other.txt"));
  EXPECT_EQ(readFile(dir / "Start Menu/Contoso_ Notes/Contoso Notes.url"), "[InternetShortcut]");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(RestoreTest, AppInstallationFolderComesFromTheFirstNonEmptyField) {
  // The fields are tried in order, and the first non-empty one decides even when it leads nowhere.
  // With an uninstall string of three spaces and a usable icon the result is no folder, not
  // "icon". MsiExec.exe without a path and a relative InstallLocation give none either. For an
  // icon, the ",0" index after the path is cut off before the folder is taken.
  struct Case {
    std::string location, uninstall, icon;
    std::string expectedFolder;    // "" when there is none
    std::string filesFolder = "";  // where the backup found the files, when it says
  } cases[] = {
      // The folder the backup took the files from wins over every field.
      {at("loc"), "\"" + at("uninst/u.exe") + "\" /S", "", "found", at("found")},
      {"", "MsiExec.exe /X{12345678-1234-1234-1234-123456789012}", "", "msi", at("msi")},
      {at("loc"), "\"" + at("uninst/u.exe") + "\" /S", at("icon/i.exe,0"), "loc"},
      {"", "\"" + at("uninst/u.exe") + "\" /S", at("icon/i.exe,0"), "uninst"},
      {"", "", at("icon/i.exe") + ",0", "icon"},
      {"", "   ", at("icon/i.exe,0"), ""},
      {"", "MsiExec.exe /X{12345678-1234-1234-1234-123456789012}", "", ""},
      {"relative\\folder", "", "", ""},
      {"", "", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The number is raised before use, so the first case lives in apps/A1. The file's content is
    // that same folder name, so a file left by an earlier case in the shared temporary folder
    // can't pass for the current one's.
    std::string folder = "apps/A" + std::to_string(++n);
    ArchiveBuilder archive;
    archive.add(folder + "/metadata.json", appMetadata("A", c.location, c.uninstall, c.icon, c.filesFolder))
        .add(folder + "/files/f.txt", folder);
    auto zip = archive.reader();
    LogCapture log;
    auto s = restoreApp(rc, zip, "A", folder);
    if (c.expectedFolder.empty()) {
      ASSERT_FALSE(s) << folder;
      // The page gets words without the archive's names; the log keeps the folder.
      EXPECT_EQ(s.error().message, kNoInstallationFolder);
      EXPECT_EQ(log.lines(), std::vector<std::string>{"No valid installation folder determined for app in " + folder});
    } else {
      ASSERT_TRUE(s) << folder;
      EXPECT_EQ(readFile(dir / (c.expectedFolder + "/f.txt")), folder);
    }
  }
  // None of the cases has startMenu entries, and then no Start Menu folder may be made, not even
  // an empty one.
  EXPECT_FALSE(fs::exists(dir / "Start Menu"));
}

TEST_F(RestoreTest, AppOfTheOldUsersProfileComesBackInThisUsersProfile) {
  // The pair is the old profile folder and this user's. It is applied to three things below: the
  // recorded files folder, the string values of the registry export and the target of the restored
  // shortcut.
  rc.profile = PathRewrite(std::vector<std::pair<std::string, std::string>>{{at("ann"), at("bob")}});
  // This text is both the key under which the simulated shell keeps the link's target and part of
  // the expected log line, so it has to be spelled as the restore spells the path.
  const std::string link = utf8FromPath(dir / "Start Menu/Pad/Pad.lnk");
  // Set before the restore because the archived link is just the text "link" and holds no target
  // of its own. The restore then reads this target, finds the old profile in it and writes the
  // moved one back.
  sim.shellLinks->targets[link] = at("ann/Programs/Pad/pad.exe");
  ArchiveBuilder archive;
  archive.add("apps/Pad/metadata.json", appMetadata("Pad", "", "", "", at("ann/Programs/Pad")))
      .add("apps/Pad/app_x64.reg", std::string(kRegHeader) + "[HKEY_CURRENT_USER\\Software\\Pad]\n\"Home\"=\"" +
                                       regQuoted(at("ann/Documents")) + "\"\n\"Other\"=\"" + regQuoted(at("anna")) +
                                       "\"\n\n")
      .add("apps/Pad/files/pad.exe", "MZ")
      .add("apps/Pad/startMenu/Pad.lnk", "link");
  auto zip = archive.reader();
  LogCapture log;
  EXPECT_TRUE(restoreApp(rc, zip, "Pad", "apps/Pad"));
  EXPECT_EQ(userValue("Software\\Pad", "Home"), at("bob/Documents"));
  // "anna" begins with "ann" but is another folder, so it must stay. A match therefore has to end
  // at the end of a path part; comparing plain prefixes would turn it into "boba". It also
  // explains why the log speaks of 1 value although the export has two.
  EXPECT_EQ(userValue("Software\\Pad", "Other"), at("anna"));
  EXPECT_EQ(readFile(dir / "bob/Programs/Pad/pad.exe"), "MZ");
  EXPECT_FALSE(fs::exists(dir / "ann"));
  EXPECT_EQ(sim.shellLinks->targets[link], at("bob/Programs/Pad/pad.exe"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Files recorded in " + at("ann/Programs/Pad") + " go to " + at("bob/Programs/Pad") +
                                 " in this user's profile",
                             "Moved the profile folder to this user's in 1 value of apps/Pad/app_x64.reg",
                             "Shortcut " + link + " now points into this user's profile",
                         }));
}

// The application's file types come back and the shell hears of them; an
// extension this machine opens with another program keeps its handler, and
// the listing and the restore say so.
TEST_F(RestoreTest, AppFileTypesComeBackExceptAnExtensionThisMachineOpensElsewhere) {
  // The empty name is the key's default value, which names the program type that opens the
  // extension. With it set here, the .txt line of the export is in conflict, while .pvxdoc is not
  // on this machine and can be imported.
  sim.registry->setValue(Hive::LocalMachine, "SOFTWARE\\Classes\\.txt", "",
                         RawRegistryValue{kRegSz, encodeUTF16LE("txtfile")});
  const std::string classes = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\";
  ArchiveBuilder archive;
  archive.add("apps/Pvx/metadata.json", appMetadata("Pvx", "", "", "", at("Pvx")))
      .add("apps/Pvx/app_x64.reg", std::string(kRegHeader) + classes + "Pvx.Document\\shell\\open\\command]\n@=\"\\\"" +
                                       regQuoted(at("Pvx/pvx.exe")) + "\\\" %1\"\n\n" + classes +
                                       ".pvxdoc]\n@=\"Pvx.Document\"\n\n" + classes + ".txt]\n@=\"Pvx.Document\"\n\n")
      .add("apps/Pvx/files/pvx.exe", "MZ");
  auto zip = archive.reader();
  BackupManifest manifest;
  manifest.Apps = {{"Pvx", "apps/Pvx"}};
  // The listing is made before the restore, so its warning is drawn from the machine as the user
  // would see it when choosing. The same words are expected from the restore later; the two have
  // to reach the same decision about .txt.
  auto facts = describeItems(*sim.machine, manifest, zip);
  const ItemFacts& listed = facts[{"app", "Pvx"}];
  EXPECT_EQ(listed.Warnings, std::vector<std::string>{"kept this machine's handler for .txt"});

  NoteRecorder recorder;
  rc.observer = &recorder;
  // Keeping a handler is no failure: the restore succeeds and the item's other keys are imported.
  // What was left out is told as a note.
  EXPECT_TRUE(restoreApp(rc, zip, "Pvx", "apps/Pvx"));
  EXPECT_EQ(valueIn(*sim.registry, Hive::LocalMachine, "SOFTWARE\\Classes\\.pvxdoc", ""), "Pvx.Document");
  EXPECT_EQ(valueIn(*sim.registry, Hive::LocalMachine, "SOFTWARE\\Classes\\Pvx.Document\\shell\\open\\command", ""),
            "\"" + at("Pvx/pvx.exe") + "\" %1");
  EXPECT_EQ(valueIn(*sim.registry, Hive::LocalMachine, "SOFTWARE\\Classes\\.txt", ""), "txtfile");
  EXPECT_EQ(recorder.notes, std::vector<std::string>{"kept this machine's handler for .txt"});
  // Two class keys were written, the open command and .pvxdoc, yet the shell is told once for the
  // whole item.
  EXPECT_EQ(sim.shellLinks->associationAnnouncements, 1);
}

// Text in UTF-16LE with its byte order mark, as Windows programs write it.
std::string utf16File(const std::string& text) {
  std::string out = "\xFF\xFE";
  for (char16_t unit : utf8ToUtf16(text)) {
    // The low byte goes first, as little-endian asks: "A" is stored as 41 00. A character outside
    // the basic plane arrives as two units, and each is written the same way.
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

// The data folders go to this machine's roots, named by its environment, and
// the old profile folder in their text settings files becomes this user's in
// the file's own encoding and path form; anything else stays byte for byte.
TEST_F(RestoreTest, AppDataFoldersGoToThisUsersRootsWithTheirSettingsMoved) {
  // These variables decide where the data folders go, not the paths recorded on the old machine.
  // None is set for ProgramData, which is what makes that folder fail further down.
  sim.environment->variables = {{"APPDATA", at("bob/Roaming")}, {"LOCALAPPDATA", at("bob/Local")}};
  // Both paths are fixed texts unrelated to the temporary folder. What moves inside the settings
  // files is thereby kept apart from where the files themselves are written.
  rc.profile = PathRewrite(std::vector<std::pair<std::string, std::string>>{{"C:\\Users\\ann", "D:\\Home\\bob"}});
  NoteRecorder recorder;
  rc.observer = &recorder;
  rc.existingFiles = ExistingFiles::Skip;
  // Has to exist before the restore for the Skip choice to apply to it. It holds the old profile
  // path on purpose: a file that is kept must not be rewritten either, so the path is still there
  // at the end.
  writeFile(dir / "bob/Roaming/Acme/Widget/kept.ini", "home=C:\\Users\\ann");

  InstalledApp app;
  app.DisplayName = "Widget";
  app.FilesFolder = at("prog/Widget");
  // Each entry gives a root's name, the folder below it and the full path it once had. The first
  // two have a place here; the third names a root this machine does not know, and the fourth
  // climbs out of its root with "..". The last two must be refused without stopping the first two.
  app.DataFolders = {{"AppData", "Acme\\Widget", "C:\\Users\\ann\\AppData\\Roaming\\Acme\\Widget"},
                     {"Local AppData", "Acme\\Widget", "C:\\Users\\ann\\AppData\\Local\\Acme\\Widget"},
                     {"ProgramData", "Acme", "C:\\ProgramData\\Acme"},
                     {"AppData", "..\\Escape", "C:\\Users\\ann\\AppData\\Escape"}};
  const std::string roaming = "apps/W/data/AppData/Acme/Widget/";
  // The byte C3 opens a two-byte UTF-8 character, and "(" can't be its second byte. A text that
  // does not decode has to be left alone, as decoding and encoding it again would change bytes
  // other than the path.
  const std::string invalidUtf8 = "home=C:\\Users\\ann\xC3(";
  // The mark takes 2 bytes, the 12 characters take 24 and the extra "x" one more, 27 in all. An
  // odd length can't be whole UTF-16 units, so this file too must come back unchanged.
  const std::string oddUtf16 = utf16File("C:\\Users\\ann") + "x";
  ArchiveBuilder archive;
  // The entries differ in extension, encoding and path form. The .JSON one shows that the
  // extension's case does not matter, and it holds the path once with doubled backslashes and once
  // with slashes. The readme has the old path too, but .txt is not treated as a settings file.
  archive.add("apps/W/metadata.json", toJsonIndented(toJson(app)))
      .add("apps/W/files/w.exe", "MZ")
      .addFile(roaming + "settings.ini",
               "\xEF\xBB\xBFhome=C:\\Users\\ann\\Documents\r\nother=c:\\users\\ANN\r\n"
               "not=C:\\Users\\anna\r\n",
               1700000000)
      .add(roaming + "config.JSON", "{\"a\": \"C:\\\\Users\\\\ann\\\\x\", \"b\": \"C:/Users/ann/y\"}")
      .add(roaming + "sub/profile.xml", utf16File("<p>C:\\Users\\ann</p>"))
      .add(roaming + "broken.cfg", invalidUtf8)
      .add(roaming + "odd.conf", oddUtf16)
      .add(roaming + "readme.txt", "C:\\Users\\ann")
      .add(roaming + "kept.ini", "home=C:\\Users\\ann\\new")
      .add("apps/W/data/Local AppData/Acme/Widget/state.properties", "dir=C:/Users/ann")
      .add("apps/W/data/ProgramData/Acme/all.ini", "x");
  auto zip = archive.reader();
  LogCapture log;
  auto s = restoreApp(rc, zip, "Widget", "apps/W");

  // The two refused folders make the item fail as a whole, yet the checks after this show the rest
  // was restored. A failed result does not mean that nothing was written.
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("the data folder \"Acme\" has no known place"), std::string::npos)
      << s.error().message;
  // The name is quoted in the message with its backslash doubled, so ..\Escape is looked for as
  // ..\\Escape.
  EXPECT_NE(s.error().message.find("the data folder \"..\\\\Escape\""), std::string::npos) << s.error().message;
  EXPECT_FALSE(fs::exists(dir / "bob/Escape"));
  EXPECT_EQ(readFile(dir / "prog/Widget/w.exe"), "MZ");
  const fs::path widget = dir / "bob/Roaming/Acme/Widget";
  EXPECT_EQ(readFile(widget / "settings.ini"),
            "\xEF\xBB\xBFhome=D:\\Home\\bob\\Documents\r\nother=D:\\Home\\bob\r\nnot=C:\\Users\\anna\r\n");
  // Changing the content writes the file anew, so the archived time has to be set after that;
  // otherwise the file would carry the time of the restore.
  EXPECT_EQ(sim.machine->files->status(widget / "settings.ini")->modTime, 1700000000) << "its time is kept";
  EXPECT_EQ(readFile(widget / "config.JSON"), "{\"a\": \"D:\\\\Home\\\\bob\\\\x\", \"b\": \"D:/Home/bob/y\"}");
  EXPECT_EQ(readFile(widget / "sub/profile.xml"), utf16File("<p>D:\\Home\\bob</p>"));
  EXPECT_EQ(readFile(widget / "broken.cfg"), invalidUtf8);
  EXPECT_EQ(readFile(widget / "odd.conf"), oddUtf16);
  EXPECT_EQ(readFile(widget / "readme.txt"), "C:\\Users\\ann");
  EXPECT_EQ(readFile(widget / "kept.ini"), "home=C:\\Users\\ann") << "the run keeps files that are here";
  EXPECT_EQ(readFile(dir / "bob/Local/Acme/Widget/state.properties"), "dir=D:/Home/bob");

  // Searches for the text anywhere in the list, because other notes, such as those about kept
  // files, may stand before or between the ones checked here.
  auto noted = [&](const std::string& text) {
    return std::find(recorder.notes.begin(), recorder.notes.end(), text) != recorder.notes.end();
  };
  EXPECT_TRUE(
      noted("settings file " + utf8FromPath(widget / "settings.ini") + ": 2 paths moved to this user's profile"));
  EXPECT_TRUE(
      noted("settings file " + utf8FromPath(widget / "config.JSON") + ": 2 paths moved to this user's profile"));
  // The path is joined part by part so that the platform's separator stands between "sub" and the
  // file name, as in the note. Written as "sub/profile.xml" it would keep the slash on Windows and
  // not be found.
  EXPECT_TRUE(
      noted("settings file " + utf8FromPath(widget / "sub" / "profile.xml") + ": 1 path moved to this user's profile"));
  // A file that could not be decoded may not be mentioned at all. The kept file may appear in a
  // note, but not as one whose path was moved.
  for (const auto& note : recorder.notes) {
    EXPECT_EQ(note.find("broken.cfg"), std::string::npos) << note;
    EXPECT_EQ(note.find("kept.ini: 1 path"), std::string::npos) << note;
  }
}

// Packages go to the machine's shared Installer folder, so what may land there is narrow: files
// ending in .msi that lie directly in the item's installer folder. A refused entry makes the item
// fail but does not hold back the accepted one.
TEST_F(RestoreTest, AWindowsInstallerPackageGoesBackToTheInstallerFolderOnly) {
  // The Installer folder is found through this variable, which keeps the test inside the temporary
  // folder.
  sim.environment->variables["SystemRoot"] = at("Windows");
  writeFile(dir / "Windows/Installer/kept.msi", "the machine's own");
  ArchiveBuilder archive;
  archive.add("apps/L/metadata.json", appMetadata("L", at("L"), "", ""))
      .add("apps/L/installer/1a2b3c.msi", "package")
      .add("apps/L/installer/kept.msi", "from the fingerprint")
      .add("apps/L/installer/run.exe", "MZ")
      .add("apps/L/installer/sub/x.msi", "deeper");
  auto zip = archive.reader();
  LogCapture log;
  auto s = restoreApp(rc, zip, "L", "apps/L");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "refused apps/L/installer/run.exe: not a Windows Installer package; "
            "refused apps/L/installer/sub/x.msi: not a Windows Installer package");
  EXPECT_EQ(readFile(dir / "Windows/Installer/1a2b3c.msi"), "package");
  // The test does not choose Skip, and still the package that is here stays: a file already in
  // this folder is not overwritten. This is not counted as a refusal either, as the error names
  // just the two other entries.
  EXPECT_EQ(readFile(dir / "Windows/Installer/kept.msi"), "the machine's own");
  EXPECT_FALSE(fs::exists(dir / "Windows/Installer/run.exe"));
  EXPECT_FALSE(fs::exists(dir / "Windows/Installer/sub"));
}

TEST_F(RestoreTest, AppWithoutMetadataStillImportsItsRegistryThenFails) {
  ArchiveBuilder archive;
  archive.add("apps/X/app_x64.reg", regSetting("Software\\X", "Kept", "yes"))
      .add("apps/X/app_x86.reg", "this is no registry file")
      .add("apps/X/files/f.txt", "f")
      .add("apps/X/startMenu/s.lnk", "s");
  auto zip = archive.reader();
  LogCapture log;
  // Keeps problems apart from notes, so the check below sees exactly what counts against the item.
  // It leaves kept() out, which works because the base class has a body for it.
  struct : RestoreObserver {
    void wrote(uint64_t) override {}
    void restoredFile(uint64_t) override {}
    void note(const std::string& text) override { notes.push_back(text); }
    void problem(const std::string& text) override { problems.push_back(text); }
    std::vector<std::string> problems;
    std::vector<std::string> notes;
  } observer;
  // The observer is set on a copy, so the fixture's context does not end up pointing to an
  // observer that goes away with this function.
  RestoreContext observed = rc;
  observed.observer = &observer;
  auto s = restoreApp(observed, zip, "X", "apps/X");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, kNoInstallationFolder);
  // The failed import is the item's problem too, in words without the archive's names.
  EXPECT_EQ(observer.problems, std::vector<std::string>{"its 32-bit registry settings could not be imported: "
                                                        "apps/X/app_x86.reg: not a registry export (no header line)"});
  EXPECT_EQ(userValue("Software\\X", "Kept"), "yes");
  auto lines = log.lines();
  // The three lines show the order of the steps: metadata, registry imports, then the installation
  // folder. The x64 import leaves no line because it succeeded, even though the x86 one before it
  // failed. The count is asserted first since the lines are then read by index.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "No metadata.json for app in apps/X: not found: apps/X/metadata.json");
  EXPECT_EQ(lines[1],
            "Failed to import x86 .reg for app in apps/X: apps/X/app_x86.reg: not a registry export (no header line)");
  EXPECT_EQ(lines[2], "No valid installation folder determined for app in apps/X");
  // The missing folder ends the restore before the shortcuts are looked at, although the archive
  // has one.
  EXPECT_FALSE(fs::exists(dir / "Start Menu"));
}

TEST_F(RestoreTest, StartMenuFolderOfAppsWithoutAUsableName) {
  // The folder is derived from the listed name. An empty one gets a fixed name; ".." has its dots
  // replaced, because taken literally it would mean the folder above the Start Menu.
  struct Case {
    const char* displayName;
    const char* folder;  // below the Start Menu
  } cases[] = {{"", "UnnamedApp"}, {"..", "__"}};
  for (const auto& c : cases) {
    ArchiveBuilder archive;
    archive.add("apps/A/metadata.json", appMetadata(c.displayName, at("app"), "", ""))
        .add("apps/A/startMenu/sub/s.lnk", c.folder);
    auto zip = archive.reader();
    EXPECT_TRUE(restoreApp(rc, zip, c.displayName, "apps/A")) << c.displayName;
    EXPECT_EQ(readFile(dir / "Start Menu" / c.folder / "sub/s.lnk"), c.folder) << c.displayName;
  }
  // Nothing went to the parent of the Start Menu.
  EXPECT_FALSE(fs::exists(dir / "sub"));
}

// ---- services

std::string serviceMetadata(const std::string& display, const std::string& binary, uint32_t startType) {
  // Fields not set here keep their defaults. An empty binary path means that no program folder is
  // known, so archived files have nowhere to go.
  ServiceInfo info;
  info.DisplayName = display;
  info.BinaryPath = binary;
  info.StartType = startType;
  return toJsonIndented(toJson(info));
}

TEST(MapServiceStartType, KeepsAutomaticOnDemandAndDisabled) {
  // Covers both sides of the range that is kept, 2 to 4, and the largest number the type can hold,
  // so odd values from an archive get start on demand as well.
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 3}, {1, 3}, {2, 2}, {3, 3}, {4, 4}, {5, 3}, {0xFFFFFFFF, 3}};
  for (auto [recorded, used] : cases) EXPECT_EQ(mapServiceStartType(recorded), used) << recorded;
}

TEST_F(RestoreTest, MissingServiceIsCreatedWithTheRecordedCommandLine) {
  // Quoted because the folder name has a space. The program's folder is taken from the quoted part
  // alone, so " -k demo" has no influence on where the files go, while the service manager gets
  // the whole line unchanged.
  std::string commandLine = "\"" + at("Svc Folder/svc.exe") + "\" -k demo";
  ArchiveBuilder archive;
  archive.add("services/Svc/service.reg", serviceSetting("Svc", "Level", "5"))
      .add("services/Svc/metadata.json", serviceMetadata("Demo Service", commandLine, 1))
      .add("services/Svc/files/svc.exe", "MZ svc")
      .add("services/Svc/files/data/d.bin", "d");
  auto zip = archive.reader();
  LogCapture log;
  EXPECT_TRUE(restoreService(rc, zip, "Svc", "services/Svc"));
  EXPECT_EQ(valueIn(*sim.registry, Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Svc", "Level"), "5");
  EXPECT_EQ(readFile(dir / "Svc Folder/svc.exe"), "MZ svc");
  EXPECT_EQ(readFile(dir / "Svc Folder/data/d.bin"), "d");
  // The recorded start type 1 arrives as start=3, and type=16 is a service with a process of its
  // own. The list is compared as a whole, so it also shows that the service was not started.
  EXPECT_EQ(
      sim.services->calls(),
      (std::vector<std::string>{"connect", "create Svc start=3 type=16 bin=" + commandLine + " display=Demo Service"}));
  auto* svc = sim.services->find("Svc");
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->config.serviceStartName, "LocalSystem");
  EXPECT_EQ(svc->config.errorControl, 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Created new service Svc"});
}

// A service whose settings differ from those a newly created one gets: shared process instead of
// its own, error control 1 instead of 0, another account. If an update recreated the service or
// filled in defaults, at least one of these would change.
SimServiceManager::SimService existingService() {
  SimServiceManager::SimService s;
  s.config.serviceType = kServiceWin32ShareProcess;
  s.config.startType = 4;
  s.config.errorControl = 1;
  s.config.binaryPathName = "C:\\old\\svc.exe";
  s.config.loadOrderGroup = "Group";
  s.config.dependencies = {"RpcSs"};
  s.config.serviceStartName = "NT AUTHORITY\\LocalService";
  s.config.displayName = "Old Name";
  s.description = "Keeps things in sync";
  s.delayedAutoStart = true;
  s.sidType = 1;
  return s;
}

TEST_F(RestoreTest, ExistingServiceKeepsItsSettingsExceptStartTypeCommandAndName) {
  sim.services->addService("Svc", existingService());
  ArchiveBuilder archive;
  archive.add("services/Svc/metadata.json", serviceMetadata("New Name", "C:\\new\\svc.exe -x", 2));
  auto zip = archive.reader();
  LogCapture log;
  EXPECT_TRUE(restoreService(rc, zip, "Svc", "services/Svc"));
  const auto* s = sim.services->find("Svc");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->config.startType, 2u);
  EXPECT_EQ(s->config.binaryPathName, "C:\\new\\svc.exe -x");
  EXPECT_EQ(s->config.displayName, "New Name");
  EXPECT_EQ(s->config.serviceType, kServiceWin32ShareProcess);
  EXPECT_EQ(s->config.errorControl, 1u);
  EXPECT_EQ(s->config.loadOrderGroup, "Group");
  EXPECT_EQ(s->config.dependencies, std::vector<std::string>{"RpcSs"});
  EXPECT_EQ(s->config.serviceStartName, "NT AUTHORITY\\LocalService");
  EXPECT_EQ(s->description, "Keeps things in sync");
  EXPECT_TRUE(s->delayedAutoStart);
  EXPECT_EQ(s->sidType, 1u);
  // The description, the SID type and the delayed start are read first and written back after the
  // change, though their values stay the same. "Old Name" stands in the change line because the
  // call is recorded under the display name held before it.
  EXPECT_EQ(sim.services->calls(),
            (std::vector<std::string>{"connect", "change Old Name start=2 bin=C:\\new\\svc.exe -x display=New Name",
                                      "changeSidType 1", "changeDelayedAutoStart 1",
                                      "changeDescription Keeps things in sync"}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Updated existing service Svc"});
}

TEST_F(RestoreTest, LevelsTheSystemLacksAreNeitherReadNorWritten) {
  auto existing = existingService();
  existing.delayedAutoStart = false;
  existing.sidType = 0;
  sim.services->addService("Svc", existing);
  // On such a system the two levels must not even be asked for: a failed query of either one ends
  // the restore with an error, as the table of failures shows, whereas here the restore has to
  // succeed. The description is still written back.
  sim.services->delayedAndSidTypeUnsupported = true;
  ArchiveBuilder archive;
  archive.add("services/Svc/metadata.json", serviceMetadata("", "", 3));
  auto zip = archive.reader();
  LogCapture log;
  EXPECT_TRUE(restoreService(rc, zip, "Svc", "services/Svc"));
  // The metadata has no command line and no display name, so the change carries both as empty
  // text.
  EXPECT_EQ(sim.services->calls(), (std::vector<std::string>{"connect", "change Old Name start=3 bin= display=",
                                                             "changeDescription Keeps things in sync"}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Updated existing service Svc"});
}

TEST_F(RestoreTest, ServiceWithoutMetadataIsSwitchedToStartOnDemand) {
  sim.services->addService("Svc", existingService());
  ArchiveBuilder archive;
  archive.add("services/Svc/files/svc.exe", "MZ");
  auto zip = archive.reader();
  LogCapture log;
  EXPECT_TRUE(restoreService(rc, zip, "Svc", "services/Svc"));
  const auto* s = sim.services->find("Svc");
  // The service was disabled, start type 4, so 3 shows a real change. Without metadata there is no
  // command line or name to apply, and the service keeps the ones it had.
  EXPECT_EQ(s->config.startType, 3u);
  EXPECT_EQ(s->config.binaryPathName, "C:\\old\\svc.exe");
  EXPECT_EQ(s->config.displayName, "Old Name");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"No service metadata for Svc: not found: services/Svc/metadata.json",
                                                   "Updated existing service Svc"}));
  // The archive does hold a program file, but without metadata its folder is unknown. The path of
  // the existing service is not used in its place, so nothing is written.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(RestoreTest, ServiceManagerFailuresAtEachStep) {
  struct Case {
    const char* name;
    std::function<void(SimServiceManager&)> arrange;
    // A case sets either an error or a log line. The failures with an error are returned and not
    // logged; a failed change is the one that is logged while the restore still succeeds.
    const char* error;  // nullptr: success
    const char* logLine;
  } cases[] = {
      {"connect", [](SimServiceManager& m) { m.failConnect = true; },
       "failed to connect to Service Control Manager: Access is denied.", nullptr},
      {"create", [](SimServiceManager& m) { m.failCreate = true; }, "failed to create service Svc: Access is denied.",
       nullptr},
      {"open",
       [](SimServiceManager& m) {
         // The steps from opening onward are reached just when the service exists, so these cases
         // add one with a single failure switched on. The "create" case adds none, since an
         // existing service would lead to the update instead.
         auto s = existingService();
         s.failOpen = true;
         m.addService("Svc", s);
       },
       "failed to open service Svc: Access is denied.", nullptr},
      {"config",
       [](SimServiceManager& m) {
         auto s = existingService();
         s.failQueryConfig = true;
         m.addService("Svc", s);
       },
       "failed to query service config for Svc: Access is denied.", nullptr},
      {"description",
       [](SimServiceManager& m) {
         auto s = existingService();
         s.failQueryDescription = true;
         m.addService("Svc", s);
       },
       "failed to query service config for Svc: Access is denied.", nullptr},
      {"delayed",
       [](SimServiceManager& m) {
         auto s = existingService();
         s.failQueryDelayed = true;
         m.addService("Svc", s);
       },
       "failed to query service config for Svc: Access is denied.", nullptr},
      {"sid type",
       [](SimServiceManager& m) {
         auto s = existingService();
         s.failQuerySidType = true;
         m.addService("Svc", s);
       },
       "failed to query service config for Svc: Access is denied.", nullptr},
      {"change",
       [](SimServiceManager& m) {
         auto s = existingService();
         s.failChangeConfig = true;
         m.addService("Svc", s);
       },
       nullptr, "Failed to update service config for Svc: Access is denied."},
  };
  for (const auto& c : cases) {
    // A new machine for each case, since failure switches and added services would carry over. The
    // temporary folder is shared, so the case's name is part of the program path and shows whose
    // file was written.
    SimMachine machine = makeSimMachine(makeDiskFileSystem());
    RestoreContext context{*machine.machine, dir / "Start Menu"};
    c.arrange(*machine.services);
    ArchiveBuilder archive;
    archive.add("services/Svc/service.reg", serviceSetting("Svc", "Imported", "1"))
        .add("services/Svc/metadata.json", serviceMetadata("Svc", at(std::string(c.name) + "/svc.exe"), 2))
        .add("services/Svc/files/svc.exe", "MZ");
    auto zip = archive.reader();
    LogCapture log;
    auto s = restoreService(context, zip, "Svc", "services/Svc");
    if (c.error) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message, c.error) << c.name;
      EXPECT_TRUE(log.lines().empty()) << c.name;
    } else {
      ASSERT_TRUE(s) << c.name;
      // The whole log is compared, so a failed change must not be followed by "Updated existing
      // service Svc".
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.logLine}) << c.name;
    }
    // The registry and the files come first, whatever the manager does.
    EXPECT_EQ(valueIn(*machine.registry, Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Svc", "Imported"),
              "1")
        << c.name;
    EXPECT_EQ(readFile(dir / (std::string(c.name) + "/svc.exe")), "MZ") << c.name;
  }
}

// ---- scheduled tasks

std::string taskMetadata(const std::string& path) {
  // The name is the same for all tests and does not decide what is registered: that comes from the
  // name passed to restoreTask. Just the path matters, as it gives the folder for the files and
  // the places to look for a definition.
  ScheduledTaskInfo info;
  info.Name = "T";
  info.Path = path;
  return toJsonIndented(toJson(info));
}

// Declares no encoding, so turning it into UTF-16 changes the bytes but not the text. That is why
// the registered definition can be compared with a plain conversion of this constant.
const char* const kTaskXml = "<?xml version=\"1.0\"?><Task/>";

std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(RestoreTest, TaskIsRegisteredFromItsExportedDefinition) {
  fs::create_directories(dir / "tasks/Microsoft/Windows/SomeFolder");
  ArchiveBuilder archive;
  // Two definitions are on offer: the exported task.xml and the task's own file among its files.
  // They differ in content, so the check of what was registered also shows that the exported one
  // goes first.
  archive.add("tasks/T/metadata.json", taskMetadata(at("tasks/Microsoft/Windows/SomeFolder/SomeTask")))
      .add("tasks/T/task.xml", kTaskXml)
      .add("tasks/T/files/SomeTask", "<Task>from the task folder</Task>")
      .add("tasks/T/files/helper.cmd", "echo");
  auto zip = archive.reader();
  LogCapture log;
  EXPECT_TRUE(restoreTask(rc, zip, "Microsoft/Windows/SomeFolder/SomeTask", "tasks/T"));
  EXPECT_EQ(readFile(dir / "tasks/Microsoft/Windows/SomeFolder/helper.cmd"), "echo");

  auto lines = sim.tools->commandLines();
  // Both counts are asserted because the arguments are read by index below; without that a missing
  // run would read past the end.
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].size(), 7u);
  // The name gets backslashes and a leading one, the form of a full path in the scheduler. The XML
  // file has a temporary name that can't be known beforehand, so the list is compared with its own
  // entry here and that path is examined separately below.
  EXPECT_EQ(lines[0],
            (std::vector<std::string>{(sim.tools->systemFolder() / "schtasks.exe").string(), "/Create", "/TN",
                                      "\\Microsoft\\Windows\\SomeFolder\\SomeTask", "/XML", lines[0][5], "/F"}));
  // schtasks read a UTF-16 copy; it and the extracted copy are gone afterwards.
  auto logged = log.lines();
  ASSERT_EQ(logged.size(), 2u);
  const std::string prefix = "Extracted task XML for Microsoft/Windows/SomeFolder/SomeTask to ";
  ASSERT_TRUE(logged[0].starts_with(prefix)) << logged[0];
  // The log is the one place where the name of the extracted file can be learned, since the file
  // is deleted before restoreTask returns.
  const fs::path extracted = pathFromUtf8(logged[0].substr(prefix.size()));
  for (const fs::path& xml : {extracted, pathFromUtf8(lines[0][5])}) {
    // Adding an empty part gives both paths a trailing separator. The system may return the
    // temporary folder with or without one, and the comparison would otherwise depend on that.
    EXPECT_EQ(xml.parent_path() / "", fs::temp_directory_path() / "");
    EXPECT_TRUE(utf8FromPath(xml.filename()).starts_with("portavex-task_"));
    EXPECT_EQ(xml.extension(), ".xml");
    EXPECT_FALSE(fs::exists(xml));
  }
  EXPECT_NE(extracted, pathFromUtf8(lines[0][5]));
  // The scheduler keeps what it read during the call. It has to be checked there, as the file it
  // was read from no longer exists.
  EXPECT_EQ(sim.scheduler->tasks["\\Microsoft\\Windows\\SomeFolder\\SomeTask"], asText(utf16leFileBytes(kTaskXml)));
  EXPECT_EQ(logged[1],
            "Re-registered task \\Microsoft\\Windows\\SomeFolder\\SomeTask using XML from " + utf8FromPath(extracted));
}

TEST(TaskDefinitions, UTF8IsHandedToSchtasksAsUTF16) {
  // Just the encoding named in the XML declaration is replaced; the attribute of the same name on
  // the Task element stays. The UTF-8 mark is dropped, since the result gets a UTF-16 one. Texts
  // that hold zero bytes are built with an explicit length of 10, because they would otherwise end
  // at the first zero.
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> out;  // as UTF-8; nullopt when the definition stays as it is
  } cases[] = {
      {"plain", "<Task/>", "<Task/>"},
      {"declared UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Task/>",
       "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Task/>"},
      {"single quotes", "<?xml version='1.0' encoding='utf-8' standalone='yes'?><Task/>",
       "<?xml version='1.0' encoding='UTF-16' standalone='yes'?><Task/>"},
      {"no encoding declared", "<?xml version=\"1.0\"?><Task encoding=\"x\"/>",
       "<?xml version=\"1.0\"?><Task encoding=\"x\"/>"},
      {"UTF-8 mark and non-ASCII", "\xEF\xBB\xBF<Task><Author>J\xC3\xBCrgen \xF0\x9F\x98\x80</Author></Task>",
       "<Task><Author>J\xC3\xBCrgen \xF0\x9F\x98\x80</Author></Task>"},
      {"UTF-16 already", std::string("\xFF\xFE<\0T\0/\0>\0", 10), std::nullopt},
      {"UTF-16 big-endian", std::string("\xFE\xFF\0<\0T\0/\0>", 10), std::nullopt},
      {"not UTF-8 (Windows-1252)", "<Task><Author>J\xFCrgen</Author></Task>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = utf16TaskDefinition(c.in);
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, utf16leFileBytes(*c.out)) << c.name;
    }
  }
  // The mark, then a surrogate pair for the emoji, little-endian.
  EXPECT_EQ(utf16TaskDefinition("\xF0\x9F\x98\x80"), (Bytes{0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}));
}

TEST_F(RestoreTest, TaskDefinitionIsFoundBesideItsRecordedPath) {
  const std::string utf16Xml("\xFF\xFE<\0T\0/\0>\0", 10);
  // The cases follow the order of the search: the recorded path if it is an XML file, that path
  // with ".xml", the task's own file if its content is XML, then a matching file in the folder. In
  // the last step the folder 0-task.xml and other.xml don't count, and my-task.XML comes before
  // z-TASK.xml by name.
  struct Case {
    const char* name;
    std::string recordedPath;
    std::map<std::string, std::string> files;  // below dir: name to content ("/" at the end: a folder)
    std::string archivedDefinition;            // the definition file below "files", "" for none
    std::string expected;                      // below dir; "" when none is found
  } cases[] = {
      {"xml path", at("a/Task.XML"), {{"a/Task.XML", "<A/>"}}, "", "a/Task.XML"},
      {"path plus xml", at("b/Task"), {{"b/Task.xml", "<B/>"}}, "", "b/Task.xml"},
      {"own file, UTF-16", at("c/Task"), {}, utf16Xml, "c/Task"},
      {"own file, UTF-8 mark", at("d/Task"), {{"d/Task", "\xEF\xBB\xBF<Task/>"}}, "", "d/Task"},
      {"search",
       at("e/Task"),
       {{"e/Task", "not xml"},
        {"e/0-task.xml/", ""},
        {"e/other.xml", "x"},
        {"e/z-TASK.xml", "x"},
        {"e/my-task.XML", "<E/>"}},
       "",
       "e/my-task.XML"},
      {"nothing", at("f/Task"), {{"f/Task", "binary"}, {"f/unrelated.xml", "x"}}, "", ""},
  };
  for (const auto& c : cases) {
    for (const auto& [name, content] : c.files) {
      if (name.ends_with("/"))
        fs::create_directories(dir / name);
      else
        testing::writeFile(dir / name, content);
    }
    ArchiveBuilder archive;
    archive.add("tasks/T/metadata.json", taskMetadata(c.recordedPath));
    // Such a definition is not on disk beforehand. The restore first puts it back at the recorded
    // path and then finds it there, so the files have to be restored before the search.
    if (!c.archivedDefinition.empty()) archive.add("tasks/T/files/Task", c.archivedDefinition);
    auto zip = archive.reader();
    // A new machine keeps the record of command lines to this case, so exactly one run can be
    // expected.
    SimMachine machine = makeSimMachine(makeDiskFileSystem());
    RestoreContext context{*machine.machine, dir / "Start Menu"};
    LogCapture log;
    auto restored = restoreTask(context, zip, "T", "tasks/T");
    auto lines = machine.tools->commandLines();
    if (c.expected.empty()) {
      ASSERT_FALSE(restored) << c.name;
      EXPECT_EQ(restored.error().message, "no XML definition found; the task was not registered");
      EXPECT_TRUE(lines.empty()) << c.name;
      EXPECT_EQ(log.lines(), std::vector<std::string>{"No XML definition found for task T; skipping schtasks /Create."})
          << c.name;
    } else {
      EXPECT_TRUE(restored) << c.name;
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0][3], "\\T") << c.name;
      // The definition registered is that file's, as UTF-16.
      const std::string file = readFile(dir / c.expected);
      // Nothing comes back for a definition that is UTF-16 already, and then the file's own bytes
      // must have been registered.
      auto utf16 = utf16TaskDefinition(file);
      EXPECT_EQ(machine.scheduler->tasks["\\T"], utf16 ? asText(*utf16) : file) << c.name;
      EXPECT_EQ(log.lines().back(), "Re-registered task \\T using XML from " + at(c.expected)) << c.name;
    }
  }
}

TEST_F(RestoreTest, TaskWithoutMetadataOrDefinitionIsNotRegistered) {
  ArchiveBuilder archive;
  // Belongs to another item. The restore may not borrow a definition from outside the folder it
  // was given.
  archive.add("tasks/Other/task.xml", kTaskXml);
  auto zip = archive.reader();
  LogCapture log;
  EXPECT_FALSE(restoreTask(rc, zip, "Folder/T", "tasks/T"));
  EXPECT_TRUE(sim.tools->commandLines().empty());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"No scheduled task metadata for Folder/T: not found: tasks/T/metadata.json",
                                      "No XML definition found for task Folder/T; skipping schtasks /Create."}));
}

TEST_F(RestoreTest, AFailingSchtasksRunFailsTheTaskAndIsLoggedWithItsOutput) {
  // Makes the simulated schtasks end with status 1. The returned error gives that status, and the
  // tool's own output goes to the log, where the cause can be read.
  sim.scheduler->failCreate = true;
  testing::writeFile(dir / "Task.xml", kTaskXml);
  ArchiveBuilder archive;
  archive.add("tasks/T/metadata.json", taskMetadata(at("Task.xml")));
  auto zip = archive.reader();
  LogCapture log;
  auto restored = restoreTask(rc, zip, "T", "tasks/T");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message, "schtasks could not register the task: exit status 1");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Failed to create scheduled task for T: exit status 1\n"
                                                   "schtasks output: ERROR: Access is denied.\r\n"}));
}

TEST_F(RestoreTest, FindAnyXmlInDirTakesTheFirstMatchingFileByName) {
  for (const char* name : {"b-Backup.xml", "a-backup.txt", "c-backup.XML"}) testing::writeFile(dir / name, "x");
  // A folder that would come first by name and fits the pattern, so it shows that folders are
  // passed over. The text file is ruled out by its ending, which leaves b-Backup.xml ahead of
  // c-backup.XML.
  fs::create_directories(dir / "a-backup.xml");
  FileSystem& files = *sim.machine->files;
  EXPECT_EQ(findAnyXmlInDir(files, dir.path(), "BACKUP"), dir / "b-Backup.xml");
  EXPECT_EQ(findAnyXmlInDir(files, dir.path(), "nothing"), std::nullopt);
  // An empty search text fits any name, so nothing but the missing folder can explain the empty
  // result. Failing to list a folder counts as finding no file.
  EXPECT_EQ(findAnyXmlInDir(files, dir / "missing", ""), std::nullopt);
}

// ---- environment variables

TEST_F(RestoreTest, EnvVarIsImportedAndAFailedImportFails) {
  ArchiveBuilder archive;
  archive.add("envvars/HKCU_X/envvar.reg", regSetting("Environment", "X", "value"))
      .add("envvars/HKCU_Bad/envvar.reg", "garbage");
  auto zip = archive.reader();
  LogCapture log;
  EXPECT_TRUE(restoreEnvVar(rc, zip, "HKCU:X", "envvars/HKCU_X"));
  EXPECT_EQ(userValue("Environment", "X"), "value");
  // The archive has no such entry, which counts as nothing to do and not as a failure; the log has
  // to stay empty up to here.
  EXPECT_TRUE(restoreEnvVar(rc, zip, "HKCU:Missing", "envvars/HKCU_Missing"));
  EXPECT_TRUE(log.lines().empty());
  auto failed = restoreEnvVar(rc, zip, "HKCU:Bad", "envvars/HKCU_Bad");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "its registry setting could not be imported: envvars/HKCU_Bad/envvar.reg: not a registry export (no "
            "header line)");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Failed to import env var .reg for HKCU:Bad: "
                                                  "envvars/HKCU_Bad/envvar.reg: not a registry export (no header "
                                                  "line)"});
}

// A list variable the target has already keeps its entries and order; the
// fingerprint's entries it lacks are added, in the target's type, and the
// merged value is told. A plain variable is replaced.
TEST_F(RestoreTest, ListVariablesAreMergedWithTheTargetsOwnValue) {
  auto expandable = [](const std::string& text) { return RawRegistryValue{kRegExpandSz, encodeUTF16LE(text)}; };
  // The archived value reads c:\new\bin\;C:\Old\bin once its backslashes are undone. Its first
  // entry is the one already here apart from case and a trailing backslash, so just C:\Old\bin is
  // added, at the end. The variable reference in the second entry must stay unexpanded.
  sim.registry->setValue(Hive::CurrentUser, "Environment", "Path", expandable("C:\\New\\bin;%USERPROFILE%\\tools"));
  sim.registry->setValue(Hive::LocalMachine, kMachineEnvironmentPath, "CLASSPATH",
                         RawRegistryValue{kRegSz, encodeUTF16LE("C:\\lib\\a.jar")});
  sim.registry->setValue(Hive::CurrentUser, "Environment", "EDITOR", expandable("code"));
  const std::string machineKey = std::string("HKEY_LOCAL_MACHINE\\") + kMachineEnvironmentPath;
  ArchiveBuilder archive;
  archive
      .add("envvars/HKCU_Path/envvar.reg", regSetting("Environment", "Path", "c:\\\\new\\\\bin\\\\;C:\\\\Old\\\\bin"))
      .add("envvars/CLASSPATH/envvar.reg", std::string(kRegHeader) + "[" + machineKey +
                                               "]\n\"CLASSPATH\"=\"C:\\\\lib\\\\a.jar;C:\\\\lib\\\\b.jar\"\n\n")
      .add("envvars/HKCU_EDITOR/envvar.reg", regSetting("Environment", "EDITOR", "vim"));
  auto zip = archive.reader();
  NoteRecorder observer;
  RestoreContext observed = rc;
  observed.observer = &observer;
  LogCapture log;

  EXPECT_TRUE(restoreEnvVar(observed, zip, "HKCU:Path", "envvars/HKCU_Path"));
  EXPECT_EQ(userValue("Environment", "Path"), "C:\\New\\bin;%USERPROFILE%\\tools;C:\\Old\\bin");
  // The text check does not show the type. The import brings a plain string, and storing the
  // merged value as one would stop %USERPROFILE% from being expanded.
  for (const auto& [name, value] : sim.registry->find(Hive::CurrentUser, "Environment")->values)
    if (name == "Path") {
      EXPECT_EQ(value.type, kRegExpandSz);
    }
  EXPECT_TRUE(restoreEnvVar(observed, zip, "CLASSPATH", "envvars/CLASSPATH"));
  EXPECT_EQ(valueIn(*sim.registry, Hive::LocalMachine, kMachineEnvironmentPath, "CLASSPATH"),
            "C:\\lib\\a.jar;C:\\lib\\b.jar");
  EXPECT_TRUE(restoreEnvVar(observed, zip, "HKCU:EDITOR", "envvars/HKCU_EDITOR"));
  EXPECT_EQ(userValue("Environment", "EDITOR"), "vim");
  // Two notes for three variables: EDITOR is no list, so its value was replaced without a note.
  EXPECT_EQ(observer.notes, (std::vector<std::string>{
                                "merged with this machine's value: C:\\New\\bin;%USERPROFILE%\\tools;C:\\Old\\bin",
                                "merged with this machine's value: C:\\lib\\a.jar;C:\\lib\\b.jar"}));
}

// Values that describe the machine a fingerprint was made on never replace
// this machine's own, even when someone ticked them.
TEST_F(RestoreTest, MachineSpecificVariablesKeepThisMachinesValue) {
  sim.registry->setValue(Hive::LocalMachine, kMachineEnvironmentPath, "NUMBER_OF_PROCESSORS",
                         RawRegistryValue{kRegSz, encodeUTF16LE("2")});
  const std::string machineKey = std::string("HKEY_LOCAL_MACHINE\\") + kMachineEnvironmentPath;
  // Takes the value as it will stand in the file, so backslashes are doubled by the caller, as in
  // JAVA_HOME below.
  auto setting = [&](const std::string& name, const std::string& value) {
    return std::string(kRegHeader) + "[" + machineKey + "]\n\"" + name + "\"=\"" + value + "\"\n\n";
  };
  ArchiveBuilder archive;
  archive.add("envvars/NUMBER_OF_PROCESSORS/envvar.reg", setting("NUMBER_OF_PROCESSORS", "16"))
      .add("envvars/PROCESSOR_ARCHITECTURE/envvar.reg", setting("PROCESSOR_ARCHITECTURE", "ARM64"))
      .add("envvars/JAVA_HOME/envvar.reg", setting("JAVA_HOME", "C:\\\\jdk"));
  auto zip = archive.reader();
  NoteRecorder observer;
  RestoreContext observed = rc;
  observed.observer = &observer;
  LogCapture log;

  EXPECT_TRUE(restoreEnvVar(observed, zip, "NUMBER_OF_PROCESSORS", "envvars/NUMBER_OF_PROCESSORS"));
  // This variable is not set on the simulated machine, and it still must not be created: the rule
  // goes by the variable's name, not by whether there is a value to protect.
  EXPECT_TRUE(restoreEnvVar(observed, zip, "PROCESSOR_ARCHITECTURE", "envvars/PROCESSOR_ARCHITECTURE"));
  EXPECT_TRUE(restoreEnvVar(observed, zip, "JAVA_HOME", "envvars/JAVA_HOME"));
  EXPECT_EQ(valueIn(*sim.registry, Hive::LocalMachine, kMachineEnvironmentPath, "NUMBER_OF_PROCESSORS"), "2");
  EXPECT_EQ(valueIn(*sim.registry, Hive::LocalMachine, kMachineEnvironmentPath, "PROCESSOR_ARCHITECTURE"), "(missing)");
  EXPECT_EQ(valueIn(*sim.registry, Hive::LocalMachine, kMachineEnvironmentPath, "JAVA_HOME"), "C:\\jdk");
  const std::string kept =
      "kept: kept this machine's own value: the fingerprint's describes the machine it was made on";
  // Keeping the machine's value is told but counts as success. JAVA_HOME gets no note, as it is an
  // ordinary variable and was imported.
  EXPECT_EQ(observer.notes, (std::vector<std::string>{kept, kept}));
}

// ---- the listing's facts

// What the listing tells of each kind, and its warnings only where this
// machine has the thing already.
TEST_F(RestoreTest, TheListingTellsWhatEachItemWritesAndWhatIsHereAlready) {
  fs::create_directories(dir / "Contoso");
  testing::writeFile(dir / "Contoso" / "notes.exe", "old");
  testing::writeFile(dir / "data" / "report.txt", "edited here");
  // A service with default settings is enough here, because the warning depends on its name being
  // known to the service manager.
  sim.services->addService("NoteSvc", {});
  sim.registry->setValue(Hive::CurrentUser, "Environment", "Path",
                         RawRegistryValue{kRegExpandSz, encodeUTF16LE("C:\\New")});
  sim.registry->setValue(Hive::CurrentUser, "Environment", "EDITOR", RawRegistryValue{kRegSz, encodeUTF16LE("vim")});
  ServiceInfo service;
  service.BinaryPath = std::string("\"") + at("Svc/svc.exe") + "\" -run";
  service.DisplayName = "Note service";
  ArchiveBuilder archive;
  archive.add("apps/Contoso/metadata.json", appMetadata("Contoso", at("Contoso"), "", ""))
      .add("apps/Contoso/app_x64.reg", regSetting("Software\\Contoso", "Theme", "Dark"))
      .add("apps/Contoso/files/notes.exe", "MZ new")
      .add("apps/Contoso/files/help.txt", "help")
      .add("services/NoteSvc/metadata.json", toJsonIndented(toJson(service)))
      .add("services/Other/metadata.json", "{}")
      .add("envvars/HKCU_Path/envvar.reg", regSetting("Environment", "Path", "C:\\\\Old"))
      .add("envvars/HKCU_EDITOR/envvar.reg", regSetting("Environment", "EDITOR", "vim"))
      .add("envvars/HKCU_PAGER/envvar.reg", regSetting("Environment", "PAGER", "less"))
      .add("filesRoot/report.txt/report.txt", "from the old machine")
      .add("filesRoot/new.txt/new.txt", "new");
  auto zip = archive.reader();
  // The manifest lists what the archive offers, as a name and a folder for each item; the facts
  // are then looked up by kind and name. For files the name is the place they go back to, so the
  // relative one gives no place to write to.
  BackupManifest manifest;
  manifest.Apps = {{"Contoso", "apps/Contoso"}};
  manifest.Services = {{"NoteSvc", "services/NoteSvc"}, {"Other", "services/Other"}};
  manifest.EnvVars = {
      {"HKCU:Path", "envvars/HKCU_Path"}, {"HKCU:EDITOR", "envvars/HKCU_EDITOR"}, {"HKCU:PAGER", "envvars/HKCU_PAGER"}};
  manifest.Files = {{at("data/report.txt"), "filesRoot/report.txt"},
                    {at("data/new.txt"), "filesRoot/new.txt"},
                    {"relative.txt", "filesRoot/new.txt"}};
  auto facts = describeItems(*sim.machine, manifest, zip);
  using Lines = std::vector<std::string>;
  // Looking up a pair that is not in the map adds an empty entry, so the kind and the name must be
  // spelled exactly as in the manifest.
  auto writes = [&](const char* field, const std::string& name) { return facts[{field, name}].Writes; };
  auto warnings = [&](const char* field, const std::string& name) { return facts[{field, name}].Warnings; };

  // The size is that of the archived files: "MZ new" has 6 bytes and "help" 4. The file that is
  // here already does not count towards it.
  EXPECT_EQ(writes("app", "Contoso"), (Lines{std::string("Folder ") + at("Contoso") + " (2 files, 10 bytes)",
                                             "Registry key HKEY_CURRENT_USER\\Software\\Contoso"}));
  EXPECT_EQ(warnings("app", "Contoso"), Lines{"1 file of 2 exists here already"});
  EXPECT_EQ(writes("svc", "NoteSvc"), (Lines{"Service NoteSvc (Note service)", "Program " + service.BinaryPath}));
  EXPECT_EQ(warnings("svc", "NoteSvc"),
            Lines{"A service named NoteSvc exists here: its program, start type and display name will be replaced"});
  EXPECT_EQ(warnings("svc", "Other"), Lines{});
  EXPECT_EQ(writes("env", "HKCU:Path"), Lines{"User variable Path = C:\\Old"});
  // The merged value is worked out without writing it, so the user sees the result before
  // choosing. EDITOR has the same value on both sides and PAGER is not set here, so neither gives
  // a warning.
  EXPECT_EQ(warnings("env", "HKCU:Path"),
            Lines{"This machine has its own value (C:\\New): it is kept and the entries it lacks are added: "
                  "C:\\New;C:\\Old"});
  EXPECT_EQ(warnings("env", "HKCU:EDITOR"), Lines{});
  EXPECT_EQ(warnings("env", "HKCU:PAGER"), Lines{});
  EXPECT_EQ(writes("file", at("data/report.txt")),
            Lines{std::string("Writes to ") + at("data/report.txt") + " (1 file, 20 bytes)"});
  EXPECT_EQ(warnings("file", at("data/report.txt")), Lines{"This file exists here already"});
  EXPECT_EQ(warnings("file", at("data/new.txt")), Lines{});
  ASSERT_EQ(warnings("file", "relative.txt").size(), 1u);
  EXPECT_TRUE(warnings("file", "relative.txt")[0].starts_with("It will not be restored: "));
}

// ---- the user's own folders

// Each user folder goes into this user's folder of the same name, wherever it
// lies, merged with what is there under the run's choice; a name that is no
// user folder writes nothing.
TEST_F(RestoreTest, UserFoldersGoToThisUsersFoldersOfTheSameName) {
  // Documents lies in a folder with another name, so the files can arrive there just by asking the
  // system for the folder. Joining the name to the profile folder would miss it.
  sim.environment->knownFolders = {{"Documents", at("bob/My Docs")}, {"Desktop", at("bob/Desktop")}};
  writeFile(dir / "bob/My Docs/report.txt", "edited here");
  ArchiveBuilder archive;
  archive
      .add("userFolders/Documents/metadata.json",
           "{\"name\": \"Documents\", \"path\": \"C:\\\\Users\\\\ann\\\\Documents\"}")
      .addFile("userFolders/Documents/files/report.txt", "from ann", 1700000000)
      .addFile("userFolders/Documents/files/sub/a.txt", "aaa", 1700000100)
      .addFile("userFolders/Desktop/files/note.txt", "note", 1700000200)
      .add("userFolders/Startup/files/run.bat", "evil");
  auto zip = archive.reader();
  BackupManifest manifest;
  manifest.UserFolders = {
      {"Documents", "userFolders/Documents"}, {"Desktop", "userFolders/Desktop"}, {"Startup", "userFolders/Startup"}};
  auto facts = describeItems(*sim.machine, manifest, zip);
  using Lines = std::vector<std::string>;
  const ItemFacts& documents = facts[std::make_pair(std::string("known"), std::string("Documents"))];
  // The size is 8 bytes for "from ann" and 3 for "aaa". The file edited here is included, since
  // the listing describes the archive and the choice to skip is made later.
  EXPECT_EQ(documents.Writes,
            Lines{"Writes to this user's Documents folder, " + at("bob/My Docs") + " (2 files, 11 bytes)"});
  EXPECT_EQ(documents.Warnings, Lines{"1 file of 2 exists here already"});
  EXPECT_EQ(facts[std::make_pair(std::string("known"), std::string("Startup"))].Warnings,
            Lines{"It will not be restored: \"Startup\" is not one of the user's own folders"});

  rc.existingFiles = ExistingFiles::Skip;
  // The selection names items by kind and name. Startup is planned like the others although it
  // can't be restored; the refusal comes while it runs, so the user gets a result for it.
  const RestorePlan plan =
      planRestore(manifest, zip, {{"known", "Documents"}, {"known", "Desktop"}, {"known", "Startup"}});
  ASSERT_EQ(plan.items.size(), 3u);
  const auto results = runRestore(rc, zip, plan);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].kind, "User folder");
  EXPECT_EQ(results[0].outcome, ItemOutcome::Restored);
  // Of the two archived files just sub/a.txt was written. report.txt was kept and is named in a
  // note, and the item still counts as restored.
  EXPECT_EQ(results[0].files, 1u);
  ASSERT_EQ(results[0].notes.size(), 1u);
  EXPECT_NE(results[0].notes[0].find("report.txt"), std::string::npos) << results[0].notes[0];
  EXPECT_EQ(results[1].outcome, ItemOutcome::Restored);
  // A refused item does not end the run or change the results before it. The checks at the end
  // make sure that its file was not written below the profile or beside it.
  EXPECT_EQ(results[2].outcome, ItemOutcome::Failed);
  EXPECT_EQ(results[2].problems, Lines{"\"Startup\" is not one of the user's own folders"});

  EXPECT_EQ(readFile(dir / "bob/My Docs/report.txt"), "edited here");
  EXPECT_EQ(readFile(dir / "bob/My Docs/sub/a.txt"), "aaa");
  EXPECT_EQ(sim.machine->files->status(dir / "bob/My Docs/sub/a.txt")->modTime, 1700000100);
  EXPECT_EQ(readFile(dir / "bob/Desktop/note.txt"), "note");
  EXPECT_FALSE(fs::exists(dir / "bob/Startup"));
  EXPECT_FALSE(fs::exists(dir / "Startup"));
}

// A user folder this user does not have is not guessed at.
TEST_F(RestoreTest, AUserFolderThisUserLacksIsNotRestored) {
  // Music is a valid name here but has no folder for this user, which gives a different error than
  // a name that is no user folder at all. The files are not put beside Documents as a fallback.
  sim.environment->knownFolders = {{"Documents", at("bob/Documents")}};
  ArchiveBuilder archive;
  archive.add("userFolders/Music/files/song.mp3", "la");
  auto zip = archive.reader();
  auto s = restoreUserFolder(rc, zip, "Music", "userFolders/Music");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "this user has no Music folder");
}

}  // namespace
}  // namespace pvx
