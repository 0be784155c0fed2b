/*
 * Extracts archives built by the tests into temporary folders and compares what ends up on disk,
 * what the observer hears, what is logged and the returned status. A typical test adds entries,
 * sometimes alters a stored CRC-32, puts older files in the way, extracts and then looks at the
 * whole tree, so a leftover temporary file shows up as well. Files that should already be there,
 * and their times, have to be set before the extraction, and the log capture has to exist before
 * the call whose lines it checks. Many messages are compared word for word, so rewording one in
 * the extraction code means changing it here too.
 */
#include "restore/extraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "base/log.h"
#include "inventory/records.h"
#include "platform/file_times.h"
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
  // Folders are listed too, with a final "/" and empty content, so an empty folder can be told
  // from an empty file and from one that was never made. The iterator throws when root does not
  // exist.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The UTF-8 form is a char8_t string, which does not convert to std::string by itself, so its
    // bytes are copied over.
    std::u8string rel = fs::relative(e.path(), root).generic_u8string();
    std::string name(rel.begin(), rel.end());
    if (e.is_directory()) name += "/";
    out[name] = e.is_directory() ? "" : readFile(e.path());
  }
  return out;
}

// The file clock may count from another epoch than 1970, so the time goes through the system clock
// before it is compared with an entry's seconds. The cast drops the fraction.
int64_t secondsOf(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

// "./apps/./Foo\\" splits into ".", "apps", ".", "Foo" and an empty element; only "apps" and "Foo"
// are kept, each followed by "/". An empty folder yields no element, so the name comes out without
// a leading "/".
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

// Checks entryTarget by itself, with a relative destination that need not exist. The device names
// come with near misses: "sub/com1.txt" is refused despite its extension and case, while "COM10"
// and "console.txt" pass because only a whole device name counts.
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
      // The streamed text is evaluated only when the expectation fails, which means target holds a
      // path, so it may be dereferenced here.
      EXPECT_FALSE(target) << c.rest << " gave " << target->generic_string();
    } else {
      ASSERT_TRUE(target) << c.rest;
      // The generic form uses "/" on Windows as well, so one expected text serves both systems.
      EXPECT_EQ(target->generic_string(), c.expected) << c.rest;
    }
  }
}

// The prefix becomes "apps/x/files/" and is compared byte for byte: the final "/" and the exact
// folder name keep "apps/x_2/files/" out, and the case of the letters keeps "Apps/x/files/" out.
// Those two are passed over silently, whereas an entry that matches but has an unusable rest is
// refused and reported.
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
  // Refusals make the whole call fail even though the other entries were extracted, so a failed
  // status does not mean that nothing was written.
  ASSERT_FALSE(status);
  // The refusals are gathered by the loop over the entries, not by the workers, so their order is
  // the archive's.
  EXPECT_EQ(status.error().message,
            "refused apps/x/files/../../escaped.txt: \"..\" leaves its folder; "
            "refused apps/x/files/C:\\escaped.txt: \"C:\" holds a colon; "
            "refused apps/x/files/\\\\server\\share\\escaped.txt: "
            "\"\\\\server\\share\\escaped.txt\" is an absolute name");
  EXPECT_EQ(treeOf(dest),
            (std::map<std::string, std::string>{
                {"a.txt", "a"}, {"d.txt", "d"}, {"empty/", ""}, {"sub/", ""}, {"sub/b.txt", "b"}, {"sub/c.txt", "c"}}));
  // Nothing landed beside or above the destination.
  EXPECT_EQ(treeOf(dir.path()).count("escaped.txt"), 0u);
  // "../../escaped.txt" counted from dest goes first to the temporary folder and then to the one
  // above it, which is where the file would have landed.
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escaped.txt"));
  EXPECT_EQ(log.startingWith("refused ").size(), 3u);
  // Together with the check before it, this proves that no other line was logged, such as a
  // failure to write one of the accepted files.
  EXPECT_EQ(log.lines().size(), 3u);
}

