// Positioned reads and private files on POSIX systems.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_io.h"

namespace pvx {
namespace {

// ENOENT alone becomes a NotFound error, which callers tell apart with isNotFound(). The code
// comes in as an argument, so building the message cannot change it.
Error errnoError(const std::filesystem::path& path, int code) {
  std::string message = "open " + path.string() + ": " + std::strerror(code);
  return code == ENOENT ? notFoundError(message, code) : makeError(message, code);
}

// Owns one descriptor; a negative number means none. It cannot be copied, because a second close
// of the same number could hit a file opened in the meantime.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all of data at the file position.
Status writeAll(int fd, const void* data, size_t size) {
  const auto* in = static_cast<const char*>(data);
  while (size > 0) {
    // The system may take less than asked: if 6 of 10 bytes go out, the loop comes back for the
    // other 4. An interrupted call wrote nothing and is repeated unchanged.
    ssize_t n = ::write(fd, in, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("write: ") + std::strerror(errno), errno);
    in += n;
    size -= static_cast<size_t>(n);
  }
  return ok();
}

// Reads with pread, which neither uses nor moves the file position, so threads can share one
// object without a lock. The size is the one given at construction and does not follow later
// changes to the file.
class PosixPositionedFile : public PositionedFile {
 public:
  PosixPositionedFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const override { return size_; }
  Status readAt(uint64_t offset, void* data, size_t size) const override {
    auto* out = static_cast<char*>(data);
    while (size > 0) {
      ssize_t n = ::pread(fd_.get(), out, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::string("read: ") + std::strerror(errno), errno);
      // Zero bytes means the end was reached before the request was filled; without this return
      // the loop would never finish.
      if (n == 0) return fail("read: unexpected end of file");
      out += n;
      size -= static_cast<size_t>(n);
      offset += static_cast<uint64_t>(n);
    }
    return ok();
  }

 private:
  Fd fd_;
  uint64_t size_;
};

class PosixPrivateFile : public PrivateFile {
 public:
  PosixPrivateFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  Status write(const void* data, size_t size) override { return writeAll(fd_.get(), data, size); }
  // Also sets the file's length, so fewer bytes written later leave zeros at the end: reserving
  // 100 and writing 60 still gives 100 bytes.
  Status reserve(uint64_t size) override {
    // The system call rejects a length of zero, and there is nothing to reserve.
    if (size == 0) return ok();
    // Blocks for all of it, without moving the file position; a file system
    // that cannot reserve them gets the data as it comes.
    if (::fallocate(fd_.get(), 0, 0, static_cast<off_t>(size)) == 0) return ok();
    if (errno == EOPNOTSUPP || errno == ENOSYS) return ok();
    return fail(std::string("reserve: ") + std::strerror(errno), errno);
  }
  Status setTimes(int64_t unixSeconds) override {
    // The first entry is the access time, the second the modification time; the nanoseconds stay
    // zero.
    struct timespec times[2] = {};
    times[0].tv_sec = static_cast<time_t>(unixSeconds);
    times[1].tv_sec = static_cast<time_t>(unixSeconds);
    if (::futimens(fd_.get(), times) != 0) return fail(std::string("set times: ") + std::strerror(errno), errno);
    return ok();
  }
  Status close() override {
    // Given up before closing, so that neither the destructor nor a second call closes the number
    // again, even when this close fails. A second call returns ok.
    int fd = fd_.release();
    if (fd >= 0 && ::close(fd) != 0) return fail(std::string("close: ") + std::strerror(errno), errno);
    return ok();
  }
  Status closeInPlaceOf(const std::filesystem::path& to) override {
    // Closed first: a close that reports lost data must leave the old file.
    if (auto s = close(); !s) return s;
    // Replaces `to` in one step. When it fails, for instance across volumes, the closed file stays
    // under path_ and `to` is untouched.
    if (::rename(path_.c_str(), to.c_str()) != 0) return fail(std::string("rename: ") + std::strerror(errno), errno);
    return ok();
  }

 private:
  Fd fd_;
  std::filesystem::path path_;  // the name it was made under
};

class PosixScratchFile : public ScratchFile {
 public:
  explicit PosixScratchFile(int fd) : fd_(fd) {}
  Status write(const void* data, size_t size) override {
    auto s = writeAll(fd_.get(), data, size);
    if (s) written_ += size;
    return s;
  }
  // The same descriptor goes on to the reader, as the file has no name left to open. Its position
  // at the end does not matter to pread, and written_ becomes the size that readers see.
  std::unique_ptr<PositionedFile> finishWriting() override {
    return std::make_unique<PosixPositionedFile>(fd_.release(), written_);
  }

 private:
  Fd fd_;
  uint64_t written_ = 0;
};

}  // namespace

Result<std::unique_ptr<PositionedFile>> openPositionedFile(const std::filesystem::path& path) {
  // Held by Fd from the start, so the early returns below close it; release() hands it on only on
  // success.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errnoError(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errnoError(path, errno));
  // Opening a folder for reading succeeds on POSIX systems, so it has to be refused here. The
  // check looks at the open descriptor and so at the very file that will be read.
  if (!S_ISREG(st.st_mode)) return fail("open " + path.string() + ": not a regular file");
  return std::make_unique<PosixPositionedFile>(fd.release(), static_cast<uint64_t>(st.st_size));
}

Result<std::unique_ptr<PrivateFile>> createPrivateFile(const std::filesystem::path& path) {
  // O_EXCL with O_NOFOLLOW: never reuse a file or follow a link someone else
  // placed at the name; mode 0600 from the first moment on.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoError(path, errno));
  return std::make_unique<PosixPrivateFile>(fd, path);
}

Result<std::unique_ptr<PrivateFile>> createNewFile(const std::filesystem::path& path) {
  // The process's umask takes bits away from 0666: with 022 the file gets 0644.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errnoError(path, errno));
  return std::make_unique<PosixPrivateFile>(fd, path);
}

namespace {

// Each append is one full write followed by fsync, so ok means that the system reported the record
// stored. Each append therefore waits for the disk.
class PosixDurableLog : public DurableLog {
 public:
  explicit PosixDurableLog(int fd) : fd_(fd) {}
  Status append(std::string_view data) override {
    if (auto s = writeAll(fd_.get(), data.data(), data.size()); !s) return s;
    if (::fsync(fd_.get()) != 0) return fail(std::string("fsync: ") + std::strerror(errno), errno);
    return ok();
  }

 private:
  Fd fd_;
};

}  // namespace

Result<std::unique_ptr<DurableLog>> openDurableLog(const std::filesystem::path& path) {
  // Without O_EXCL an existing log is continued, and O_APPEND puts each write at its current end.
  // The mode counts only when the file is created; an existing one keeps its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoError(path, errno));
  return std::make_unique<PosixDurableLog>(fd);
}

Result<std::unique_ptr<ScratchFile>> createScratchFile(const std::filesystem::path& path) {
  // Open for reading too, because finishWriting passes this descriptor to the reader.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(errnoError(path, errno));
  // The open descriptor keeps the data; without a name the system frees it
  // when the descriptor closes, however the process ends.
  if (::unlink(path.c_str()) != 0) {
    std::string message = "unlink " + path.string() + ": " + std::strerror(errno);
    return fail(message, errno);
  }
  return std::make_unique<PosixScratchFile>(fd.release());
}

}  // namespace pvx
