#pragma once
// Raw deflate streams, made whole or piece by piece. One Deflater is made once
// and reused for piece after piece, so its zlib state is allocated (and paged
// in) once per thread.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace pvx {

// Level 5 rather than zlib's default 6: on installed software (program
// libraries, documentation, headers) it writes 0.8% more bytes in two thirds
// of the time, and deflating is most of what packing costs.
inline constexpr int kDeflateLevel = 5;
// The first bytes of a piece decide whether the rest is worth compressing:
// packed data (media, archives) costs as much to deflate as text and gains
// nothing, while stored blocks keep it in the stream almost for free.
inline constexpr size_t kDeflateProbeBytes = 16 * 1024;
// How far back deflate looks for matches: the most of the data before a piece
// that helps to compress it.
inline constexpr size_t kDeflateWindow = 32 * 1024;

// Compressed bytes in a buffer that keeps its memory from one piece to the
// next, so that its pages are touched once.
struct DeflateBuffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t size = 0;

  // Makes room for n bytes in all, keeping what the buffer holds.
  void reserve(size_t n);
};

class Deflater {
 public:
  // Fails only when zlib cannot allocate its state.
  static Result<std::unique_ptr<Deflater>> create();
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses one piece of a raw deflate stream into out, replacing what it
  // held. `dictionary` is the end (at most kDeflateWindow bytes) of the data
  // before this piece, empty for the stream's first piece. A piece that is not
  // the last ends on a byte boundary without a final block, so that the next
  // piece's output continues the stream; the last piece ends it. A whole
  // stream is one piece, first and last. Of a piece longer than
  // kDeflateProbeBytes, those first bytes are compressed alone; when they do
  // not shrink, the rest goes into stored blocks. A piece holds less than
  // 4 GiB. Fails with zlib's error.
  Status compress(std::string_view dictionary, std::string_view data, bool last, DeflateBuffer& out);

  // Whether the last piece went over to stored blocks.
  bool storing() const { return storing_; }

 private:
  Deflater() = default;
  Status feed(std::string_view data, int flush, DeflateBuffer& out);
  void grow(DeflateBuffer& out);

  z_stream stream_{};
  bool initialized_ = false;
  bool storing_ = false;
};

}  // namespace pvx
