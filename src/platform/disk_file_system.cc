// The disk as a FileSystem: the system calls of this build (file_system-*,
// file_io-*, file_times-*) behind the interface that logic is handed.

#include <system_error>

#include "platform/file_system.h"
#include "platform/file_times.h"

namespace pvx {
namespace {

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
  Status createFolders(const std::filesystem::path& folder) override { return pvx::createFolders(folder); }
  Status remove(const std::filesystem::path& path) override { return removeFile(path); }
  Result<uint64_t> freeSpace(const std::filesystem::path& path) override {
    std::error_code ec;
    auto space = std::filesystem::space(path, ec);
    if (ec) return fail(ec.message(), ec.value());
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

}  // namespace pvx
