/*
 * Exercises the in-memory file system through the same interface callers use for a real disk:
 * listing, following links, creating, replacing, removing, and failures switched on for one path.
 * Each test builds its own SimFileSystem, so no state passes between them. Fixtures go in through
 * the add and switch calls, and results are read back through status, open readers or contentOf.
 * Only calls on the file system interface reach calls(), which one test compares whole and in
 * order.
 */
#include "platform/sim/sim_file_system.h"

#include <gtest/gtest.h>

namespace pvx {
namespace {

// Sizes the buffer from the file, then reads it all in one call from offset 0. A failed read is a
// non-fatal expectation, so the caller's own comparison still runs.
std::string readAll(PositionedFile& file) {
  std::string out(file.size(), '\0');
  EXPECT_TRUE(file.readAt(0, out.data(), out.size()));
  return out;
}

TEST(SimFileSystem, ListsSortedWithLinksAsTheDiskTellsThem) {
  SimFileSystem files;
  files.addFile("/data/b.txt", "bee", 100, true);
  files.addFile("/data/A.txt", "a");
  files.addFolder("/data/sub");
  files.addLink("/data/to-sub", "sub");
  files.addLink("/data/dangling", "/nowhere");
  files.addOther("/data/pipe");

  // The trailing slash must make no difference to which folder is found.
  auto entries = files.list("/data/");
  ASSERT_TRUE(entries);
  std::vector<std::tuple<std::string, FileKind, bool>> got;
  for (const auto& e : *entries) got.emplace_back(e.name, e.kind, e.isLink);
  // A.txt comes first although it was added after b.txt. A link is listed with the kind of its
  // target and isLink set beside it; the dangling one has no target to take a kind from and is
  // told as Other.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, FileKind, bool>>{
                     {"A.txt", FileKind::File, false},
                     {"b.txt", FileKind::File, false},
                     {"dangling", FileKind::Other, true},
                     {"pipe", FileKind::Other, false},
                     {"sub", FileKind::Folder, false},
                     {"to-sub", FileKind::Folder, true},
                 }));

  auto status = files.status("/data/b.txt");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, FileKind::File);
  EXPECT_EQ(status->size, 3u);
  EXPECT_EQ(status->modTime, 100);
  EXPECT_TRUE(status->readOnly);
  EXPECT_FALSE(status->isLink);

  auto throughLink = files.status("/data/to-sub");
  ASSERT_TRUE(throughLink);
  EXPECT_EQ(throughLink->kind, FileKind::Folder);
  EXPECT_TRUE(throughLink->isLink);
  // The listing above still shows the dangling link, but status follows it to /nowhere and answers
  // NotFound, just as for a name that was never added.
  EXPECT_TRUE(files.status("/data/dangling").error().isNotFound());
  EXPECT_TRUE(files.status("/data/missing").error().isNotFound());
  EXPECT_TRUE(files.list("/data/b.txt").error().isNotFound());
}

TEST(SimFileSystem, LinksLoopingBackEndInAnError) {
  SimFileSystem files;
  files.addLink("/a", "/b");
  files.addLink("/b", "/a");
  // /a leads to /b and /b back to /a, so the following has to stop by itself. The error must
  // differ from NotFound, or a loop would look like a path with nothing there.
  auto status = files.status("/a");
  ASSERT_FALSE(status);
  EXPECT_FALSE(status.error().isNotFound());
}

// A new file put in place of an old one through the open file: the old one's
// bytes and time are gone, the new name is free again; a folder is not replaced.
TEST(SimFileSystem, PutsANewFileInPlaceOfAnOldOne) {
  SimFileSystem files;
  files.addFile("/out/old.txt", "old", 100);
  files.addFolder("/out/folder");
  auto file = files.createNew("/out/new.tmp");
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write("new", 3));
  // The time is set on the open file under its temporary name and must travel with it: old.txt
  // shows 200 afterwards, not its former 100.
  ASSERT_TRUE((*file)->setTimes(200));
  ASSERT_TRUE((*file)->closeInPlaceOf("/out/old.txt"));
  EXPECT_EQ(files.contentOf("/out/old.txt"), "new");
  EXPECT_EQ(files.status("/out/old.txt")->modTime, 200);
  EXPECT_TRUE(files.status("/out/new.tmp").error().isNotFound());

  auto other = files.createNew("/out/other.tmp");
  ASSERT_TRUE(other);
  EXPECT_FALSE((*other)->closeInPlaceOf("/out/folder"));
  // A refused replacement leaves both sides in place. Nothing was written to other.tmp, so
  // contentOf gives an empty string, which is different from the empty optional of a missing file.
  EXPECT_EQ(files.contentOf("/out/other.tmp"), "");
  EXPECT_EQ(files.status("/out/folder")->kind, FileKind::Folder);
}

