#pragma once
// A raw deflate stream made once and reused for entry after entry, so its
// buffers are allocated (and paged in) once per writer or thread.

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace pvx {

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
