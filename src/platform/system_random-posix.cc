// The random source on POSIX systems: the kernel's generator.

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/system_random.h"

namespace pvx {

Status systemRandom(void* data, size_t size) {
  auto* out = static_cast<unsigned char*>(data);
  while (size > 0) {
    // Requests above 256 bytes may be answered in part.
    const ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("the system's random source failed: ") + std::strerror(errno), errno);
    }
    out += got;
    size -= static_cast<size_t>(got);
  }
  return ok();
}

}  // namespace pvx