TEST(RestoreFolderFromZip, AnUnmatchedPrefixWritesNothing) {
  TempDir dir;
  ArchiveBuilder archive;
  archive.add("apps/x/files/a.txt", "a");
  auto zip = archive.reader();
  // Matching nothing counts as success. Folders are made only for an entry that was accepted, so
  // not even the destination appears.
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

// A file that cannot be written is a matter for the log and the observer, not for the status: the
// call succeeds and goes on with after.txt. The folder at blocked.txt is not a regular file, so
// the choice about existing files does not apply to it, and the write itself has to fail.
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
  // Opening for append leaves the content alone, so this probe does not spoil the file. If it
  // opens, the user is not bound by the permission bits (root, for one) and the test has no ground
  // to stand on.
  if (std::ofstream(target, std::ios::app))
    GTEST_SKIP() << "this user may write read-only files: "
                 << static_cast<int>(fs::status(target).permissions() & fs::perms::owner_write);
  ArchiveBuilder archive;
  archive.add("f/locked.txt", "replaced").add("f/other.txt", "other");
  auto zip = archive.reader();
  LogCapture log;
  EXPECT_TRUE(restoreFolderFromZip(zip, "f/", dir.path()));
  // On POSIX systems a rename over a read-only file needs rights on the folder only, so the system
  // alone would not protect it; writeFile turns back before it opens the entry.
  EXPECT_EQ(readFile(target), "keep me");
  EXPECT_EQ(readFile(dir / "other.txt"), "other");
  EXPECT_EQ(log.startingWith("Failed to extract f/locked.txt to ").size(), 1u);
}

// Counts what an extraction reports.
struct RecordingObserver : RestoreObserver {
  // Called from the pool's threads during a folder restore. A plain addition is enough because
  // FileWriters holds a mutex around its observer calls, and the total is read only after the
  // extraction has returned.
  void wrote(uint64_t n) override { bytes += n; }
  void restoredFile(uint64_t size) override { restored += size; }
  void note(const std::string& text) override { notes.push_back(text); }
  void problem(const std::string& text) override { problems.push_back(text); }
  // Counts data written to temporary files too, so a file that fails its check adds to bytes but
  // not to restored.
  uint64_t bytes = 0;
  uint64_t restored = 0;
  std::vector<std::string> problems;
  std::vector<std::string> notes;
};

// The archive with every copy of the entry's CRC-32 changed, so that its data
// no longer fits it.
std::string withChecksumChanged(ArchiveBuilder& archive, size_t entryIndex) {
  std::string zip = archive.bytes();
  const uint32_t crc = archive.reader().entries()[entryIndex].crc32;
  // ZIP stores numbers with the lowest byte first, so the bytes in memory match those in the
  // archive on a little-endian machine.
  const std::string crcBytes(reinterpret_cast<const char*>(&crc), 4);
  // The value is stored more than once in an archive, and changing each copy alike keeps them in
  // agreement, so only the check against the data can fail. The search goes by value: another
  // entry with the same data has the same CRC-32 and is damaged along with it.
  for (size_t at = zip.find(crcBytes); at != std::string::npos; at = zip.find(crcBytes, at + 4)) zip[at] ^= 0x01;
  return zip;
}

// The names in a folder.
std::set<std::string> namesIn(const fs::path& dir) {
  // Looks at one level only, which is enough to see a temporary file, since those are made in the
  // target's own folder.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(utf8FromPath(e.path().filename()));
  return out;
}

