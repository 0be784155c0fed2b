// The random source on Windows: RtlGenRandom, the system's generator as
// advapi32 (loaded anyway, for the registry) hands it out. The newer
// BCryptGenRandom needs bcrypt.dll, which costs megabytes of working set
// under Wine (it brings a TLS library along); a library's own pool costs as
// much for its entropy gathering at first use.

#include <windows.h>
// After windows.h, whose types it uses.
#include <ntsecapi.h>

#include <algorithm>

#include "platform/system_random.h"

namespace pvx {

Status systemRandom(void* data, size_t size) {
  auto* out = static_cast<unsigned char*>(data);
  while (size > 0) {
    const ULONG piece = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    if (!RtlGenRandom(out, piece)) return fail("the system's random source gave no bytes");
    out += piece;
    size -= piece;
  }
  return ok();
}

}  // namespace pvx
