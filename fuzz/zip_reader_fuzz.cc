// The zip reader over arbitrary bytes: opening and reading every entry must
// end in data or an error, never a crash, a hang or a read out of bounds, and
// data that reads to the end without an error has its recorded size.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "zip/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = pvx::ZipReader::open(pvx::memoryFile(std::string(reinterpret_cast<const char*>(data), size)));
  if (!reader) return 0;
  // Deflate can claim up to about 1000 times its input; cap the work per input.
  uint64_t budget = 64 << 20;
  static char buf[64 * 1024];
  size_t index = 0;
  for (const auto& entry : reader->entries()) {
    if (++index > 256) break;
    auto er = reader->openEntry(entry);
    if (!er) continue;
    uint64_t total = 0;
    for (;;) {
      auto n = (*er)->read(buf, sizeof buf);
      if (!n) break;
      if (*n == 0) {
        if (total != entry.uncompressedSize) std::abort();
        break;
      }
      total += *n;
      if (total > entry.uncompressedSize) std::abort();
      if (total >= budget) return 0;
    }
    budget -= total;
  }
  return 0;
}