// Data that fails its check only after all of it was read and written: the
// file in place stays as it was, a missing one is not made, and nothing else
// is left in the folder.
TEST(ExtractOneFile, ADamagedEntryNeverTakesTheFilesPlace) {
  TempDir dir;
  std::string payload;
  // Over 600000 bytes do not fit the 262144-byte copy buffer, so the data takes at least three
  // reads and the file's size is reserved beforehand. Several pieces are therefore on disk before
  // the checksum is known to be wrong.
  for (int i = 0; payload.size() < 600000; ++i) payload += "line " + std::to_string(i) + " of the new file\n";
  ArchiveBuilder archive;
  archive.add("f/existing.txt", payload).add("f/missing.txt", payload);
  // Both entries hold the same payload and thus the same CRC-32, so each of the two altered
  // archives has both entries damaged; the cases differ in whether a file is there to be replaced.
  auto zip = ZipReader::open(memoryFile(withChecksumChanged(archive, 0)));
  ASSERT_TRUE(zip) << zip.error().message;
  auto damaged = ZipReader::open(memoryFile(withChecksumChanged(archive, 1)));
  ASSERT_TRUE(damaged) << damaged.error().message;
  testing::writeFile(dir / "existing.txt", "the intact old file");

  struct Case {
    const ZipReader& zip;
    size_t entry;
    const char* target;
    // For the missing file the message must stop at the closing bracket: the remark about a file
    // left as it was would be untrue there.
    const char* expectedEnd;
  } cases[] = {
      {*zip, 0, "existing.txt", "; the file already there was left as it was"},
      {*damaged, 1, "missing.txt", ")"},
  };
  for (const auto& c : cases) {
    RecordingObserver observer;
    auto s = extractOneFile(c.zip, c.zip.entries()[c.entry], dir / c.target, &observer);
    ASSERT_FALSE(s) << c.target;
    EXPECT_TRUE(s.error().message.starts_with("the copy in the fingerprint is damaged (")) << s.error().message;
    EXPECT_TRUE(s.error().message.ends_with(c.expectedEnd)) << s.error().message;
    // All of it went to disk before the check failed, yet not in the file's place.
    EXPECT_EQ(observer.bytes, payload.size()) << c.target;
    EXPECT_EQ(observer.restored, 0u) << c.target;
    // The name inside the archive is cut from the reader's message, as it means nothing to the
    // user.
    EXPECT_EQ(s.error().message.find("f/"), std::string::npos) << s.error().message;
  }
  EXPECT_EQ(readFile(dir / "existing.txt"), "the intact old file");
  // One name left proves two things: missing.txt was not made, and both temporary files were
  // removed.
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"existing.txt"});

  // The same entries, intact, replace and create the files.
  auto intact = archive.reader();
  for (size_t i = 0; i < 2; ++i)
    EXPECT_TRUE(extractOneFile(intact, intact.entries()[i], dir / (i ? "missing.txt" : "existing.txt")));
  EXPECT_EQ(readFile(dir / "existing.txt"), payload);
  EXPECT_EQ(readFile(dir / "missing.txt"), payload);
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"existing.txt", "missing.txt"}));
}

// A damaged entry among others is reported with the path it has here; the
// others are restored.
TEST(RestoreFolderFromZip, TellsTheObserverOfEachFileThatDidNotComeBack) {
  TempDir dir;
  ArchiveBuilder archive;
  archive.add("f/a.txt", "aaaa").add("f/bad.txt", std::string(1000, 'b')).add("f/c.txt", "cc");
  auto zip = ZipReader::open(memoryFile(withChecksumChanged(archive, 1)));
  ASSERT_TRUE(zip) << zip.error().message;
  testing::writeFile(dir / "bad.txt", "kept");
  RecordingObserver observer;
  LogCapture log;
  // Success despite the damaged entry: the status carries refused names only, and the damage
  // reaches the observer as a problem.
  EXPECT_TRUE(restoreFolderFromZip(*zip, "f/", dir.path(), &observer));
  EXPECT_EQ(readFile(dir / "a.txt"), "aaaa");
  EXPECT_EQ(readFile(dir / "c.txt"), "cc");
  EXPECT_EQ(readFile(dir / "bad.txt"), "kept");
  ASSERT_EQ(observer.problems.size(), 1u);
  EXPECT_TRUE(
      observer.problems[0].starts_with(utf8FromPath(dir / "bad.txt") + ": the copy in the fingerprint is damaged ("))
      << observer.problems[0];
  // All 1006 bytes were written, but only 6 of them belong to files that were put in place; the
  // 1000 of bad.txt went into a temporary file that was dropped.
  EXPECT_EQ(observer.bytes, 4u + 1000u + 2u);
  EXPECT_EQ(observer.restored, 4u + 2u);
  EXPECT_EQ(observer.problems[0], utf8FromPath(dir / "bad.txt") +
                                      ": the copy in the fingerprint is damaged (checksum error); the file already "
                                      "there was left as it was");
  EXPECT_EQ(log.startingWith("Failed to extract f/bad.txt to ").size(), 1u);
}

