// Our archives read by other zip tools, and theirs read by us: Python's
// zipfile, Info-ZIP zip, unzip and zipinfo, and 7-Zip.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "zip/parallel_zip_writer.h"
#include "zip/zip_reader.h"
#include "zip/zip_test_support.h"
#include "zip/zip_writer.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

// Holds what one command left behind. The status stays -1 when the pipe can't be opened or the
// command doesn't exit normally, for instance when a signal ends it, so a check for 0 fails in
// those cases too.
struct ToolRun {
  int status = -1;
  std::string output;
};

// Runs a shell command line, collecting standard output and error.
ToolRun run(const std::string& command) {
  ToolRun r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // The loop above has read to the end of the output by now. Closing the pipe earlier would make
  // the command's later writes fail and change the status collected here.
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Wraps the text in single quotes, where the shell leaves every other character alone. A quote
// inside closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'. Whole
// Python scripts pass through here too, newlines and double quotes included.
std::string shellQuote(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Python with the system's own modules, whatever python3 comes first on the path.
std::string python(const std::string& script, const fs::path& arg) {
  return "/usr/bin/python3 -c " + shellQuote(script) + " " + shellQuote(arg);
}

// A file that can't be opened gives an empty string, so a comparison with non-empty contents still
// fails.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An archive on disk, read at offsets as the restore reads one.
class DiskFile : public PositionedFile {
 public:
  // Takes over the descriptor, which the destructor closes. If fstat fails the size stays 0, and
  // ZipReader::open then refuses the file as too small.
  explicit DiskFile(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
  }
  ~DiskFile() override { ::close(fd_); }
  uint64_t size() const override { return size_; }
  Status readAt(uint64_t offset, void* data, size_t size) const override {
    // pread takes its own offset and leaves the descriptor's position alone, so several entry
    // readers can share one file. Callers ask for exactly the bytes they need, so fewer bytes
    // count as a failure, just as -1 does.
    const ssize_t n = ::pread(fd_, data, size, static_cast<off_t>(offset));
    return n == static_cast<ssize_t>(size) ? ok() : fail("short read");
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

// The file open for reading, or nullptr.
std::shared_ptr<PositionedFile> openDiskFile(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return nullptr;
  return std::make_shared<DiskFile>(fd);
}

// Written bytes may wait in the stream's buffer until the sink is destroyed. The tests therefore
// close the sink's scope before they hand the archive to a tool.
class FileSink : public OutputSink {
 public:
  explicit FileSink(const fs::path& p) : out_(p, std::ios::binary) {}
  Status write(const void* data, size_t size) override {
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return out_ ? ok() : fail("write failed");
  }

 private:
  std::ofstream out_;
};

class ZipInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test runs that share the temporary directory apart; whatever an
    // earlier run left under the same name is removed before use.
    dir_ = fs::temp_directory_path() / ("pvx-zip-interop-" + std::to_string(std::random_device{}()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Only the extraction test creates "x". Its files can't be deleted unless the directory itself
    // is writable, so the owner's rights are added first. The error code absorbs the failure when
    // "x" doesn't exist.
    fs::permissions(dir_ / "x", fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

struct Sample {
  std::string name;
  std::string data;
};

TEST_F(ZipInteropTest, ToolsReadOurArchives) {
  // These five become entries 0 to 4, and the four added below become 5 to 8. The checks on
  // Python's output use those positions, so a new entry anywhere but at the end shifts them.
  const std::vector<Sample> generated = {
      {"manifest.json", "{\n  \"apps\": {}\n}"}, {"apps/Caf\xc3\xa9 \xe2\x84\xa2/metadata.json", "{}"}, {"empty", ""},
      {"big/text.txt", textBytes(5 << 20)},      {"big/random.bin", randomBytes(3 << 20, 1)},
  };
  fs::path archive = dir_ / "ours.zip";
  const int64_t fileTime = 1700000000;  // 2023-11-14 22:13:20 UTC
  {
    // Written as the product writes: large entries deflated in chunks on
    // several threads.
    FileSink sink(archive);
    ZipWriter w(sink);
    auto zw = ParallelZipWriter::create(w, 2);
    ASSERT_TRUE(zw);
    for (const auto& s : generated) {
      ZipEntryHeader h;
      h.name = s.name;
      ASSERT_TRUE((*zw)->addBytes(h, s.data));
    }
    ZipEntryHeader f;
    f.name = "files/readonly.txt";
    f.fromFile = true;
    f.modTime = fileTime;
    f.readOnly = true;
    ASSERT_TRUE((*zw)->addBytes(f, "kept read-only"));
    f.name = "files/writable.txt";
    f.readOnly = false;
    ASSERT_TRUE((*zw)->addBytes(f, "writable"));
    ZipEntryHeader h;
    h.name = "deflated/elsewhere.txt";
    ASSERT_TRUE((*zw)->addBytes(h, "made on another thread"));
    // A file announced as large gets its ZIP64 field in the local header.
    h.name = "announced/large.txt";
    // The hint is 5 GiB, beyond what 32-bit size fields hold, while the data has 16 bytes. The
    // tools must still report 16.
    h.sizeHint = 5ull << 30;
    ASSERT_TRUE((*zw)->addBytes(h, "said to be large"));
    // Flushed before the close, so that entries the parallel writer may still hold reach the
    // archive before its directory is written.
    ASSERT_TRUE((*zw)->flush());
    ASSERT_TRUE(w.close());
  }

  ToolRun unzip = run("unzip -t " + shellQuote(archive));
  EXPECT_EQ(unzip.status, 0) << unzip.output;
  EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;

  ToolRun sevenZip = run("7z t " + shellQuote(archive));
  EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;
  EXPECT_NE(sevenZip.output.find("Everything is Ok"), std::string::npos) << sevenZip.output;

  ToolRun info = run("zipinfo " + shellQuote(archive));
  EXPECT_EQ(info.status, 0) << info.output;
  // The two modes come from the read-only and the writable file entry, as zipinfo renders 0100444
  // and 0100644.
  EXPECT_NE(info.output.find("-r--r--r--"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("-rw-r--r--"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("9 files"), std::string::npos) << info.output;

  // Python checks every record field it exposes and every byte of data.
  const std::string script = R"PY(
import sys, zipfile, hashlib
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    data = z.read(i)
    print(i.filename, i.compress_type, hex(i.flag_bits), i.date_time, oct(i.external_attr >> 16),
          i.external_attr & 0xffff, len(data), hashlib.sha256(data).hexdigest()[:16])
)PY";
  ToolRun py = run(python(script, archive));
  ASSERT_EQ(py.status, 0) << py.output;
  std::vector<std::string> lines;
  // Relies on print ending each line with a newline: find then succeeds every time, and the
  // position moves just past it.
  for (size_t at = 0; at < py.output.size();) {
    size_t end = py.output.find('\n', at);
    lines.push_back(py.output.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 9u) << py.output;
  // The 51 characters stop before the hash. Method 8 is deflate, and flag 0x8 announces a data
  // descriptor after the data. An all-zero DOS date reads as year 1980, month 0, day 0, which is
  // how an entry without a time appears.
  EXPECT_EQ(lines[0].substr(0, 51), "manifest.json 8 0x8 (1980, 0, 0, 0, 0, 0) 0o0 0 16 ");
  // The cut adds 8 to the match: 3 for " 8 " and 5 for "0x808". Bit 0x800 marks the name as UTF-8
  // and is set here because the name isn't plain ASCII; the ASCII names show 0x8 alone.
  EXPECT_EQ(lines[1].substr(0, lines[1].find(" 8 ") + 8), "apps/Caf\xc3\xa9 \xe2\x84\xa2/metadata.json 8 0x808");
  EXPECT_NE(lines[3].find(" 5242880 "), std::string::npos);
  EXPECT_NE(lines[4].find(" 3145728 "), std::string::npos);
  // Python takes this time from the DOS field, which counts in steps of two seconds; an even
  // second such as 20 survives it. The mode 0o100444 is a regular read-only file, and the 1 after
  // it is the DOS read-only bit.
  EXPECT_NE(lines[5].find("files/readonly.txt 8 0x8 (2023, 11, 14, 22, 13, 20) 0o100444 1 14 "), std::string::npos)
      << lines[5];
  EXPECT_NE(lines[6].find("files/writable.txt 8 0x8 (2023, 11, 14, 22, 13, 20) 0o100644 0 8 "), std::string::npos)
      << lines[6];
  EXPECT_NE(lines[7].find("deflated/elsewhere.txt 8 0x8 "), std::string::npos) << lines[7];
  EXPECT_NE(lines[8].find("announced/large.txt 8 0x8 (1980, 0, 0, 0, 0, 0) 0o0 0 16 "), std::string::npos) << lines[8];

  // unzip restores the time from the extended timestamp and keeps read-only.
  fs::path out = dir_ / "x";
  ToolRun extract = run("unzip -q " + shellQuote(archive) + " -d " + shellQuote(out));
  ASSERT_EQ(extract.status, 0) << extract.output;
  struct stat st {};
  ASSERT_EQ(::stat((out / "files/readonly.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, fileTime);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_EQ(readFile(out / "big/random.bin"), generated[4].data);
  EXPECT_EQ(readFile(out / "apps/Caf\xc3\xa9 \xe2\x84\xa2/metadata.json"), "{}");
}

TEST_F(ZipInteropTest, ToolsReadMoreThan65535Entries) {
  fs::path archive = dir_ / "many.zip";
  // The classic end record counts entries in 16 bits. 65537 would wrap to 1 there, so a tool finds
  // all entries only through the ZIP64 end record. Numbering starts at 0, which makes e/65536 the
  // last name.
  const int count = 65537;
  {
    FileSink sink(archive);
    ZipWriter w(sink);
    for (int i = 0; i < count; ++i) {
      ZipEntryHeader h;
      h.name = "e/" + std::to_string(i);
      ASSERT_TRUE(addWholeEntry(w, h, std::to_string(i)));
    }
    ASSERT_TRUE(w.close());
  }
  ToolRun py = run(python(R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = z.namelist()
print(len(names), names[-1], z.read(names[-1]).decode())
)PY",
                          archive));
  EXPECT_EQ(py.output, "65537 e/65536 65536\n");
  ToolRun unzip = run("unzip -tq " + shellQuote(archive));
  EXPECT_EQ(unzip.status, 0) << unzip.output.substr(0, 2000);
  ToolRun sevenZip = run("7z t " + shellQuote(archive));
  EXPECT_EQ(sevenZip.status, 0) << sevenZip.output.substr(0, 2000);
  EXPECT_NE(sevenZip.output.find("Files: 65537"), std::string::npos) << sevenZip.output.substr(0, 2000);
  ToolRun info = run("zipinfo -t " + shellQuote(archive));
  EXPECT_NE(info.output.find("65537 files"), std::string::npos) << info.output;
}

// Writes a file, leaving holes where whole file-system blocks are zero, so
// that archives of several GiB of zeros cost little disk and time.
class SparseFileSink : public OutputSink {
 public:
  explicit SparseFileSink(const fs::path& p) : fd_(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {}
  ~SparseFileSink() override {
    if (fd_ >= 0) {
      // A skipped block doesn't extend the file, so a hole at the very end would be lost without
      // setting the length here.
      if (::ftruncate(fd_, static_cast<off_t>(pos_)) != 0) std::perror("ftruncate");
      ::close(fd_);
    }
  }
  Status write(const void* data, size_t size) override {
    static const char zeros[kBlock] = {};
    const char* in = static_cast<const char*>(data);
    while (size > 0) {
      // Goes at most to the next block boundary: at position 100 a long write first takes 3996
      // bytes. Only a full, aligned block of zeros is skipped, and the length test comes first so
      // that memcmp doesn't read past a shorter piece.
      size_t n = std::min<size_t>(size, kBlock - pos_ % kBlock);
      if (n != kBlock || std::memcmp(in, zeros, kBlock) != 0) {
        if (::pwrite(fd_, in, n, static_cast<off_t>(pos_)) != static_cast<ssize_t>(n)) return fail("write failed");
      }
      pos_ += n;
      in += n;
      size -= n;
    }
    return ok();
  }

 private:
  static constexpr size_t kBlock = 4096;
  int fd_;
  uint64_t pos_ = 0;
};

TEST_F(ZipInteropTest, ToolsReadAnArchiveLargerThan4GiB) {
  // One entry of zeros in stored deflate blocks, so that its compressed size,
  // its uncompressed size, the offset of the entry after it and the offset of
  // the central directory all pass 4 GiB.
  constexpr size_t kBlockData = 65531;  // a stored block of 64 KiB with its 5-byte header
  // 65536 blocks would hold only 4294639616 bytes, just under 4 GiB. 64 more bring the data to
  // 4298833600. The count must stay a multiple of 64, because the blocks are written 64 at a time,
  // in 1025 chunks.
  constexpr uint64_t kBlocks = 65600;
  std::string chunk;
  for (int i = 0; i < 64; ++i) {
    // A zero byte marks a stored block that isn't the last, then come the length 0xfffb (65531),
    // low byte first, and its complement 0x0004. The explicit 5 is needed because the literal
    // contains NUL bytes.
    chunk += std::string("\x00\xfb\xff\x04\x00", 5);
    chunk += std::string(kBlockData, '\0');
  }
  const std::string blockOfZeros(kBlockData, '\0');
  const uint32_t blockCrc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(blockOfZeros.data()), kBlockData));
  uint32_t crc = 0;
  // Builds the checksum of the whole entry from that of one block, without hashing 4 GiB. It
  // starts from 0, the CRC of no data.
  for (uint64_t i = 0; i < kBlocks; ++i) crc = static_cast<uint32_t>(crc32_combine(crc, blockCrc, kBlockData));
  const uint64_t size = kBlocks * kBlockData;
  ASSERT_GT(size, 0xffffffffull);

  fs::path archive = dir_ / "large.zip";
  {
    SparseFileSink sink(archive);
    ZipWriter w(sink);
    ZipEntryHeader h;
    h.name = "before.txt";
    ASSERT_TRUE(addWholeEntry(w, h, "before"));
    // Streamed without knowing the size up front: the local header has no
    // ZIP64 field, the descriptor and the directory carry 8-byte sizes.
    h.name = "zeros.bin";
    ASSERT_TRUE(w.beginDeflatedEntry(h));
    for (uint64_t i = 0; i < kBlocks; i += 64) ASSERT_TRUE(w.writeDeflated(chunk.data(), chunk.size()));
    // Every block so far has its final bit clear, so the stream would have no end without this
    // one.
    ASSERT_TRUE(w.writeDeflated("\x01\x00\x00\xff\xff", 5));  // the final, empty block
    ASSERT_TRUE(w.endDeflatedEntry(crc, size));
    h.name = "after.txt";
    ASSERT_TRUE(addWholeEntry(w, h, "after"));
    ASSERT_TRUE(w.close());
    EXPECT_GT(w.bytesWritten(), 0x100000000ull);
  }
  ToolRun py = run(python(R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print([(i.filename, i.file_size, i.header_offset > 0xffffffff) for i in z.infolist()], z.read("after.txt").decode())
)PY",
                          archive));
  // Only after.txt starts beyond 4 GiB; zeros.bin begins right behind the small first entry.
  EXPECT_EQ(py.output, "[('before.txt', 6, False), ('zeros.bin', 4298833600, False), ('after.txt', 5, True)] after\n")
      << py.output;
  // unzip tests the entries around the large one (its directory record, and
  // a local header beyond 4 GiB); 7-Zip tests every byte.
  ToolRun unzip = run("unzip -t " + shellQuote(archive) + " before.txt after.txt");
  EXPECT_EQ(unzip.status, 0) << unzip.output;
  EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;
  EXPECT_NE(unzip.output.find("for the 2 files tested."), std::string::npos) << unzip.output;
  ToolRun sevenZip = run("7z t " + shellQuote(archive));
  EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;
  EXPECT_NE(sevenZip.output.find("Everything is Ok"), std::string::npos) << sevenZip.output;
  ToolRun info = run("zipinfo " + shellQuote(archive));
  EXPECT_NE(info.output.find("4298833600"), std::string::npos) << info.output;

  // And we read it back, every byte checked against the CRC.
  auto src = openDiskFile(archive);
  ASSERT_TRUE(src);
  auto r = ZipReader::open(src);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->entries().size(), 3u);
  EXPECT_EQ(r->entries()[1].uncompressedSize, size);
  EXPECT_GT(r->entries()[2].localHeaderOffset, 0xffffffffull);
  EXPECT_EQ(*r->readEntry(r->entries()[2]), "after");
  // Streamed, because readEntry refuses anything above 16 MiB.
  auto reader = r->openEntry(r->entries()[1]);
  ASSERT_TRUE(reader);
  std::string buf(1 << 20, '\0');
  uint64_t total = 0;
  for (;;) {
    auto n = (*reader)->read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().message;
    // The reader compares length and checksum only when it reaches the end, so the loop has to go
    // on until it gets 0.
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, size);
}

// Archives made by the other tools, in the forms they write.
TEST_F(ZipInteropTest, WeReadArchivesMadeByTools) {
  fs::path src = dir_ / "src";
  fs::create_directories(src / "sub");
  const std::string text = textBytes(400000);
  const std::string random = randomBytes(200000, 2);
  std::ofstream(src / "text.txt", std::ios::binary) << text;
  std::ofstream(src / "sub" / "random.bin", std::ios::binary) << random;
  std::ofstream(src / "empty.txt", std::ios::binary).flush();
  std::ofstream(src / "caf\xc3\xa9.txt", std::ios::binary) << "accent";
  struct stat st {};
  ASSERT_EQ(::stat((src / "text.txt").c_str(), &st), 0);

  // Running inside src gives the entries relative names such as sub/random.bin, and puts ../t.zip
  // directly in dir_.
  const std::string cd = "cd " + shellQuote(src) + " && ";
  const std::string files = " text.txt sub/random.bin empty.txt caf\xc3\xa9.txt";
  struct Maker {
    const char* what;
    std::string command;
    // Whether the archive is expected to carry the exact modification time. A DOS time alone has
    // two-second steps and no time zone, so it isn't compared with the file's own.
    bool hasUnixTime;
  } makers[] = {
      {"Info-ZIP zip, no extra fields", cd + "zip -q -X ../t.zip" + files, false},
      {"Info-ZIP zip", cd + "zip -q ../t.zip" + files, true},
      {"Info-ZIP zip, stored", cd + "zip -q -0 ../t.zip" + files, true},
      {"Info-ZIP zip, ZIP64", cd + "zip -q -fz ../t.zip" + files, true},
      {"Info-ZIP zip, streamed (data descriptors)", cd + "zip -q -" + files + " | cat > ../t.zip", true},
      {"7-Zip", cd + "7z a -tzip ../t.zip" + files + " >/dev/null", false},
      {"7-Zip, stored", cd + "7z a -tzip -mx0 ../t.zip" + files + " >/dev/null", false},
      {"Python zipfile",
       cd +
           python(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for n in sys.argv[2:]: z.write(n)
)PY",
                  "../t.zip") +
           files,
       false},
      {"Python zipfile, streamed (data descriptors, ZIP64)",
       cd +
           python(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.stdout.buffer, "w", zipfile.ZIP_DEFLATED) as z:
    for n in sys.argv[2:]:
        with open(n, "rb") as f, z.open(n, "w", force_zip64=True) as out:
            out.write(f.read())
)PY",
                  "-") +
           files + " | cat > ../t.zip",
       false},
  };
  for (const auto& m : makers) {
    SCOPED_TRACE(m.what);
    // zip and 7z add to an archive that already exists, so one left by the previous maker would
    // mix into this one's result.
    fs::remove(dir_ / "t.zip");
    ToolRun made = run(m.command);
    ASSERT_EQ(made.status, 0) << made.output;
    auto source = openDiskFile(dir_ / "t.zip");
    ASSERT_TRUE(source);
    auto r = ZipReader::open(source);
    ASSERT_TRUE(r) << r.error().message;
    std::map<std::string, std::string> got;
    for (const auto& e : r->entries()) {
      auto data = r->readEntry(e);
      ASSERT_TRUE(data) << e.name << ": " << data.error().message;
      got[e.name] = *data;
      if (e.name == "text.txt" && m.hasUnixTime) {
        EXPECT_EQ(e.modTime, st.st_mtime);
      }
    }
    // Must come before the lookups: indexing the map inserts a missing name with an empty string,
    // which would pass for empty.txt.
    EXPECT_EQ(got.size(), 4u);
    EXPECT_EQ(got["text.txt"], text);
    EXPECT_EQ(got["sub/random.bin"], random);
    EXPECT_EQ(got["empty.txt"], "");
    EXPECT_EQ(got["caf\xc3\xa9.txt"], "accent");
  }
}

}  // namespace
}  // namespace pvx
