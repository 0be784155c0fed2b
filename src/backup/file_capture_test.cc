#include "backup/file_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "analysis/inventories.h"
#include "backup/test_support.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/sim/sim_tools.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

class PotentialPathTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.variables = {{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"},
                      {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"},
                      {"USERPROFILE", "C:\\Users\\u"},
                      {"ProgramFiles", "C:\\Program Files"}};
    folders_ = folderTokensOf(env_);
  }
  SimEnvironment env_;
  FolderTokens folders_;
};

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
  for (const auto& [text, want] : cases) EXPECT_EQ(parsePotentialPath(text, folders_), want) << text;
}

TEST(LooksLikeFilePathTest, OnlyExistingFilesCount) {
  TempDir dir;
  dir.write("App/app.dll", "x");
  SimEnvironment env;
  env.variables = {{"APPDATA", dir.text("Roaming")}};
  const FolderTokens folders = folderTokensOf(env);
  // A token's folder joined with the rest of the text, as the system would.
  auto expanded = pathFromUtf8(*parsePotentialPath("%AppData%\\App\\settings.ini", folders));
  fs::create_directories(expanded.parent_path());
  std::ofstream(expanded) << "[settings]";

  EXPECT_TRUE(looksLikeFilePath(dir.text("App/app.dll"), folders));
  EXPECT_TRUE(looksLikeFilePath("%AppData%\\App\\settings.ini", folders));
  EXPECT_FALSE(looksLikeFilePath(dir.text("App"), folders));
  EXPECT_FALSE(looksLikeFilePath(dir.text("App/missing.dll"), folders));
  EXPECT_FALSE(looksLikeFilePath("%AppData%", folders));
  EXPECT_FALSE(looksLikeFilePath("app.dll", folders));
}

TEST(CopyOneFileToZipTest, StoresAFileByItsOwnNameWithItsTime) {
  TempDir dir;
  auto file = dir.write("data/report.txt", "Quarterly report\n");
  const auto when = std::chrono::sys_seconds(std::chrono::seconds(1715000000));
  fs::last_write_time(file, fs::file_time_type::clock::from_sys(when));
  dir.mkdir("data/folder");

  auto entries = readArchive(packArchive([&](ParallelZipWriter& zw) {
    copyOneFileToZip(zw, file, "filesRoot/report.txt");
    copyOneFileToZip(zw, dir / "data/folder", "x");
    copyOneFileToZip(zw, dir / "data/missing.txt", "x");
  }));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "filesRoot/report.txt/report.txt");
  EXPECT_EQ(entries[0].data, "Quarterly report\n");
  EXPECT_EQ(entries[0].modTime, 1715000000);
}

TEST(CopyOneFileToZipTest, AFileThatCannotBeOpenedAddsNoEntry) {
  TempDir dir;
  auto file = dir.write("locked.txt", "secret");
  fs::permissions(file, fs::perms::none);
  if (std::ifstream(file).is_open()) GTEST_SKIP() << "this user can read any file";
  auto entries = readArchive(packArchive([&](ParallelZipWriter& zw) { copyOneFileToZip(zw, file, "x"); }));
  EXPECT_TRUE(entries.empty());
  fs::permissions(file, fs::perms::owner_all);
}

// What exists but cannot be used is counted and logged with its path, never
// left out without a word; what does not exist is nobody's problem.
TEST(CopyFolderRecursiveTest, ReportsPathsThatCannotBeUsed) {
  TempDir dir;
  dir.write("X/a.txt", "a");
  // Too long for a file name on POSIX systems, too long and relative for Windows.
  const fs::path tooLong = std::string(300, 'n');
  ThreadLogCapture log;
  size_t problems[4] = {};
  auto entries = readArchive(packArchive([&](ParallelZipWriter& zw) {
    problems[0] = copyOneFileToZip(zw, tooLong, "x");
    problems[1] = copyFolderRecursive(zw, tooLong, "y");
    problems[2] = copyOneFileToZip(zw, dir / "missing.txt", "z");
    problems[3] = copyFolderRecursive(zw, dir / "X", "d");
  }));
  EXPECT_EQ(entryNames(entries), (std::vector<std::string>{"d/a.txt"}));
  EXPECT_EQ(std::vector<size_t>(problems, problems + 4), (std::vector<size_t>{1, 1, 0, 0}));
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_NE(log.lines()[0].find("Could not pack " + utf8FromPath(tooLong) + ": "), std::string::npos)
      << log.lines()[0];
}

