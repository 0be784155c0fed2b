#pragma once
// The file system as the program sees it: the FileSystem interface that the
// machine hands to logic, and below it the calls of this build's disk, one
// door per system. On Windows every path goes through the extended-length form
// where it is long, so paths of up to 32,000 characters work everywhere a
// short one does.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/file_io.h"

namespace pvx {

enum class FileKind {
  File,    // a regular file
  Folder,  // a folder
  Other,   // a device, a pipe, a socket
};

// What a path leads to, links followed, and whether the path itself is a link
// (as isFileSystemLink tells it).
struct FileStatus {
  FileKind kind = FileKind::Other;
  bool isLink = false;
  uint64_t size = 0;      // bytes, for a file
  int64_t modTime = 0;    // seconds since 1970 (UTC)
  bool readOnly = false;  // the owner may not write it
};

// Examines the path. NotFound when nothing is there (also a link that leads
// nowhere); other failures carry the system's reason.
Result<FileStatus> fileStatus(const std::filesystem::path& path);

// One entry of a folder: its own name and what it is. For a link the kind is
// that of the link itself as the system files it (a link to a folder is a
// Folder), without following it.
struct FolderEntry {
  std::string name;  // UTF-8
  FileKind kind = FileKind::Other;
  bool isLink = false;
};

// The folder's entries without "." and "..", in the byte order of their UTF-8
// names. Fails with the system's reason when the folder cannot be listed to
// its end (NotFound when it does not exist).
Result<std::vector<FolderEntry>> listFolder(const std::filesystem::path& folder);

// Creates the folder and every missing folder above it. Succeeds when it is
// there already; fails when something else is in the way or the system refuses.
Status createFolders(const std::filesystem::path& folder);

// Removes a file (not a folder). NotFound when it is not there.
Status removeFile(const std::filesystem::path& path);

// Moves a file to a name that must not exist yet, keeping its times and
// attributes. On one volume it is renamed; across volumes it is copied, with
// its times, and the original removed. NotFound when `from` is not there;
// fails without changing anything when `to` exists or the move is refused.
Status moveFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives the file a second name, `to`, that must not exist yet: a hard link,
// so that the data stays reachable there when the file at `from` is later
// replaced, without a copy of it being made. Where no link can be made
// (another volume, a file system without them) the file is copied with its
// times and attributes instead. NotFound when `from` is not there.
Status keepFileAs(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a folder that holds nothing. NotFound when it is not there; fails
// when it holds anything or the system refuses.
Status removeEmptyFolder(const std::filesystem::path& folder);

// Lets only the administrators and the system reach the folder and what is
// made below it (on POSIX systems: its owner alone). Fails with the system's
// reason.
Status restrictToAdministrators(const std::filesystem::path& folder);

// The files and folders of a machine. Logic reaches them only through this
// interface: the program's machine gives the disk, tests an in-memory one
// (SimFileSystem) that records what it was asked. Several threads may call it
// at once.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // What the path leads to, links followed, and whether it is a link itself.
  // NotFound when nothing is there (also a link that leads nowhere).
  virtual Result<FileStatus> status(const std::filesystem::path& path) = 0;
  // The folder's entries without "." and "..", in the byte order of their
  // UTF-8 names; links as FolderEntry tells. NotFound when it does not exist.
  virtual Result<std::vector<FolderEntry>> list(const std::filesystem::path& folder) = 0;
  // Opens a regular file for reads at any offset. NotFound when it is missing.
  virtual Result<std::unique_ptr<PositionedFile>> openForReading(const std::filesystem::path& path) = 0;
  // Creates a file that must not exist yet, open for writing, with the access
  // any new file gets in its folder. Fails when it exists or cannot be made.
  virtual Result<std::unique_ptr<PrivateFile>> createNew(const std::filesystem::path& path) = 0;
  // Sets the last-access and last-modification times to the time given in
  // seconds since 1970 (UTC).
  virtual Status setTimes(const std::filesystem::path& path, int64_t unixSeconds) = 0;
  // Creates the folder and every missing folder above it; succeeds when it is
  // there already, fails when something else is in the way.
  virtual Status createFolders(const std::filesystem::path& folder) = 0;
  // Removes a file (not a folder). NotFound when it is not there.
  virtual Status remove(const std::filesystem::path& path) = 0;
  // The bytes the user may still write on the volume that holds the path.
  virtual Result<uint64_t> freeSpace(const std::filesystem::path& path) = 0;
  // The folder the system keeps temporary files in.
  virtual Result<std::filesystem::path> temporaryFolder() = 0;
  // The path made absolute against the process's working folder; an
  // absolute path comes back as it is.
  virtual Result<std::filesystem::path> absolute(const std::filesystem::path& path) = 0;
};

// The disk of this build: the calls above on the running system.
std::unique_ptr<FileSystem> makeDiskFileSystem();

// The bytes of a file, read whole; fails as openForReading and reads do.
Result<std::string> readFileBytes(FileSystem& files, const std::filesystem::path& path);

// At most the first size bytes of a file (fewer when it is shorter).
Result<std::string> readFileStart(FileSystem& files, const std::filesystem::path& path, size_t size);

// On the disk of this build, creates a new, empty file
// ".portavex-<unique part>.tmp" in the folder of path, for data that later
// takes path's place. Fails with the system's error
// when no such file can be made.
Result<std::pair<std::filesystem::path, std::unique_ptr<PrivateFile>>> createFileBeside(
    const std::filesystem::path& path);

}  // namespace pvx