// Records every call but the bytes in the order it came, and whether two
// calls ever overlapped or a call other than the bytes came from a worker.
struct SequenceObserver : RestoreObserver {
  // Has to be given the id of the thread that will call the restore, as other events are compared
  // with it.
  explicit SequenceObserver(std::thread::id caller) : caller(caller) {}
  void wrote(uint64_t n) override {
    // No thread check here, since the bytes are meant to come from the workers; only overlapping
    // is watched for.
    Inside in(*this);
    bytes += n;
  }
  void restoredFile(uint64_t size) override { record(std::string("restored ") + std::to_string(size)); }
  void note(const std::string& text) override { record("note " + text); }
  void problem(const std::string& text) override { record("problem " + text); }

  struct Inside {
    explicit Inside(SequenceObserver& o) : o(o) {
      // exchange returns the value from before, so true means that another call is still inside.
      // The finding goes into a flag of its own because busy is cleared again when either call
      // leaves.
      if (o.busy.exchange(true)) o.overlapped = true;
      std::this_thread::yield();  // widens the window for an overlapping call
    }
    ~Inside() { o.busy = false; }
    SequenceObserver& o;
  };
  void record(std::string event) {
    Inside in(*this);
    // Kept outside the events so that a call from a worker is noticed even when the order happens
    // to be right.
    if (std::this_thread::get_id() != caller) offThread = true;
    events.push_back(std::move(event));
  }
  std::thread::id caller;
  std::atomic<bool> busy{false};
  std::atomic<bool> overlapped{false};
  bool offThread = false;
  uint64_t bytes = 0;
  std::vector<std::string> events;
};

// Hundreds of files of mixed sizes over several folders, some damaged and some
// kept by the user's choice: the observer and the log hear of them in the
// archive's order, from the calling thread, one call at a time, and every
// file arrives whole with its time.
TEST(RestoreFolderFromZip, TellsOfManyFilesInTheArchivesOrder) {
  TempDir dir;
  const int64_t modTime = 1714979290;
  ArchiveBuilder archive;
  std::map<std::string, std::string> expected;
  std::vector<size_t> damaged;
  std::vector<std::string> names;
  std::vector<fs::path> targets;  // as the system writes them
  auto numbered = [](const char* stem, int n, const char* ext = "") {
    return std::string(stem).append(std::to_string(n)).append(ext);
  };
  // With 16 files allowed per worker, 8 workers give a window of 128, so 300 files fill it and the
  // calling thread has to wait until at most 64 are left untold. The remainders by 7 and 3 spread
  // the files over 21 folders.
  for (int i = 0; i < 300; ++i) {
    const std::string folder = numbered("d", i % 7), sub = numbered("s", i % 3), file = numbered("f", i, ".bin");
    const std::string name = folder + "/" + sub + "/" + file;
    targets.push_back(dir / "dest" / folder / sub / file);
    // Six files (0, 50, ... 250) are larger than the copy buffer, while the others run from 17 to
    // 2103 bytes, so later files often finish before earlier ones. No two sizes are equal, so no
    // two entries share their data.
    std::string data(i % 50 == 0 ? 300000 + i : 10 + i * 7, static_cast<char>('a' + i % 26));
    archive.addFile("f/" + name, data, modTime + i);
    names.push_back(name);
    // Picks eight entries: 5, 42, 79 and so on up to 264.
    if (i % 37 == 5)
      damaged.push_back(static_cast<size_t>(i));
    else
      expected[name] = data;
  }
  std::string bytes = archive.bytes();
  for (size_t index : damaged) {
    // The value is looked up in the builder's intact archive, not in bytes, which changes with
    // each round.
    const uint32_t crc = archive.reader().entries()[index].crc32;
    const std::string crcBytes(reinterpret_cast<const char*>(&crc), 4);
    for (size_t at = bytes.find(crcBytes); at != std::string::npos; at = bytes.find(crcBytes, at + 4))
      bytes[at] ^= 0x01;
  }
  auto zip = ZipReader::open(memoryFile(bytes));
  ASSERT_TRUE(zip) << zip.error().message;
  // Files already here: one of each two is kept under "skip existing".
  std::set<std::string> present;
  // Takes 1, 12, 23 and so on up to 298: 28 files, none of them among the damaged ones. They touch
  // all 21 folders, so no folder is new to the extraction and each target is looked for before it
  // is written.
  for (size_t i = 1; i < names.size(); i += 11) {
    testing::writeFile(targets[i], "here");
    present.insert(names[i]);
  }

  SequenceObserver observer(std::this_thread::get_id());
  LogCapture log;
  ASSERT_TRUE(restoreFolderFromZip(*zip, "f/", dir / "dest", &observer, ExistingFiles::Skip));
  EXPECT_FALSE(observer.overlapped);
  EXPECT_FALSE(observer.offThread);

  std::vector<std::string> events, lines;
  uint64_t bytesWritten = 0;
  // Rebuilds the expected reports from the archive's order alone. Names, targets and entries share
  // one index, because one entry was added per round.
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string target = utf8FromPath(targets[i]);
    const uint64_t size = (*zip).entries()[i].uncompressedSize;
    // A kept file is decided on before its entry is opened, so it adds no bytes.
    if (present.contains(names[i])) {
      events.push_back("note " + target + ": kept as it was: existing files are skipped");
      lines.push_back("Kept " + target + ": kept as it was: existing files are skipped");
      expected[names[i]] = "here";
    } else if (std::find(damaged.begin(), damaged.end(), i) != damaged.end()) {
      events.push_back("problem " + target + ": the copy in the fingerprint is damaged (checksum error)");
      lines.push_back("Failed to extract f/" + names[i] + " to " + target +
                      ": the copy in the fingerprint is damaged (checksum error)");
      // A damaged file still counts here, as its data was written before the check failed.
      bytesWritten += size;
    } else {
      events.push_back(std::string("restored ") + std::to_string(size));
      bytesWritten += size;
    }
  }
  EXPECT_EQ(observer.events, events);
  EXPECT_EQ(log.lines(), lines);
  EXPECT_EQ(observer.bytes, bytesWritten);
  std::map<std::string, std::string> files;
  for (const auto& [name, content] : treeOf(dir / "dest"))
    if (!name.ends_with("/")) files[name] = content;
  EXPECT_EQ(files, expected);  // no temporary file stays either
  for (size_t i = 0; i < names.size(); i += 29) {
    // Kept files have the time of their own writing and damaged ones do not exist. Of the eleven
    // indices sampled, 116 is damaged and 232 was kept, which leaves nine to compare.
    if (present.contains(names[i]) || !expected.contains(names[i])) continue;
    EXPECT_EQ(secondsOf(fs::last_write_time(targets[i])), modTime + static_cast<int64_t>(i)) << names[i];
  }
}