TEST(CopyFolderRecursiveTest, WalksDepthFirstInNameOrderWithSlashes) {
  TempDir dir;
  dir.write("X/b.txt", "b");
  dir.write("X/a.txt", "a");
  dir.write("X/sub/c.txt", "c");
  dir.write("X/sub/deeper/d.txt", "d");
  dir.write("X/z.txt", "z");
  dir.write("X/\xc3\xa9t\xc3\xa9.txt", "summer");
  dir.mkdir("X/empty");

  auto entries = readArchive(packArchive([&](ParallelZipWriter& zw) {
    copyFolderRecursive(zw, dir / "X", "apps/X/files");
    copyFolderRecursive(zw, dir / "X/a.txt", "not/a/folder");
    copyFolderRecursive(zw, dir / "missing", "nothing");
  }));
  EXPECT_EQ(entryNames(entries), (std::vector<std::string>{"apps/X/files/a.txt", "apps/X/files/b.txt",
                                                          "apps/X/files/sub/c.txt", "apps/X/files/sub/deeper/d.txt",
                                                          "apps/X/files/z.txt", "apps/X/files/\xc3\xa9t\xc3\xa9.txt"}));
  EXPECT_EQ(entries[2].data, "c");
}

TEST(CopyFolderRecursiveTest, DoesNotFollowLinksToFolders) {
  TempDir dir;
  dir.write("X/a.txt", "a");
  dir.write("Elsewhere/secret.txt", "s");
  dir.write("Elsewhere/target.txt", "t");
  std::error_code ec;
  fs::create_directory_symlink(dir / "X", dir / "X/loop", ec);
  if (!ec) fs::create_directory_symlink(dir / "Elsewhere", dir / "X/other", ec);
  if (!ec) fs::create_symlink(dir / "Elsewhere/target.txt", dir / "X/link.txt", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();

  auto entries = readArchive(packArchive([&](ParallelZipWriter& zw) { copyFolderRecursive(zw, dir / "X", "d"); }));
  // A link to a file is stored with what it leads to.
  EXPECT_EQ(entryNames(entries), (std::vector<std::string>{"d/a.txt", "d/link.txt"}));
  EXPECT_EQ(entries[1].data, "t");
}

TEST(CopyRegReferencedFilesTest, CopiesFilesThatStringValuesName) {
  TempDir dir;
  dir.write("App/app.dll", "dll");
  dir.write("Other/app.dll", "other dll");
  dir.write("App/data.bin", "bin");
  SimEnvironment env;
  env.variables = {{"ProgramFiles", utf8FromPath(dir.path())}};
  const FolderTokens folders = folderTokensOf(env);
  // Where the system joins the token's folder and the rest of the text.
  std::ofstream(pathFromUtf8(*parsePotentialPath("%ProgramFiles%\\App\\data.bin", folders)), std::ios::binary) << "bin";
  auto str = [](uint32_t type, const std::string& text) { return RegistryValueEntry{type, stringToUTF16Hex(text)}; };
  ValueMap values = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A|Main", str(1, dir.text("App/app.dll"))},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A|Quoted", str(1, quoted(dir.text("App/app.dll")))},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A|Binary", str(3, dir.text("App/data.bin"))},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A|Expand", str(2, "%ProgramFiles%\\App\\data.bin")},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A|Number", RegistryValueEntry{4, "01000000"}},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A|Same name", str(1, dir.text("Other/app.dll"))},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A|Missing", str(1, dir.text("App/none.dll"))},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A|Folder", str(1, dir.text("App"))},
  };
  auto entries = readArchive(
      packArchive([&](ParallelZipWriter& zw) { copyRegReferencedFiles(zw, "apps/A/files", values, folders); }));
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
  TempDir dir;
  dir.write("All/Foo_ Bar/Foo.lnk", "all users");
  dir.write("All/Foo_ Bar/Tools/Uninstall.lnk", "uninstall");
  dir.write("User/Foo_ Bar/Foo.lnk", "user");
  dir.write("User/Foo.lnk", "not in a folder of the name");
  dir.write("User/Other/Foo.lnk", "another name");
  StartMenuFolders menus{dir / "All", dir / "User"};

  auto entries = readArchive(
      packArchive([&](ParallelZipWriter& zw) { backupAppShortcuts(zw, menus, "Foo: Bar", "apps/Foo_ Bar"); }));
  // Both menus restore into one folder, where a name holds one shortcut: the
  // first found is packed, once.
  ASSERT_EQ(entryNames(entries),
            (std::vector<std::string>{"apps/Foo_ Bar/startMenu/Foo.lnk", "apps/Foo_ Bar/startMenu/Tools/Uninstall.lnk"}));
  EXPECT_EQ(entries[0].data, "all users");
}

TEST(BackupAppShortcutsTest, TheUserMenuLiesBelowAppData) {
  SimEnvironment env;
  EXPECT_TRUE(startMenuFolders(env).userMenu.empty());
  env.variables = {{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"}};
  StartMenuFolders menus = startMenuFolders(env);
  EXPECT_EQ(menus.userMenu,
            pathFromUtf8("C:\\Users\\u\\AppData\\Roaming") / "Microsoft" / "Windows" / "Start Menu" / "Programs");
  EXPECT_EQ(menus.systemMenu, pathFromUtf8("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"));
}

}  // namespace
}  // namespace pvx
