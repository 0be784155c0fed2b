#include "zip/deflater.h"

#include <algorithm>
#include <climits>

namespace pvx {
namespace {

constexpr size_t kOutSize = 256 * 1024;

}  // namespace

Status zlibError(const char* what, int rc) {
  return fail(std::string(what) + ": zlib error " + std::to_string(rc));
}

Status initRawDeflate(z_stream& stream) {
  int rc = deflateInit2(&stream, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return zlibError("deflateInit2", rc);
  return ok();
}

Result<std::unique_ptr<Deflater>> Deflater::create() {
  std::unique_ptr<Deflater> d(new Deflater());
  if (auto s = initRawDeflate(d->stream_); !s) return fail(s.error());
  d->initialized_ = true;
  d->out_.reset(new char[kOutSize]);
  d->stream_.next_out = reinterpret_cast<Bytef*>(d->out_.get());
  d->stream_.avail_out = kOutSize;
  return d;
}

Deflater::~Deflater() {
  if (initialized_) deflateEnd(&stream_);
}

Status Deflater::reset() {
  int rc = deflateReset(&stream_);
  if (rc != Z_OK) return zlibError("deflateReset", rc);
  // Right after a reset nothing is pending, so changing the level cannot fail
  // for want of output space.
  rc = deflateParams(&stream_, kDeflateLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return zlibError("deflateParams", rc);
  stream_.next_out = reinterpret_cast<Bytef*>(out_.get());
  stream_.avail_out = kOutSize;
  probing_ = true;
  storing_ = false;
  totalIn_ = totalOut_ = 0;
  return ok();
}

Status Deflater::drain(const Emit& emit) {
  size_t have = kOutSize - stream_.avail_out;
  if (have > 0) {
    if (auto s = emit(out_.get(), have); !s) return s;
    totalOut_ += have;
  }
  stream_.next_out = reinterpret_cast<Bytef*>(out_.get());
  stream_.avail_out = kOutSize;
  return ok();
}

Status Deflater::run(int flush, const Emit& emit) {
  for (;;) {
    int rc = deflate(&stream_, flush);
    if (rc == Z_STREAM_ERROR) return zlibError("deflate", rc);
    if (rc == Z_STREAM_END) return drain(emit);
    if (stream_.avail_out == 0) {
      if (auto s = drain(emit); !s) return s;
      continue;
    }
    // Room left in the output: all input is taken and any flush is complete,
    // except that a finishing stream must end with Z_STREAM_END.
    if (flush == Z_FINISH) return zlibError("deflate", rc);
    return ok();
  }
}

Status Deflater::switchToStored(const Emit& emit) {
  for (;;) {
    int rc = deflateParams(&stream_, 0, Z_DEFAULT_STRATEGY);
    if (rc == Z_OK) {
      storing_ = true;
      return ok();
    }
    // Z_BUF_ERROR: the pending block did not fit into the output buffer.
    if (rc != Z_BUF_ERROR) return zlibError("deflateParams", rc);
    if (auto s = drain(emit); !s) return s;
  }
}

Status Deflater::write(const void* data, size_t size, const Emit& emit) {
  const auto* in = static_cast<const Bytef*>(data);
  while (size > 0) {
    size_t chunk = std::min<size_t>(size, UINT_MAX);
    if (probing_) chunk = std::min<uint64_t>(chunk, kDeflateProbeBytes - totalIn_);
    stream_.next_in = const_cast<Bytef*>(in);
    stream_.avail_in = static_cast<uInt>(chunk);
    if (auto s = run(Z_NO_FLUSH, emit); !s) return s;
    in += chunk;
    size -= chunk;
    totalIn_ += chunk;
    if (probing_ && totalIn_ == kDeflateProbeBytes) {
      probing_ = false;
      // Finish the current block so that the output so far measures the input so far.
      if (auto s = run(Z_BLOCK, emit); !s) return s;
      uint64_t out = totalOut_ + (kOutSize - stream_.avail_out);
      if (!compressionPaysOff(totalIn_, out)) {
        if (auto s = switchToStored(emit); !s) return s;
      }
    }
  }
  return ok();
}

Status Deflater::finish(const Emit& emit) {
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  return run(Z_FINISH, emit);
}

}  // namespace pvx
