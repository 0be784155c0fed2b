#pragma once
// Files the program reads at any offset from several threads at once, and
// private files it creates for data nobody else may see.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/positioned_file.h"

namespace pvx {

// Opens a file for positioned reads; fails with the system's error
// (NotFound for a missing file).
Result<std::unique_ptr<PositionedFile>> openPositionedFile(const std::filesystem::path& path);

// A new file open for writing, closed when destroyed.
class PrivateFile {
 public:
  virtual ~PrivateFile() = default;
  // Appends all of data; fails with the system's error.
  virtual Status write(const void* data, size_t size) = 0;
  // Sets the file's size before its data is written, so that the system finds
  // room for all of it at once (a full disk fails here, before any writing).
  // The data is then written from the start. Fails with the system's error.
  virtual Status reserve(uint64_t size) = 0;
  // Sets the last-access and last-modification time, in seconds since 1970
  // (UTC), through the open file; call it after the last write. Fails with the
  // system's error.
  virtual Status setTimes(int64_t unixSeconds) = 0;
  // Flushes and closes; fails when the data could not be stored.
  virtual Status close() = 0;
  // Closes the file and puts it in the place of `to` in one step on one
  // volume: whoever opens `to` sees the old file or this one, never a mix. On
  // Windows it is renamed through the open handle before it is closed, which
  // saves opening it again by name. Fails with the system's error; the file is
  // then closed under its own name and `to` left as it was (on Windows a
  // read-only file or one that another program holds open is not replaced).
  virtual Status closeInPlaceOf(const std::filesystem::path& to) = 0;
};

// Creates a file that must not exist yet, readable and writable by the owner
// alone where the system has file modes. Fails when it exists or cannot be made.
Result<std::unique_ptr<PrivateFile>> createPrivateFile(const std::filesystem::path& path);

// Creates a file that must not exist yet, open for writing, with the access
// any new file gets in its folder (unlike createPrivateFile on POSIX systems).
// Fails when it exists or cannot be made.
Result<std::unique_ptr<PrivateFile>> createNewFile(const std::filesystem::path& path);

// A file that records are added to at its end, each on the disk before the
// call returns. Closed when destroyed.
class DurableLog {
 public:
  virtual ~DurableLog() = default;
  // Writes all of data at the end of the file and waits until the system has
  // stored it. Fails with the system's error.
  virtual Status append(std::string_view data) = 0;
};

// Opens the file for durable appends, creating it (owner-only where the
// system has file modes) when it is not there yet.
Result<std::unique_ptr<DurableLog>> openDurableLog(const std::filesystem::path& path);

// A private file that is gone from the disk as soon as nobody holds it, even
// when the process is killed: written once from the start, then read at
// offsets through the same open file.
class ScratchFile {
 public:
  virtual ~ScratchFile() = default;
  // Appends all of data; fails with the system's error.
  virtual Status write(const void* data, size_t size) = 0;
  // Ends the writing and hands the file over for reading, sized as written.
  // Call it once; the scratch file holds nothing afterwards.
  virtual std::unique_ptr<PositionedFile> finishWriting() = 0;
};

// Creates a scratch file that must not exist yet, owner-only like
// createPrivateFile. Its name is removed at once (POSIX) or with the last
// handle (Windows).
Result<std::unique_ptr<ScratchFile>> createScratchFile(const std::filesystem::path& path);

}  // namespace pvx
