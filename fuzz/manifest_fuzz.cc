// The listing's reading of an archive's manifest over arbitrary bytes: the
// archive opened, its first top-level "manifest.json" read whole (bounded)
// and decoded. Every input ends in a manifest or an error, never a crash, a
// hang or more memory than the bound on an entry read whole.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fingerprint/layout.h"
#include "zip/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = pvx::ZipReader::open(pvx::memoryFile(std::string(reinterpret_cast<const char*>(data), size)));
  if (!reader) return 0;
  for (const auto& entry : reader->entries()) {
    if (entry.name != "manifest.json") continue;
    auto text = reader->readEntry(entry);
    if (!text) return 0;
    if (text->size() > pvx::ZipReader::kMaxWholeEntry) std::abort();
    (void)pvx::parseManifest(*text);
    return 0;
  }
  return 0;
}
