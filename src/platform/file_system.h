#pragma once
// The file-system calls that walks, the folder browser, file capture and
// extraction make, through one door per system. On Windows every path goes
// through the extended-length form where it is long, so paths of up to 32,000
// characters work everywhere a short one does.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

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
  uint64_t size = 0;       // bytes, for a file
  int64_t modTime = 0;     // seconds since 1970 (UTC)
  bool readOnly = false;   // the owner may not write it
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

}  // namespace pvx
