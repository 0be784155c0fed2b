// The safe replacement against a file system that stops taking data mid-way,
// made here with the process's file size limit (writes past it fail with
// EFBIG, the way a full disk fails them with ENOSPC).

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <set>

#include "restore/extraction.h"
#include "restore/restore_fixture.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::readFile;

// Lowers the file size limit while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved_;
    lower.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
  bool ok_ = false;
};

TEST(ExtractOneFile, AWriteThatFailsMidwayLeavesTheFileThatWasThere) {
  TempDir dir;
  std::string payload(2 << 20, '\0');
  uint32_t x = 12345;
  for (char& c : payload) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  ArchiveBuilder archive;
  archive.add("f/big.bin", payload);
  auto zip = archive.reader();
  testing::writeFile(dir / "big.bin", "the intact old file");

  Status s = ok();
  {
    FileSizeLimit limit(512 * 1024);
    ASSERT_TRUE(limit.ok());
    s = extractOneFile(zip, zip.entries()[0], dir / "big.bin");
  }
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("could not be written (")) << s.error().message;
  EXPECT_TRUE(s.error().message.ends_with("; the file already there was left as it was")) << s.error().message;
  EXPECT_EQ(readFile(dir / "big.bin"), "the intact old file");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"big.bin"});

  // With room again, the same entry comes back whole.
  EXPECT_TRUE(extractOneFile(zip, zip.entries()[0], dir / "big.bin"));
  EXPECT_EQ(readFile(dir / "big.bin"), payload);
}

}  // namespace
}  // namespace pvx