// Entries for one place, among many others written at the same time, come out
// as writing them in order would leave them: the last copy of a name wins, or
// under "skip existing" the first; a file stands where a later entry needs a
// folder, which is then not made.
TEST(RestoreFolderFromZip, EntriesForOnePlaceAreWrittenInOrder) {
  for (ExistingFiles choice : {ExistingFiles::Overwrite, ExistingFiles::Skip}) {
    TempDir dir;
    ArchiveBuilder archive;
    // Keeps the workers busy around the entries that matter. The starting numbers 0, 100 and 200
    // lie further apart than the 40 files of one round, so no filler name repeats.
    auto filler = [&](int from) {
      for (int i = from; i < from + 40; ++i)
        archive.add(std::string("f/fill/") + std::to_string(i), std::string(5000 + i, 'x'));
    };
    // Large, so that the short second copy could overtake it if the extraction did not wait for
    // the files handed over before it writes to the same place again.
    archive.add("f/same.txt", std::string(400000, '1'));
    filler(0);
    archive.add("f/same.txt", "second");
    archive.add("f/plain", "a file");
    filler(100);
    // Its parent is a file already handed over, so the extraction waits for that file, finds it
    // standing there and cannot create anything below it.
    archive.add("f/plain/inner.txt", "needs a folder");
    archive.add("f/plain/", "");
    archive.add("f/late/", "");
    // The folder's own entry has just made it, and that is remembered, so this file is written
    // without looking for an older one.
    archive.add("f/late/ok.txt", "ok");
    filler(200);
    auto zip = archive.reader();
    RecordingObserver observer;
    LogCapture log;
    EXPECT_TRUE(restoreFolderFromZip(zip, "f/", dir.path(), &observer, choice));
    EXPECT_EQ(readFile(dir / "same.txt"), choice == ExistingFiles::Skip ? std::string(400000, '1') : "second")
        << existingFilesText(choice);
    EXPECT_EQ(readFile(dir / "plain"), "a file");
    EXPECT_EQ(readFile(dir / "late" / "ok.txt"), "ok");
    // Only inner.txt is a problem. The entry "f/plain/" asks for a folder where a file stands,
    // which is passed over without a report.
    ASSERT_EQ(observer.problems.size(), 1u) << existingFilesText(choice);
    EXPECT_TRUE(
        observer.problems[0].starts_with(utf8FromPath(dir / "plain" / "inner.txt") + ": could not be written ("))
        << observer.problems[0];
    EXPECT_EQ(observer.notes.size(), choice == ExistingFiles::Skip ? 1u : 0u);
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"fill", "late", "plain", "same.txt"}));
  }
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
  // The listed path's last element is "docs", so entries must go on with "docs/" after the prefix
  // "filesRoot/docs/", and they land in data, which does not exist before the restore. The final
  // "/" of the path and the backslash in the item folder make no difference.
  EXPECT_TRUE(restoreSingleFile(zip, base + "/data/docs/", "filesRoot\\docs"));
  EXPECT_EQ(
      treeOf(dir / "data"),
      (std::map<std::string, std::string>{
          {"docs/", ""}, {"docs/b.txt", "b"}, {"docs/sub/", ""}, {"docs/sub/a.txt", "a"}, {"report.txt", "report"}}));
}

