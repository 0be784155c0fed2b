/*
 * Checks how files reach the archive and how registry texts become paths. The packing tests lay
 * out a file system, run the copy functions inside packArchive, and compare what readArchive gets
 * back with the expected entry names and contents. Failures are judged by three things together:
 * the entries, the returned problem counts and the captured log lines. Most tests use
 * SimFileSystem, which can fail a chosen operation and records its calls; the two that depend on
 * the host's own path rules work on disk in a temporary folder.
 */
#include "backup/file_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "analysis/inventories.h"
#include "backup/test_support.h"
#include "base/test_log_capture.h"
#include "base/test_temp_dir.h"
#include "base/text.h"
#include "platform/file_system.h"
#include "platform/sim/sim_file_system.h"
#include "platform/sim/sim_tools.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

// Gives the path test a fixed set of folder variables, so its expected results do not depend on
// the host's environment.
class PotentialPathTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.variables = {{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"},
                      {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"},
                      {"USERPROFILE", "C:\\Users\\u"},
                      {"ProgramFiles", "C:\\Program Files"}};
    // The tokens are built from env_, so the variables have to be filled in before this call.
    folders_ = folderTokensOf(env_);
  }
  SimEnvironment env_;
  FolderTokens folders_;
};

// A token counts only when the text ends after it or a backslash follows: "%LocalAppData%/x"
// leaves "/x", so the token is passed over, and the text then fails the drive letter test because
// it starts with "%". "C:" is too short for that test, which needs more than two characters, and
// "C:x" has no slash in third place. None of the cases needs a file to exist.
TEST_F(PotentialPathTest, ExpandsLeadingTokensAndTakesDriveLetterPaths) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"%AppData%\\App\\settings.ini", "C:\\Users\\u\\AppData\\Roaming\\App\\settings.ini"},
      {"%APPDATA%\\x", "C:\\Users\\u\\AppData\\Roaming\\x"},
      {"%localappdata%", "C:\\Users\\u\\AppData\\Local"},
      {"%LocalAppData%", "C:\\Users\\u\\AppData\\Local"},
      {"%LocalAppData%/x", std::nullopt},
      {"%UserProfile%\\Documents", "C:\\Users\\u\\Documents"},
      {"%ProgramFiles%\\App\\a.dll", "C:\\Program Files\\App\\a.dll"},
      // The variable is unset: its token is no folder.
      {"%ProgramFiles(x86)%\\App", std::nullopt},
      {"%SystemRoot%\\System32", std::nullopt},
      {"C:\\App\\app.dll", "C:\\App\\app.dll"},
      {"C:/data/x.txt", "C:/data/x.txt"},
      {"d:\\x", "d:\\x"},
      {"C:", std::nullopt},
      {"C:x", std::nullopt},
      {"1:\\x", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"relative\\x.txt", std::nullopt},
      {"\"C:\\App\\app.dll\"", std::nullopt},
      {"", std::nullopt},
  };
  // The text is printed on failure because the cases share this one line and could not be told
  // apart otherwise.
  for (const auto& [text, want] : cases) EXPECT_EQ(parsePotentialPath(text, folders_), want) << text;
}

TEST(LooksLikeFilePathTest, OnlyExistingFilesCount) {
  // On disk: the path rules take what each system takes as an absolute path.
  TempDir dir;
  dir.write("App/app.dll", "x");
  auto disk = makeDiskFileSystem();
  SimEnvironment env;
  env.variables = {{"APPDATA", dir.text("Roaming")}};
  const FolderTokens folders = folderTokensOf(env);
  // A token's folder joined with the rest of the text, as the system would.
  auto expanded = pathFromUtf8(*parsePotentialPath("%AppData%\\App\\settings.ini", folders));
  // Where a backslash does not separate path elements, "Roaming\App\settings.ini" is a single file
  // name and its parent is the temporary folder itself; on Windows this makes the folders Roaming
  // and App.
  ASSERT_TRUE(disk->createFolders(expanded.parent_path()));
  dir.write(utf8FromPath(expanded.lexically_relative(dir.path())), "[settings]");

  EXPECT_TRUE(looksLikeFilePath(*disk, dir.text("App/app.dll"), folders));
  EXPECT_TRUE(looksLikeFilePath(*disk, "%AppData%\\App\\settings.ini", folders));
  EXPECT_FALSE(looksLikeFilePath(*disk, dir.text("App"), folders));
  EXPECT_FALSE(looksLikeFilePath(*disk, dir.text("App/missing.dll"), folders));
  // False on either kind of system: the token expands to Roaming, which is a folder on Windows and
  // does not exist where the backslashes became part of the file name.
  EXPECT_FALSE(looksLikeFilePath(*disk, "%AppData%", folders));
  // A relative text is refused by parsePotentialPath, so the disk is not asked about it.
  EXPECT_FALSE(looksLikeFilePath(*disk, "app.dll", folders));
}

