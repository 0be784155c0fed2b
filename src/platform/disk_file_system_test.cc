/*
 * Runs the disk file system against real files in a temporary folder made per test. One test sets
 * a file's properties through the standard library and reads them back through the interface. The
 * other takes a file from creation to removal, each step building on the one before. A missing
 * file has to be reported as not found, not merely as an error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/test_temp_dir.h"
#include "platform/file_system.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

TEST(DiskFileSystem, StatusTakesTimeSizeAndReadOnlyFromTheFile) {
  TempDir temp;
  const fs::path path = temp.write("f.txt", "hello");
  fs::last_write_time(path,
                      fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1600000000))));
  auto files = makeDiskFileSystem();
  auto status = files->status(path);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->kind, FileKind::File);
  EXPECT_EQ(status->modTime, 1600000000);
  EXPECT_EQ(status->size, 5u);
  EXPECT_FALSE(status->readOnly);
  // Write access goes for owner, group and others alike, so the file is read-only whichever of the
  // three the status looks at.
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  EXPECT_TRUE(files->status(path)->readOnly);
  EXPECT_EQ(files->status(temp.path())->kind, FileKind::Folder);
  EXPECT_TRUE(files->status(temp.path() / "missing").error().isNotFound());
}

TEST(DiskFileSystem, CreatesReadsAndRemovesFiles) {
  TempDir temp;
  auto files = makeDiskFileSystem();
  const fs::path folder = temp.path() / "a" / "b";
  ASSERT_TRUE(files->createFolders(folder));
  auto file = files->createNew(folder / "new.txt");
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_TRUE((*file)->write("bytes", 5));
  ASSERT_TRUE((*file)->close());
  // The name is taken by the file just closed, so creating it again must fail.
  EXPECT_FALSE(files->createNew(folder / "new.txt"));
  ASSERT_TRUE(files->setTimes(folder / "new.txt", 1500000000));
  EXPECT_EQ(files->status(folder / "new.txt")->modTime, 1500000000);
  EXPECT_EQ(readFileBytes(*files, folder / "new.txt").value_or(""), "bytes");
  EXPECT_EQ(readFileStart(*files, folder / "new.txt", 2).value_or(""), "by");
  // Only one level is listed: new.txt lies deeper, inside b, and must not appear.
  auto listed = files->list(temp.path() / "a");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "b");
  EXPECT_EQ((*listed)[0].kind, FileKind::Folder);
  ASSERT_TRUE(files->remove(folder / "new.txt"));
  EXPECT_TRUE(files->remove(folder / "new.txt").error().isNotFound());
  EXPECT_TRUE(files->freeSpace(temp.path()));
  EXPECT_TRUE(files->temporaryFolder());
}

}  // namespace
}  // namespace pvx
