#include "zip/deflater.h"

#include <cstring>
#include <string>

namespace pvx {
namespace {

std::unexpected<Error> zlibError(const char* what, int rc) {
  return fail(std::string(what) + ": zlib error " + std::to_string(rc));
}

// Whether `out` compressed bytes for `in` input bytes are worth going on with.
bool compressionPaysOff(uint64_t in, uint64_t out) { return out * 100 <= in * 95; }

}  // namespace

void DeflateBuffer::reserve(size_t n) {
  if (n <= capacity) return;
  std::unique_ptr<char[]> bigger(new char[n]);
  if (size) std::memcpy(bigger.get(), data.get(), size);
  data = std::move(bigger);
  capacity = n;
}

Result<std::unique_ptr<Deflater>> Deflater::create() {
  std::unique_ptr<Deflater> d(new Deflater());
  int rc = deflateInit2(&d->stream_, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return zlibError("deflateInit2", rc);
  d->initialized_ = true;
  return d;
}

Deflater::~Deflater() {
  if (initialized_) deflateEnd(&stream_);
}

void Deflater::grow(DeflateBuffer& out) {
  out.size = out.capacity - stream_.avail_out;
  out.reserve(out.capacity * 2);
  stream_.next_out = reinterpret_cast<Bytef*>(out.data.get() + out.size);
  stream_.avail_out = static_cast<uInt>(out.capacity - out.size);
}

Status Deflater::feed(std::string_view data, int flush, DeflateBuffer& out) {
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream_.avail_in = static_cast<uInt>(data.size());
  stream_.next_out = reinterpret_cast<Bytef*>(out.data.get() + out.size);
  stream_.avail_out = static_cast<uInt>(out.capacity - out.size);
  for (;;) {
    int rc = deflate(&stream_, flush);
    if (rc == Z_STREAM_ERROR) return zlibError("deflate", rc);
    const bool complete = flush == Z_FINISH ? rc == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out > 0);
    if (complete) break;
    if (stream_.avail_out == 0) grow(out);
  }
  out.size = out.capacity - stream_.avail_out;
  return ok();
}

Status Deflater::compress(std::string_view dictionary, std::string_view data, bool last, DeflateBuffer& out) {
  out.size = 0;
  storing_ = false;
  // Room for the whole piece compressed, so that zlib runs out of space only
  // when the data does not shrink at all.
  out.reserve(data.size() + data.size() / 8 + 1024);
  int rc = deflateReset(&stream_);
  if (rc != Z_OK) return zlibError("deflateReset", rc);
  // Nothing is pending right after a reset, so the level can change freely.
  rc = deflateParams(&stream_, kDeflateLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return zlibError("deflateParams", rc);
  if (!dictionary.empty()) {
    rc = deflateSetDictionary(&stream_, reinterpret_cast<const Bytef*>(dictionary.data()),
                              static_cast<uInt>(dictionary.size()));
    if (rc != Z_OK) return zlibError("deflateSetDictionary", rc);
  }
  const int endFlush = last ? Z_FINISH : Z_SYNC_FLUSH;
  if (data.size() <= kDeflateProbeBytes) return feed(data, endFlush, out);
  // The probe ends its block, so that the output so far measures it.
  if (auto s = feed(data.substr(0, kDeflateProbeBytes), Z_BLOCK, out); !s) return s;
  if (!compressionPaysOff(kDeflateProbeBytes, out.size)) {
    for (;;) {
      rc = deflateParams(&stream_, 0, Z_DEFAULT_STRATEGY);
      if (rc == Z_OK) break;
      // Z_BUF_ERROR: the pending block did not fit into the output.
      if (rc != Z_BUF_ERROR) return zlibError("deflateParams", rc);
      grow(out);
    }
    out.size = out.capacity - stream_.avail_out;
    storing_ = true;
  }
  return feed(data.substr(kDeflateProbeBytes), endFlush, out);
}

}  // namespace pvx