TEST(FileEntryHeaderTest, TakesTimeSizeAndReadOnlyFromTheStatus) {
  FileStatus status;
  status.kind = FileKind::File;
  status.size = 5;
  status.modTime = 1600000000;
  // The name is taken over as given; the folder part has to be in it already.
  ZipEntryHeader h = fileEntryHeader("x/f.txt", status);
  EXPECT_EQ(h.name, "x/f.txt");
  EXPECT_TRUE(h.fromFile);
  EXPECT_EQ(h.modTime, 1600000000);
  EXPECT_FALSE(h.readOnly);
  EXPECT_EQ(h.sizeHint, 5u);
  status.readOnly = true;
  EXPECT_TRUE(fileEntryHeader("x/f.txt", status).readOnly);
}

TEST(CopyOneFileToZipTest, StoresAFileByItsOwnNameWithItsTime) {
  SimFileSystem files;
  files.addFile("/d/data/report.txt", "Quarterly report\n", 1715000000);
  files.addFolder("/d/data/folder");
  files.addOther("/d/data/pipe");

  auto entries = readArchive(packArchive([&](ParallelZipWriter& zw) {
    // The destination is a folder even when it looks like a file name: "filesRoot/report.txt" +
    // "/" + "report.txt" gives the doubled name expected below.
    copyOneFileToZip(files, zw, "/d/data/report.txt", "filesRoot/report.txt");
    // The folder and the pipe pass the status call and stop at the check for a regular file; the
    // missing path stops at the status call. None of the three is an error.
    copyOneFileToZip(files, zw, "/d/data/folder", "x");
    copyOneFileToZip(files, zw, "/d/data/missing.txt", "x");
    copyOneFileToZip(files, zw, "/d/data/pipe", "x");
  }));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "filesRoot/report.txt/report.txt");
  EXPECT_EQ(entries[0].data, "Quarterly report\n");
  EXPECT_EQ(entries[0].modTime, 1715000000);
  // Reading a pipe would wait for ever: it is never opened.
  for (const auto& call : files.calls()) EXPECT_NE(call, "open /d/data/pipe");
}