TEST(ExistingFiles, TheFormsChoiceAndWhenTheFileHereStays) {
  EXPECT_EQ(existingFilesChoice({}), ExistingFiles::Overwrite);
  EXPECT_EQ(existingFilesChoice({"overwrite"}), ExistingFiles::Overwrite);
  EXPECT_EQ(existingFilesChoice({"newer"}), ExistingFiles::KeepNewer);
  EXPECT_EQ(existingFilesChoice({"skip"}), ExistingFiles::Skip);
  // The values are matched with their case, and a form that sends two is turned down even though
  // each would do alone. An unknown value gives nothing rather than falling back to overwriting.
  EXPECT_EQ(existingFilesChoice({"Skip"}), std::nullopt);
  EXPECT_EQ(existingFilesChoice({""}), std::nullopt);
  EXPECT_EQ(existingFilesChoice({"skip", "overwrite"}), std::nullopt);

  const int64_t copy = 1714979290;  // the fingerprint's copy
  struct Case {
    ExistingFiles choice;
    int64_t here;
    int64_t copy;
    bool kept;
  } cases[] = {
      {ExistingFiles::Overwrite, copy + 3600, copy, false},
      {ExistingFiles::Overwrite, copy - 3600, copy, false},
      {ExistingFiles::KeepNewer, copy + 1, copy, true},
      // The same second: the copy is as new (a file restored before, or
      // copied by a tool that keeps whole seconds).
      {ExistingFiles::KeepNewer, copy, copy, false},
      {ExistingFiles::KeepNewer, copy - 1, copy, false},
      {ExistingFiles::KeepNewer, copy, 0, true},
      {ExistingFiles::Skip, copy - 3600, copy, true},
      {ExistingFiles::Skip, copy + 3600, copy, true},
  };
  // A copy without a time (0) cannot be shown to be newer, so under "keep the newer" the file here
  // stays.
  for (const auto& c : cases)
    EXPECT_EQ(reasonToKeep(c.choice, c.here, c.copy).has_value(), c.kept)
        << existingFilesText(c.choice) << " " << c.here << " " << c.copy;
  // Skipping does not look at the times at all, so 0 is as good as any.
  EXPECT_EQ(*reasonToKeep(ExistingFiles::Skip, 0, copy), "kept as it was: existing files are skipped");
  auto newer = reasonToKeep(ExistingFiles::KeepNewer, copy + 60, copy);
  // reasonToKeep drops the last character of the log prefix; the first 19 characters are the same
  // text as long as a prefix has 20.
  EXPECT_EQ(*newer, std::string("kept as it was: changed on this machine at ") + logPrefix(copy + 60).substr(0, 19) +
                        ", after the fingerprint's copy (" + logPrefix(copy).substr(0, 19) + ")");
}

