#pragma once
// A raw deflate stream made once and reused for entry after entry, so its
// buffers are allocated (and paged in) once per writer or thread.

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace pvx {

// What every raw deflate stream of the program shares. The first bytes of a
// stream (or of a chunk of one) decide whether the rest is worth compressing:
// packed data (media, archives) costs as much to deflate as text and gains
// nothing, while stored blocks keep it in the stream almost for free.
inline constexpr int kDeflateLevel = 6;
inline constexpr size_t kDeflateProbeBytes = 64 * 1024;
// Whether `out` compressed bytes for `in` input bytes are worth going on with.
inline bool compressionPaysOff(uint64_t in, uint64_t out) { return out * 100 <= in * 95; }

// Sets up a raw deflate stream (no zlib header) at kDeflateLevel.
Status initRawDeflate(z_stream& stream);
// The error of a failed zlib call: "<what>: zlib error <rc>".
Status zlibError(const char* what, int rc);

class Deflater {
 public:
  // Receives compressed bytes as they come out.
  using Emit = std::function<Status(const char* data, size_t size)>;

  // Fails only when zlib cannot allocate its state.
  static Result<std::unique_ptr<Deflater>> create();
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Starts a new stream at the normal level.
  Status reset();
  // Compresses data, handing full output chunks to emit.
  Status write(const void* data, size_t size, const Emit& emit);
  // Ends the stream and hands out the rest.
  Status finish(const Emit& emit);

  uint64_t totalIn() const { return totalIn_; }
  uint64_t totalOut() const { return totalOut_; }
  // Whether this stream went over to stored blocks.
  bool storing() const { return storing_; }

 private:
  Deflater() = default;
  Status run(int flush, const Emit& emit);
  Status drain(const Emit& emit);
  Status switchToStored(const Emit& emit);

  z_stream stream_{};
  bool initialized_ = false;
  std::unique_ptr<char[]> out_;
  bool probing_ = true;
  bool storing_ = false;
  uint64_t totalIn_ = 0;
  uint64_t totalOut_ = 0;
};

}  // namespace pvx