// Small files are read on a compressing thread, large ones on the walking one:
// either way a file that cannot be opened or read leaves no entry, neither a
// full nor an empty one, and is counted and logged.
TEST(CopyOneFileToZipTest, AFileThatCannotBeOpenedOrReadAddsNoEntry) {
  SimFileSystem files;
  files.addFile("/d/locked.txt", "secret");
  // Only "open" fails, so the status call still succeeds and the copy gets as far as opening the
  // file.
  files.failOn("/d/locked.txt", makeError("Access is denied."), "open");
  // Exactly kChunkSize bytes is the smallest size that takes the direct path, since addFileEntry
  // hands over only files below it to a compressing thread.
  files.addFile("/d/large-locked.bin", std::string(ParallelZipWriter::kChunkSize, 'x'));
  files.failOn("/d/large-locked.bin", makeError("Access is denied."), "open");
  files.addFile("/d/unreadable.txt", "lost");
  // Here opening works and the read fails, which reaches the second way out of readSmallFile.
  files.failReadsOf("/d/unreadable.txt", makeError("The disk is gone."));
  files.addFile("/d/fine.txt", "fine");

  LogCapture log;
  // The backup report keeps what the packing thread logged, including what
  // the compressing threads logged for it.
  ThreadLogCapture report;
  size_t problems[4] = {};
  auto entries = readArchive(packArchive([&](ParallelZipWriter& zw) {
    problems[0] = copyOneFileToZip(files, zw, "/d/locked.txt", "x");
    problems[1] = copyOneFileToZip(files, zw, "/d/large-locked.bin", "x");
    problems[2] = copyOneFileToZip(files, zw, "/d/unreadable.txt", "x");
    problems[3] = copyOneFileToZip(files, zw, "/d/fine.txt", "x");
  }));
  EXPECT_EQ(entryNames(entries), (std::vector<std::string>{"x/fine.txt"}));
  // A small file's problems are counted where it is read, not by the caller.
  EXPECT_EQ(std::vector<size_t>(problems, problems + 4), (std::vector<size_t>{0, 1, 0, 0}));
  const auto logged = log.lines();
  // Compared as sets because lines logged by compressing threads can arrive in any order relative
  // to the others.
  const std::set<std::string> lines(logged.begin(), logged.end());
  EXPECT_EQ(lines, (std::set<std::string>{"Could not pack /d/locked.txt: Access is denied.",
                                          "Could not pack /d/large-locked.bin: Access is denied.",
                                          "Could not pack /d/unreadable.txt: The disk is gone."}));
  std::set<std::string> reported;
  // Cuts off whatever the capture puts before the message. A line without "Could not" would make
  // substr throw, so an unexpected message fails the test too.
  for (const auto& line : report.lines()) reported.insert(line.substr(line.find("Could not")));
  EXPECT_EQ(reported, lines);
}

TEST(CopyOneFileToZipTest, ALargeFileThatFailsWhileReadKeepsWhatWasRead) {
  SimFileSystem files;
  // Above the chunk size, the file is read through addFile, which reports a read error after the
  // entry has been started; a small file in the same state would leave no entry.
  files.addFile("/d/large.bin", std::string(ParallelZipWriter::kChunkSize + 10, 'x'));
  files.failReadsOf("/d/large.bin", makeError("The disk is gone."));
  LogCapture log;
  size_t problems = 0;
  auto entries = readArchive(
      packArchive([&](ParallelZipWriter& zw) { problems = copyOneFileToZip(files, zw, "/d/large.bin", "x"); }));
  EXPECT_EQ(entryNames(entries), (std::vector<std::string>{"x/large.bin"}));
  EXPECT_EQ(problems, 1u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "Failed to read /d/large.bin, keeping what was read: The disk is gone.");
}

// What exists but cannot be used is counted and logged with its path, never
// left out without a word; what does not exist is nobody's problem.
TEST(CopyFolderRecursiveTest, ReportsPathsThatCannotBeUsed) {
  SimFileSystem files;
  files.addFile("/d/X/a.txt", "a");
  files.addFolder("/d/X/Locked");
  files.addFile("/d/X/Locked/hidden.txt", "h");
  const fs::path tooLong = std::string(300, 'n');
  // With no operation named, the failure is meant to hit the status call, the first thing both
  // copy functions do with their source path.
  files.failOn(tooLong, makeError("File name too long"));
  // Listing fails but the folder still shows up in its parent's listing, so the error arises
  // inside the nested walk and its count has to travel back up.
  files.failOn("/d/X/Locked", makeError("Access is denied."), "list");
  LogCapture log;
  size_t problems[4] = {};
  auto entries = readArchive(packArchive([&](ParallelZipWriter& zw) {
    problems[0] = copyOneFileToZip(files, zw, tooLong, "x");
    problems[1] = copyFolderRecursive(files, zw, tooLong, "y");
    problems[2] = copyOneFileToZip(files, zw, "/d/missing.txt", "z");
    problems[3] = copyFolderRecursive(files, zw, "/d/X", "d");
  }));
  // "Locked" sorts before "a.txt" in byte order, so this entry shows that the walk went on after
  // the failed folder.
  EXPECT_EQ(entryNames(entries), (std::vector<std::string>{"d/a.txt"}));
  // The missing file gives 0 while the path that is too long gives 1 in both functions: only a
  // "not found" error is silent.
  EXPECT_EQ(std::vector<size_t>(problems, problems + 4), (std::vector<size_t>{1, 1, 0, 1}));
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_NE(log.lines()[0].find("Could not pack " + utf8FromPath(tooLong) + ": "), std::string::npos) << log.lines()[0];
  // The path is joined with the same operator the walk uses, so the separator matches on each
  // host.
  EXPECT_EQ(log.lines()[2], "Could not pack " + utf8FromPath(fs::path("/d/X") / "Locked") + ": Access is denied.");
}

