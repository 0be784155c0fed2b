// The version-2 container opener over arbitrary bytes: whatever the input, it
// either opens or fails with one of its own errors, and what it opens seals
// and opens again to the same archive. Headers that ask for a passphrase fail
// before any key is derived, as no passphrase is given.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fingerprint/chunked_container.h"

namespace {

// The key the seed corpus was sealed with ("FuzzKey012345678").
constexpr pvx::AesKey kKey = {0x46, 0x75, 0x7a, 0x7a, 0x4b, 0x65, 0x79, 0x30,
                              0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};

bool ownError(const std::string& message) {
  for (const char* text : {pvx::kContainerTruncated, pvx::kContainerChanged, pvx::kContainerWrongKey,
                           pvx::kContainerNeedsPassphrase, "the fingerprint's container version is "})
    if (message.starts_with(text)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const pvx::ContainerSecret secret{kKey, {}};
  auto opened = pvx::openChunkedContainer(input, secret);
  if (!opened) {
    if (!ownError(opened.error().message)) {
      std::fprintf(stderr, "not one of the opener's own errors: %s\n", opened.error().message.c_str());
      std::abort();
    }
    return 0;
  }
  auto sealed = pvx::sealChunkedContainer(*opened, secret);
  if (!sealed) std::abort();
  auto again = pvx::openChunkedContainer(*sealed, secret);
  if (!again || *again != *opened) std::abort();
  return 0;
}