TEST(SimFileSystem, WritesReadsAndRecordsEveryCall) {
  SimFileSystem files;
  // createNew does not make the folders above a file, as the /missing case below shows, so they
  // have to exist first.
  ASSERT_TRUE(files.createFolders("/out/deep/er"));
  auto file = files.createNew("/out/deep/er/new.txt");
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write("hello", 5));
  ASSERT_TRUE((*file)->close());
  EXPECT_FALSE(files.createNew("/out/deep/er/new.txt"));
  EXPECT_TRUE(files.createNew("/missing/new.txt").error().isNotFound());
  ASSERT_TRUE(files.setTimes("/out/deep/er/new.txt", 1234));

  auto reader = files.openForReading("/out/deep/er/new.txt");
  ASSERT_TRUE(reader);
  EXPECT_EQ(readAll(**reader), "hello");
  char byte = 0;
  // The five bytes lie at offsets 0 to 4, so one byte at offset 5 is past the end, and that is a
  // failure rather than a short read.
  EXPECT_FALSE((*reader)->readAt(5, &byte, 1));
  EXPECT_EQ(files.status("/out/deep/er/new.txt")->modTime, 1234);
  EXPECT_FALSE(files.openForReading("/out/deep"));

  ASSERT_TRUE(files.remove("/out/deep/er/new.txt"));
  EXPECT_TRUE(files.remove("/out/deep/er/new.txt").error().isNotFound());
  EXPECT_FALSE(files.remove("/out/deep"));
  EXPECT_FALSE(files.contentOf("/out/deep/er/new.txt"));

  // Failed calls are recorded like successful ones, which is why create and remove of new.txt each
  // appear twice. Writes, reads and closes on an open file leave no entry, nor does contentOf.
  EXPECT_EQ(files.calls(), (std::vector<std::string>{
                               "folders /out/deep/er",
                               "create /out/deep/er/new.txt",
                               "create /out/deep/er/new.txt",
                               "create /missing/new.txt",
                               "times /out/deep/er/new.txt 1234",
                               "open /out/deep/er/new.txt",
                               "status /out/deep/er/new.txt",
                               "open /out/deep",
                               "remove /out/deep/er/new.txt",
                               "remove /out/deep/er/new.txt",
                               "remove /out/deep",
                           }));
}

TEST(SimFileSystem, FoldersCannotBeMadeThroughAFile) {
  SimFileSystem files;
  files.addFile("/a/file", "x");
  EXPECT_FALSE(files.createFolders("/a/file/below"));
  // A folder that is already there counts as success, so callers need not check first.
  EXPECT_TRUE(files.createFolders("/a"));
}

TEST(SimFileSystem, SwitchesMakeCallsOnOnePathFail) {
  SimFileSystem files;
  files.addFile("/a/locked.txt", "x");
  files.addFile("/a/bad.txt", "data");
  // With no kind given the switch covers status and open alike, while the read error set on
  // bad.txt lets both succeed and shows only at readAt.
  files.failOn("/a/locked.txt", makeError("Access is denied.", 5));
  files.failReadsOf("/a/bad.txt", makeError("The disk is gone."));
  files.setFreeSpace(42);

  auto status = files.status("/a/locked.txt");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "Access is denied.");
  EXPECT_FALSE(files.openForReading("/a/locked.txt"));
  EXPECT_TRUE(files.status("/a/bad.txt"));
  auto reader = files.openForReading("/a/bad.txt");
  ASSERT_TRUE(reader);
  char buffer[4];
  auto read = (*reader)->readAt(0, buffer, 4);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "The disk is gone.");
  EXPECT_EQ(files.freeSpace("/a").value_or(0), 42u);

  files.addFile("/a/opens-not.txt", "x");
  // Limited to "open", the switch leaves status on the same path working.
  files.failOn("/a/opens-not.txt", makeError("Sharing violation."), "open");
  EXPECT_TRUE(files.status("/a/opens-not.txt"));
  EXPECT_FALSE(files.openForReading("/a/opens-not.txt"));
}

}  // namespace
}  // namespace pvx
