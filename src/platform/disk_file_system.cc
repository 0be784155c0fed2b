// The disk as a FileSystem: the system calls of this build (file_system-*,
// file_io-*, file_times-*) behind the interface that logic is handed.

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "base/utf8_path.h"

#include "platform/file_system.h"
#include "platform/file_times.h"

namespace pvx {
namespace {

// Holds no state: each call goes straight to a platform function or the standard library. The
// library calls take an error_code, so that a failure comes back as a Result instead of an
// exception.
class DiskFileSystem : public FileSystem {
 public:
  Result<FileStatus> status(const std::filesystem::path& path) override { return fileStatus(path); }
  Result<std::vector<FolderEntry>> list(const std::filesystem::path& folder) override { return listFolder(folder); }
  Result<std::unique_ptr<PositionedFile>> openForReading(const std::filesystem::path& path) override {
    return openPositionedFile(path);
  }
  Result<std::unique_ptr<PrivateFile>> createNew(const std::filesystem::path& path) override {
    return createNewFile(path);
  }
  Status setTimes(const std::filesystem::path& path, int64_t unixSeconds) override {
    return setFileTimes(path, unixSeconds);
  }
  // Qualified, since the bare name would find this method itself and recurse without end.
  Status createFolders(const std::filesystem::path& folder) override { return pvx::createFolders(folder); }
  Status remove(const std::filesystem::path& path) override { return removeFile(path); }
  Result<uint64_t> freeSpace(const std::filesystem::path& path) override {
    std::error_code ec;
    auto space = std::filesystem::space(path, ec);
    if (ec) return fail(ec.message(), ec.value());
    // The space this process may use, which can be less than what is free on the volume.
    return space.available;
  }
  Result<std::filesystem::path> temporaryFolder() override {
    std::error_code ec;
    auto folder = std::filesystem::temp_directory_path(ec);
    if (ec) return fail("temporary folder: " + ec.message(), ec.value());
    return folder;
  }
  Result<std::filesystem::path> absolute(const std::filesystem::path& path) override {
    std::error_code ec;
    auto whole = std::filesystem::absolute(path, ec);
    if (ec) return fail("working folder: " + ec.message(), ec.value());
    return whole;
  }
};

}  // namespace

std::unique_ptr<FileSystem> makeDiskFileSystem() { return std::make_unique<DiskFileSystem>(); }

// Makes a new file in the folder of `path`, so that a later rename onto `path` stays on one
// volume. The name is handed back with the open file, because PrivateFile has no call that tells
// it.
Result<std::pair<std::filesystem::path, std::unique_ptr<PrivateFile>>> createFileBeside(
    const std::filesystem::path& path) {
  // Unique within the process without asking the system for randomness per
  // file: the start time mixed with a count.
  static std::atomic<uint64_t> counter{0};
  const uint64_t start = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  Error last;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The start stays fixed within a call and the multiplier is odd, so different counts give
    // different tags: count 0 gives the start itself, and a retry gets a new name.
    uint64_t tag = start ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    std::filesystem::path temp =
        path.parent_path() /
        pathFromUtf8(".portavex-" + bytesToHex(reinterpret_cast<const uint8_t*>(&tag), sizeof tag) + ".tmp");
    auto file = createNewFile(temp);
    if (file) return std::pair{std::move(temp), std::move(*file)};
    last = file.error();
    // Nothing at the name means that creation failed for another reason, such as a missing folder.
    // If something is there, the next count is tried, up to eight names in all.
    if (!fileStatus(temp)) break;  // not a clash of names: trying again will not help
  }
  return fail(last);
}

}  // namespace pvx