TEST(CopyFolderRecursiveTest, WalksDepthFirstInNameOrderWithSlashes) {
  SimFileSystem files;
  files.addFile("/d/X/b.txt", "b");
  files.addFile("/d/X/a.txt", "a");
  files.addFile("/d/X/sub/c.txt", "c");
  files.addFile("/d/X/sub/deeper/d.txt", "d");
  files.addFile("/d/X/z.txt", "z");
  // The first byte of this name, 0xC3, is greater than "z" (0x7A), so byte order puts it last,
  // where a dictionary order would not.
  files.addFile(pathFromUtf8("/d/X/\xc3\xa9t\xc3\xa9.txt"), "summer");
  files.addFolder("/d/X/empty");

  auto entries = readArchive(packArchive([&](ParallelZipWriter& zw) {
    copyFolderRecursive(files, zw, "/d/X", "apps/X/files");
    // A source that is a file is not packed as a folder of one: copyFolderRecursive returns 0
    // without listing it.
    copyFolderRecursive(files, zw, "/d/X/a.txt", "not/a/folder");
    copyFolderRecursive(files, zw, "/d/missing", "nothing");
  }));
  // The folder "sub" is finished, "deeper" included, before "z.txt" follows. "empty" leaves no
  // trace, as entries are added for files only.
  EXPECT_EQ(entryNames(entries),
            (std::vector<std::string>{"apps/X/files/a.txt", "apps/X/files/b.txt", "apps/X/files/sub/c.txt",
                                      "apps/X/files/sub/deeper/d.txt", "apps/X/files/z.txt",
                                      "apps/X/files/\xc3\xa9t\xc3\xa9.txt"}));
  EXPECT_EQ(entries[2].data, "c");
}

TEST(CopyFolderRecursiveTest, DoesNotFollowLinksToFolders) {
  SimFileSystem files;
  files.addFile("/d/X/a.txt", "a");
  files.addFile("/d/Elsewhere/secret.txt", "s");
  files.addFile("/d/Elsewhere/target.txt", "t");
  // Following this link would walk the same folder again without end.
  files.addLink("/d/X/loop", "/d/X");
  files.addLink("/d/X/other", "/d/Elsewhere");
  files.addLink("/d/X/link.txt", "/d/Elsewhere/target.txt");
  files.addLink("/d/X/nowhere.txt", "/d/none.txt");

  LogCapture log;
  size_t problems = 0;
  auto entries =
      readArchive(packArchive([&](ParallelZipWriter& zw) { problems = copyFolderRecursive(files, zw, "/d/X", "d"); }));
  // A link to a file is stored with what it leads to; one that leads nowhere
  // is nothing to copy and no problem.
  EXPECT_EQ(entryNames(entries), (std::vector<std::string>{"d/a.txt", "d/link.txt"}));
  EXPECT_EQ(entries[1].data, "t");
  EXPECT_EQ(problems, 0u);
  EXPECT_TRUE(log.lines().empty());
  // The folders behind the links were never listed.
  for (const auto& call : files.calls()) EXPECT_TRUE(call.rfind("list ", 0) != 0 || call == "list /d/X") << call;
}

