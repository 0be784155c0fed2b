// File times on POSIX systems.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/file_times.h"

namespace pvx {

Status setFileTimes(const std::filesystem::path& path, int64_t unixSeconds) {
  // Access time comes first, then modification time. The nanoseconds stay zero, so both land on
  // the whole second. With flags 0, a link is followed to its file.
  struct timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(unixSeconds);
  times[1].tv_sec = static_cast<time_t>(unixSeconds);
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    return fail("set times of " + path.string() + ": " + std::strerror(errno), errno);
  return ok();
}

}  // namespace pvx
