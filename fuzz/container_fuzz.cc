// The container opener over arbitrary input, both ways: in memory (the
// version the first bytes suggest) and streaming into a temporary file, which
// tells the versions apart itself. Both must agree, byte for byte or error for
// error.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fingerprint/container.h"

namespace {

// The key the seed corpus was sealed with.
constexpr pvx::ContainerKey kKey = {0x46, 0x75, 0x7a, 0x7a, 0x4b, 0x65, 0x79, 0x30,
                                    0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};

std::string readAll(const pvx::PositionedFile& file) {
  std::string out(file.size(), '\0');
  if (!file.readAt(0, out.data(), out.size())) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const pvx::ContainerSecret secret{kKey, {}};
  auto memory = pvx::looksLikeChunkedContainer(text.substr(0, 8)) ? pvx::openChunkedContainer(text, secret)
                                                                  : pvx::DecryptGCM(text, kKey);

  static const std::filesystem::path input =
      std::filesystem::temp_directory_path() / ("pvx-container-fuzz-" + std::to_string(::getpid()));
  std::ofstream(input, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(size));
  auto streamed = pvx::openContainerToScratchFile(input, secret);

  if (memory.has_value() != streamed.has_value()) std::abort();
  if (!memory) {
    if (memory.error().message != streamed.error().message) std::abort();
    return 0;
  }
  if (readAll(*streamed->archive) != *memory) std::abort();
  return 0;
}