// The choice over real files: a file changed here after the copy survives
// "keep the newer"; an older one is replaced; "skip" keeps every file there
// and writes the missing ones; each kept file is told.
TEST(ExistingFiles, DecideWhichFilesAreWritten) {
  const int64_t copy = 1714979290;
  struct Case {
    ExistingFiles choice;
    std::map<std::string, std::string> after;
    size_t notes;
  } cases[] = {
      {ExistingFiles::Overwrite,
       {{"newer.txt", "copy"}, {"older.txt", "copy"}, {"same.txt", "copy"}, {"missing.txt", "copy"}},
       0},
      {ExistingFiles::KeepNewer,
       {{"newer.txt", "edited here"}, {"older.txt", "copy"}, {"same.txt", "copy"}, {"missing.txt", "copy"}},
       1},
      {ExistingFiles::Skip,
       {{"newer.txt", "edited here"}, {"older.txt", "old"}, {"same.txt", "same"}, {"missing.txt", "copy"}},
       3},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testing::writeFile(dir / "newer.txt", "edited here");
    testing::writeFile(dir / "older.txt", "old");
    testing::writeFile(dir / "same.txt", "same");
    // Set after the content, because writing a file changes its time. One second later is the
    // smallest difference that keeps a file, and the older one lies a whole day back.
    ASSERT_TRUE(setFileTimes(dir / "newer.txt", copy + 1));
    ASSERT_TRUE(setFileTimes(dir / "older.txt", copy - 86400));
    ASSERT_TRUE(setFileTimes(dir / "same.txt", copy));
    ArchiveBuilder archive;
    for (const char* name : {"newer.txt", "older.txt", "same.txt", "missing.txt"})
      archive.addFile(std::string("f/") + name, "copy", copy);
    auto zip = archive.reader();
    RecordingObserver observer;
    LogCapture log;
    EXPECT_TRUE(restoreFolderFromZip(zip, "f/", dir.path(), &observer, c.choice));
    EXPECT_EQ(treeOf(dir.path()), c.after) << existingFilesText(c.choice);
    // A note is told for each file kept: one under "keep the newer", three under "skip". The
    // missing file is written either way and gives none.
    ASSERT_EQ(observer.notes.size(), c.notes) << existingFilesText(c.choice);
    EXPECT_TRUE(observer.problems.empty());
    if (c.choice == ExistingFiles::KeepNewer) {
      EXPECT_TRUE(observer.notes[0].starts_with(utf8FromPath(dir / "newer.txt") + ": kept as it was: changed on"))
          << observer.notes[0];
    }
  }
}

TEST(ReadJsonFromZip, DecodesOrNamesTheMissingEntry) {
  ArchiveBuilder archive;
  // Covers three liberties of the decoder at once: a member name in other case, an unknown member,
  // and text after the first value.
  archive.add("tasks/T/metadata.json", R"({"NAME": "T", "path": "C:\\x", "unknown": 1} trailing)")
      .add("tasks/B/metadata.json", R"({"name": "B", "path": 5})");
  auto zip = archive.reader();
  ScheduledTaskInfo info;
  EXPECT_TRUE(readJsonFromZip(zip, "tasks/T/metadata.json", info));
  EXPECT_EQ(info.Name, "T");
  EXPECT_EQ(info.Path, "C:\\x");

  ScheduledTaskInfo partial;
  // The number in "path" makes decoding fail, yet the name read before it stays in the record, so
  // a caller must not take a filled field for success.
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
  // Points into the reader's own list of entries, so zip has to outlive it.
  const ZipEntry* e = findZipFile(zip, "manifest.json");
  ASSERT_TRUE(e);
  // "3" shows that a differing case and a longer path are both passed over, and that the earlier
  // of two equal names wins.
  EXPECT_EQ(*zip.readEntry(*e), "3");
  EXPECT_EQ(findZipFile(zip, "MANIFEST.JSON"), nullptr);
}

}  // namespace
}  // namespace pvx
