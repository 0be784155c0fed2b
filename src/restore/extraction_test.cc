#include "restore/extraction.h"

#include <gtest/gtest.h>

#include <chrono>

#include "inventory/records.h"
#include "restore/restore_fixture.h"
#include "restore/target_rules.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::LogCapture;
using testing::readFile;
using testing::TempDir;

// All files below the folder, as "/"-separated relative paths with their content.
std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::u8string rel = fs::relative(e.path(), root).generic_u8string();
    std::string name(rel.begin(), rel.end());
    if (e.is_directory()) name += "/";
    out[name] = e.is_directory() ? "" : readFile(e.path());
  }
  return out;
}

int64_t secondsOf(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

TEST(JoinZipName, NormalisesTheItemFolder) {
  struct Case {
    const char* folder;
    const char* expected;
  } cases[] = {
      {"apps/Foo", "apps/Foo/metadata.json"},
      {"apps\\Foo", "apps/Foo/metadata.json"},
      {"apps//Foo/", "apps/Foo/metadata.json"},
      {"./apps/./Foo\\", "apps/Foo/metadata.json"},
      {"", "metadata.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinZipName(c.folder, "metadata.json"), c.expected) << c.folder;
}

TEST(ExtractionTarget, KeepsEveryRestBelowTheDestination) {
  fs::path dest = fs::path("dest");
  struct Case {
    const char* rest;
    const char* expected;  // nullptr: skipped
  } cases[] = {
      {"a.txt", "dest/a.txt"},
      {"a/b.txt", "dest/a/b.txt"},
      {"a\\b.txt", "dest/a/b.txt"},
      {"a//./b.txt", "dest/a/b.txt"},
      {"..", nullptr},
      {"../x.txt", nullptr},
      {"a/../../x.txt", nullptr},
      {"a\\..\\..\\x.txt", nullptr},
      {"/etc/x", nullptr},
      {"\\Windows\\x", nullptr},
      {"\\\\server\\share\\x", nullptr},
      {"C:\\Windows\\x", nullptr},
      {"C:x", nullptr},
      {"a/b.txt:stream", nullptr},
      {"a/.../x", nullptr},
      {"a/.. /x", nullptr},
      {"", nullptr},
      {"./", nullptr},
      {"COM1", nullptr},
      {"sub/com1.txt", nullptr},
      {"sub/COM1.log", nullptr},
      {"LPT9. .", nullptr},
      {"nul .txt/x", nullptr},
      {"CONOUT$", nullptr},
      {"COM10", "dest/COM10"},
      {"console.txt", "dest/console.txt"},
  };
  for (const auto& c : cases) {
    auto target = entryTarget(dest, c.rest);
    if (!c.expected) {
      EXPECT_FALSE(target) << c.rest << " gave " << target->generic_string();
    } else {
      ASSERT_TRUE(target) << c.rest;
      EXPECT_EQ(target->generic_string(), c.expected) << c.rest;
    }
  }
}

TEST(RestoreFolderFromZip, SelectsByExactPrefixAndSkipsUnsafeNames) {
  TempDir dir;
  fs::path dest = dir / "dest";
  ArchiveBuilder archive;
  archive.add("apps/x/files/a.txt", "a")
      .add("apps/x/files/../../escaped.txt", "evil")
      .add("apps/x/files/sub\\b.txt", "b")
      .add("apps/x/files/sub/c.txt", "c")
      .add("apps/x/files/C:\\escaped.txt", "evil")
      .add("apps/x/files/\\\\server\\share\\escaped.txt", "evil")
      .add("apps/x_2/files/sibling.txt", "sibling")
      .add("Apps/x/files/case.txt", "case")
      .add("apps/x/files/empty/", "")
      .add("apps/x/files/d.txt", "d");
  auto zip = archive.reader();
  LogCapture log;
  // Backslashes and no final separator select the same entries; every unsafe
  // name is refused by name.
  auto status = restoreFolderFromZip(zip, "apps\\x\\files", dest);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message,
            "refused apps/x/files/../../escaped.txt: \"..\" leaves its folder; "
            "refused apps/x/files/C:\\escaped.txt: \"C:\" holds a colon; "
            "refused apps/x/files/\\\\server\\share\\escaped.txt: "
            "\"\\\\\\\\server\\\\share\\\\escaped.txt\" is an absolute name");
  EXPECT_EQ(treeOf(dest),
            (std::map<std::string, std::string>{
                {"a.txt", "a"}, {"d.txt", "d"}, {"empty/", ""}, {"sub/", ""}, {"sub/b.txt", "b"}, {"sub/c.txt", "c"}}));
  // Nothing landed beside or above the destination.
  EXPECT_EQ(treeOf(dir.path()).count("escaped.txt"), 0u);
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escaped.txt"));
  EXPECT_EQ(log.startingWith("refused ").size(), 3u);
  EXPECT_EQ(log.lines().size(), 3u);
}

TEST(RestoreFolderFromZip, AnUnmatchedPrefixWritesNothing) {
  TempDir dir;
  ArchiveBuilder archive;
  archive.add("apps/x/files/a.txt", "a");
  auto zip = archive.reader();
  EXPECT_TRUE(restoreFolderFromZip(zip, "apps/y/files/", dir / "dest"));
  EXPECT_FALSE(fs::exists(dir / "dest"));
}

TEST(RestoreFolderFromZip, SetsBothTimesFromTheEntry) {
  TempDir dir;
  const int64_t modTime = 1714979290;  // 2024-05-06 07:08:10 UTC
  ArchiveBuilder archive;
  archive.addFile("f/files/report.txt", "report", modTime).add("f/files/generated.txt", "g");
  auto zip = archive.reader();
  EXPECT_TRUE(restoreFolderFromZip(zip, "f/files/", dir.path()));
  EXPECT_EQ(secondsOf(fs::last_write_time(dir / "report.txt")), modTime);
  // An entry without a time gets the time of the restore, not 1970.
  EXPECT_GT(secondsOf(fs::last_write_time(dir / "generated.txt")), modTime);
}

TEST(RestoreFolderFromZip, OverwritesFilesAndLogsTheOnesItCannotWrite) {
  TempDir dir;
  testing::writeFile(dir / "old.txt", "old content that is longer");
  fs::create_directories(dir / "blocked.txt");  // a folder where a file should go
  ArchiveBuilder archive;
  archive.add("f/old.txt", "new").add("f/blocked.txt", "x").add("f/after.txt", "after");
  auto zip = archive.reader();
  LogCapture log;
  EXPECT_TRUE(restoreFolderFromZip(zip, "f/", dir.path()));
  EXPECT_EQ(readFile(dir / "old.txt"), "new");
  EXPECT_EQ(readFile(dir / "after.txt"), "after");
  auto lines = log.startingWith("Failed to extract f/blocked.txt to ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(RestoreFolderFromZip, LeavesAReadOnlyFileAsItWas) {
  TempDir dir;
  fs::path target = dir / "locked.txt";
  testing::writeFile(target, "keep me");
  fs::permissions(target, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  if (std::ofstream(target, std::ios::app))
    GTEST_SKIP() << "this user may write read-only files: "
                 << static_cast<int>(fs::status(target).permissions() & fs::perms::owner_write);
  ArchiveBuilder archive;
  archive.add("f/locked.txt", "replaced").add("f/other.txt", "other");
  auto zip = archive.reader();
  LogCapture log;
  EXPECT_TRUE(restoreFolderFromZip(zip, "f/", dir.path()));
  EXPECT_EQ(readFile(target), "keep me");
  EXPECT_EQ(readFile(dir / "other.txt"), "other");
  EXPECT_EQ(log.startingWith("Failed to extract f/locked.txt to ").size(), 1u);
}

TEST(RestoreSingleFile, PutsFilesAndFoldersBackBesideTheirSourcePath) {
  TempDir dir;
  ArchiveBuilder archive;
  archive.addFile("filesRoot/report.txt/report.txt", "report", 1714979290)
      .add("filesRoot/docs/docs/sub/a.txt", "a")
      .add("filesRoot/docs/docs/b.txt", "b");
  auto zip = archive.reader();
  std::string base = utf8FromPath(dir.path());
  EXPECT_TRUE(restoreSingleFile(zip, base + "/data/report.txt", "filesRoot/report.txt"));
  EXPECT_TRUE(restoreSingleFile(zip, base + "/data/docs/", "filesRoot\\docs"));
  EXPECT_EQ(
      treeOf(dir / "data"),
      (std::map<std::string, std::string>{
          {"docs/", ""}, {"docs/b.txt", "b"}, {"docs/sub/", ""}, {"docs/sub/a.txt", "a"}, {"report.txt", "report"}}));
}

TEST(ReadJsonFromZip, DecodesOrNamesTheMissingEntry) {
  ArchiveBuilder archive;
  archive.add("tasks/T/metadata.json", R"({"NAME": "T", "path": "C:\\x", "unknown": 1} trailing)")
      .add("tasks/B/metadata.json", R"({"name": "B", "path": 5})");
  auto zip = archive.reader();
  ScheduledTaskInfo info;
  EXPECT_TRUE(readJsonFromZip(zip, "tasks/T/metadata.json", info));
  EXPECT_EQ(info.Name, "T");
  EXPECT_EQ(info.Path, "C:\\x");

  ScheduledTaskInfo partial;
  EXPECT_FALSE(readJsonFromZip(zip, "tasks/B/metadata.json", partial));
  EXPECT_EQ(partial.Name, "B");

  auto missing = readJsonFromZip(zip, "tasks/X/metadata.json", info);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "not found: tasks/X/metadata.json");
}

TEST(FindZipFile, TakesTheFirstExactName) {
  ArchiveBuilder archive;
  archive.add("Manifest.json", "1").add("x/manifest.json", "2").add("manifest.json", "3").add("manifest.json", "4");
  auto zip = archive.reader();
  const ZipEntry* e = findZipFile(zip, "manifest.json");
  ASSERT_TRUE(e);
  EXPECT_EQ(*zip.readEntry(*e), "3");
  EXPECT_EQ(findZipFile(zip, "MANIFEST.JSON"), nullptr);
}

}  // namespace
}  // namespace pvx