TEST(CopyRegReferencedFilesTest, CopiesFilesThatStringValuesName) {
  // On disk: the path rules take what each system takes as an absolute path.
  TempDir dir;
  dir.write("App/app.dll", "dll");
  // Its content differs from App/app.dll so that the result shows which of the two was kept.
  dir.write("Other/app.dll", "other dll");
  dir.write("App/data.bin", "bin");
  auto disk = makeDiskFileSystem();
  FileSystem& files = *disk;
  const std::string root = utf8FromPath(dir.path());
  SimEnvironment env;
  env.variables = {{"ProgramFiles", root}};
  const FolderTokens folders = folderTokensOf(env);
  // Where the system joins the token's folder and the rest of the text.
  dir.write(
      utf8FromPath(
          pathFromUtf8(*parsePotentialPath("%ProgramFiles%\\App\\data.bin", folders)).lexically_relative(dir.path())),
      "bin");
  // Encodes the text the way copyRegReferencedFiles decodes it, as the hex form of UTF-16.
  auto str = [](uint32_t type, const std::string& text) { return RegistryValueEntry{type, stringToUTF16Hex(text)}; };
  // Types 3 and 4 are skipped before their data is decoded. The quoted text starts with a
  // quotation mark and is not taken as a path; the last two are taken as paths, but one names
  // nothing and the other a folder.
  ValueMap values = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A|Main", str(1, root + "/App/app.dll")},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A|Quoted", str(1, quoted(root + "/App/app.dll"))},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A|Binary", str(3, root + "/App/data.bin")},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A|Expand", str(2, "%ProgramFiles%\\App\\data.bin")},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A|Number", RegistryValueEntry{4, "01000000"}},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A|Same name", str(1, root + "/Other/app.dll")},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A|Missing", str(1, root + "/App/none.dll")},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A|Folder", str(1, root + "/App")},
  };
  auto entries = readArchive(
      packArchive([&](ParallelZipWriter& zw) { copyRegReferencedFiles(files, zw, "apps/A/files", values, folders); }));
  // A multiset leaves the order of the entries open but still counts duplicates, so an entry
  // packed twice would fail the test.
  std::multiset<std::pair<std::string, std::string>> got;
  for (const auto& e : entries) got.emplace(e.name, e.data);
  std::multiset<std::pair<std::string, std::string>> want = {
      // Another file of the same name would take the same entry: the first stays.
      {"apps/A/files/app.dll", "dll"},
      {"apps/A/files/" +
           utf8FromPath(pathFromUtf8(*parsePotentialPath("%ProgramFiles%\\App\\data.bin", folders)).filename()),
       "bin"}};
  EXPECT_EQ(got, want);
}

TEST(BackupAppShortcutsTest, CopiesBothStartMenuFoldersOfTheCleanedName) {
  // "Foo: Bar" has its colon replaced, so the folders searched are named "Foo_ Bar"; a shortcut
  // lying directly in the menu or in another folder is not picked up.
  SimFileSystem files;
  files.addFile("/d/All/Foo_ Bar/Foo.lnk", "all users");
  files.addFile("/d/All/Foo_ Bar/Tools/Uninstall.lnk", "uninstall");
  files.addFile("/d/User/Foo_ Bar/Foo.lnk", "user");
  files.addFile("/d/User/Foo.lnk", "not in a folder of the name");
  files.addFile("/d/User/Other/Foo.lnk", "another name");
  // The first member is the all users' menu. It is copied first, and hasEntry then turns away the
  // user's Foo.lnk because its entry name is taken.
  StartMenuFolders menus{"/d/All", "/d/User"};

  auto entries = readArchive(
      packArchive([&](ParallelZipWriter& zw) { backupAppShortcuts(files, zw, menus, "Foo: Bar", "apps/Foo_ Bar"); }));
  // Both menus restore into one folder, where a name holds one shortcut: the
  // first found is packed, once.
  ASSERT_EQ(entryNames(entries), (std::vector<std::string>{"apps/Foo_ Bar/startMenu/Foo.lnk",
                                                           "apps/Foo_ Bar/startMenu/Tools/Uninstall.lnk"}));
  EXPECT_EQ(entries[0].data, "all users");
}

TEST(BackupAppShortcutsTest, TheUserMenuLiesBelowAppData) {
  SimEnvironment env;
  // Without APPDATA the path stays empty, which backupAppShortcuts reads as "skip this menu";
  // joining the folder name to an empty path would search a relative folder.
  EXPECT_TRUE(startMenuFolders(env).userMenu.empty());
  env.variables = {{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"}};
  StartMenuFolders menus = startMenuFolders(env);
  EXPECT_EQ(menus.userMenu,
            pathFromUtf8("C:\\Users\\u\\AppData\\Roaming") / "Microsoft" / "Windows" / "Start Menu" / "Programs");
  // The all users' menu is a fixed path and does not change with the environment.
  EXPECT_EQ(menus.systemMenu, pathFromUtf8("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"));
}

}  // namespace
}  // namespace pvx
