#pragma once
// The simulated file system: files, folders and links in memory, with switches
// that make a call on one path fail, and a record of every call asked of it.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace pvx {

class SimFileSystem : public FileSystem {
 public:
  // Fixtures, not recorded. Paths are taken lexically normal, and the folders
  // above a new entry are made as needed.
  void addFile(const std::filesystem::path& path, std::string content, int64_t modTime = 0, bool readOnly = false);
  void addFolder(const std::filesystem::path& path);
  // A symbolic link to target (relative targets from the link's folder).
  void addLink(const std::filesystem::path& path, const std::filesystem::path& target);
  // Something that is neither a file nor a folder: a pipe, a device.
  void addOther(const std::filesystem::path& path);
  // Calls on exactly this path (before links are followed) fail with the
  // error: every call, or only those of the kind given ("status", "open", ...
  // as calls() names them).
  void failOn(const std::filesystem::path& path, Error error, std::string kind = {});
  // The file opens, but every read of it fails with the error.
  void failReadsOf(const std::filesystem::path& path, Error error);
  void setFreeSpace(uint64_t bytes);
  void setTemporaryFolder(const std::filesystem::path& folder);

  // A file's bytes now (links followed); nothing when no file is there.
  std::optional<std::string> contentOf(const std::filesystem::path& path) const;
  // What was asked, in order: "status P", "list P", "open P", "create P",
  // "times P SECONDS", "folders P", "remove P", "space P", "temp".
  std::vector<std::string> calls() const;

  Result<FileStatus> status(const std::filesystem::path& path) override;
  Result<std::vector<FolderEntry>> list(const std::filesystem::path& folder) override;
  Result<std::unique_ptr<PositionedFile>> openForReading(const std::filesystem::path& path) override;
  Result<std::unique_ptr<PrivateFile>> createNew(const std::filesystem::path& path) override;
  Status setTimes(const std::filesystem::path& path, int64_t unixSeconds) override;
  Status createFolders(const std::filesystem::path& folder) override;
  Status remove(const std::filesystem::path& path) override;
  Result<uint64_t> freeSpace(const std::filesystem::path& path) override;
  Result<std::filesystem::path> temporaryFolder() override;
  // Path arithmetic against the working folder "/work"; not recorded.
  Result<std::filesystem::path> absolute(const std::filesystem::path& path) override;

 private:
  struct Node {
    FileKind kind = FileKind::Folder;
    std::shared_ptr<std::string> data;  // a file's bytes, shared with its open readers and writer
    int64_t modTime = 0;
    bool readOnly = false;
    std::optional<std::filesystem::path> linkTarget;  // set for a link
    std::optional<Error> readError;
  };
  class Writer;

  // Records the call ("kind path detail") and answers the switch set for it, if any.
  std::optional<Error> beginLocked(const std::string& kind, const std::filesystem::path& path,
                                   const std::string& detail = {});
  void addLocked(const std::filesystem::path& path, Node node);
  // The entry the path leads to with links followed (its normal path), or NotFound.
  Result<std::filesystem::path> resolveLocked(const std::filesystem::path& path) const;

  mutable std::mutex mutex_;
  std::map<std::filesystem::path, Node> nodes_;
  struct Failure {
    Error error;
    std::string kind;  // empty: every kind
  };
  std::map<std::filesystem::path, Failure> failures_;
  std::vector<std::string> calls_;
  uint64_t freeSpace_ = uint64_t{1} << 40;
  std::filesystem::path temporaryFolder_ = "/tmp";
};

}  // namespace pvx
