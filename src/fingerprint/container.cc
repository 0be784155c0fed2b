/*
 * Seals archives into version-1 containers and opens containers of either version. Even an
 * in-memory string is sealed as a stream: bytes gather in a buffer, whole chunks are encrypted in
 * place, pass through one running base64 encoder and are written on, and finish() must come last
 * to add the tag. Version-1 opening works on a whole string or piece by piece into a scratch file,
 * and callers get plain text only once the tag has matched. The first bytes of a file decide which
 * version's path reads it.
 */
#include "fingerprint/container.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>

#include "fingerprint/base64url.h"
#include "platform/file_io.h"
#include "platform/system_random.h"
#include "platform/temp_file.h"

namespace pvx {
namespace {

constexpr size_t kNonceSize = kGcmNonceSize;
constexpr size_t kTagSize = kGcmTagSize;
// A multiple of the AES block (16) and of a base64 group (3): every chunk but
// the last encrypts and encodes without leftovers.
constexpr size_t kChunk = 48 * 1365;
constexpr size_t kTextChunk = 64 * 1024;
constexpr char kAuthFailed[] = "message authentication failed";

// AES-128-GCM opened with the key and started on the nonce, failing with the
// version-1 container's own texts.
class Cipher : public AesGcm {
 public:
  Status open(const ContainerKey& key, const unsigned char* nonce) {
    if (auto s = AesGcm::open(key); !s) return fail("unable to create cipher: " + s.error().message);
    if (auto s = start(nonce); !s) return fail("unable to create GCM mode: " + s.error().message);
    return ok();
  }
};

}  // namespace

struct GcmSealer::Impl {
  OutputSink* out = nullptr;
  Cipher cipher;
  std::unique_ptr<unsigned char[]> buffer;  // plain bytes waiting for a whole chunk
  size_t held = 0;
  std::string text;  // container text of one chunk, reused
  Base64UrlEncoder encoder;
  // The first failure, kept because a chunk that was not written leaves a gap: write() and
  // finish() then return this error instead of carrying on.
  std::optional<Error> broken;
  bool finished = false;

  Status fault(Error e) {
    broken = e;
    return fail(std::move(e));
  }

  // Encrypts the buffer in place and passes its text on. The tag goes through the same encoder,
  // continuing the group the ciphertext left open: one plain byte plus 16 tag bytes makes 17,
  // which is five groups and two bytes over, or 23 characters without padding.
  Status emitChunk(size_t size, bool last) {
    if (auto s = cipher.encrypt(buffer.get(), buffer.get(), size, last); !s)
      return fault(makeError("failed to encrypt data: " + s.error().message));
    text.clear();
    encoder.update(buffer.get(), size, text);
    if (last) {
      unsigned char tag[kTagSize];
      if (auto s = cipher.tag(tag); !s) return fault(makeError("failed to encrypt data: " + s.error().message));
      encoder.update(tag, sizeof tag, text);
      encoder.finish(text);
    }
    if (auto s = out->write(text.data(), text.size()); !s) return fault(s.error());
    return ok();
  }
};

GcmSealer::GcmSealer() : impl_(std::make_unique<Impl>()) {}
GcmSealer::~GcmSealer() = default;

// The sealer keeps only a pointer to the sink, so the sink must outlive it. The nonce must be new
// for each container, since GCM loses its protection when a nonce repeats under one key.
Result<std::unique_ptr<GcmSealer>> GcmSealer::create(const ContainerKey& key, OutputSink& out) {
  unsigned char nonce[kNonceSize];
  if (auto s = systemRandom(nonce, sizeof nonce); !s) return fail("failed to generate nonce: " + s.error().message);
  std::unique_ptr<GcmSealer> sealer(new GcmSealer());
  Impl& s = *sealer->impl_;
  s.out = &out;
  if (auto st = s.cipher.open(key, nonce); !st) return fail(st.error());
  s.buffer.reset(new unsigned char[kChunk]);
  // Room for 87424 characters. The largest last piece is 65519 held bytes plus the tag, 65535
  // bytes or 87380 characters, so it fits without growing.
  s.text.reserve(kChunk / 3 * 4 + 64);
  s.encoder.update(nonce, sizeof nonce, s.text);
  if (auto st = out.write(s.text.data(), s.text.size()); !st) return fail(st.error());
  return sealer;
}

// Between calls fewer than kChunk bytes are held, because a full buffer is sealed at once. From an
// empty buffer, 100000 bytes send out one chunk of 65520 and leave 34480 held.
Status GcmSealer::write(const void* data, size_t size) {
  Impl& s = *impl_;
  if (s.broken) return fail(*s.broken);
  if (s.finished) return fail("container already finished");
  const auto* in = static_cast<const unsigned char*>(data);
  while (size > 0) {
    size_t n = std::min(size, kChunk - s.held);
    std::memcpy(s.buffer.get() + s.held, in, n);
    s.held += n;
    in += n;
    size -= n;
    if (s.held == kChunk) {
      if (auto st = s.emitChunk(kChunk, false); !st) return st;
      s.held = 0;
    }
  }
  return ok();
}

Status GcmSealer::finish() {
  Impl& s = *impl_;
  if (s.broken) return fail(*s.broken);
  if (s.finished) return fail("container already finished");
  // Set before sealing, so the cipher is not ended twice. With nothing held, after an empty
  // archive or an exact multiple of kChunk, the last piece carries just the tag.
  s.finished = true;
  return s.emitChunk(s.held, true);
}

Result<std::string> EncryptGCM(std::string_view plaintext, const ContainerKey& key) {
  std::string text;
  text.reserve((kNonceSize + plaintext.size() + kTagSize + 2) / 3 * 4);
  StringSink sink(text);
  auto sealer = GcmSealer::create(key, sink);
  if (!sealer) return fail(sealer.error());
  if (auto s = (*sealer)->write(plaintext.data(), plaintext.size()); !s) return fail(s.error());
  if (auto s = (*sealer)->finish(); !s) return fail(s.error());
  return text;
}

namespace {

// Takes the decoded container bytes piece by piece: the nonce first, then
// ciphertext, always holding back the last 16 bytes, which may be the tag.
// Plain text goes to emit only in whole chunks and is usable only after
// verify() succeeds.
class Opener {
 public:
  using Emit = std::function<Status(const unsigned char*, size_t)>;
  Opener(const ContainerKey& key, Emit emit) : key_(key), emit_(std::move(emit)) {}

  // Takes the bytes over and empties the caller's string, so the same string can be filled again.
  // Nothing is decrypted until 12 nonce bytes have gathered, however the pieces are cut.
  Status update(std::string& decoded) {
    pending_ += decoded;
    decoded.clear();
    if (!opened_) {
      if (pending_.size() < kNonceSize) return ok();
      if (auto s = cipher_.open(key_, reinterpret_cast<const unsigned char*>(pending_.data())); !s) return s;
      opened_ = true;
      pending_.erase(0, kNonceSize);
    }
    size_t done = 0;
    // Needs a tag's worth beyond the chunk: 65536 pending bytes give one chunk and leave 16, while
    // 65535 wait. One erase after the loop avoids moving the rest for each chunk.
    while (pending_.size() - done >= kChunk + kTagSize) {
      if (auto s = decrypt(pending_.data() + done, kChunk); !s) return s;
      done += kChunk;
    }
    pending_.erase(0, done);
    return ok();
  }

  // Call once, after the last update(). What remains is the final ciphertext, possibly empty, and
  // the tag. That ciphertext reaches emit before the tag is compared, so on failure the receiver
  // must discard all it got.
  Status verify() {
    if (!opened_) return fail("combined ciphertext too short");
    if (pending_.size() < kTagSize) return fail(std::string("failed to decrypt data: ") + kAuthFailed);
    const size_t n = pending_.size() - kTagSize;
    if (auto s = decrypt(pending_.data(), n, true); !s) return s;
    if (!cipher_.tagMatches(reinterpret_cast<const uint8_t*>(pending_.data()) + n))
      return fail(std::string("failed to decrypt data: ") + kAuthFailed);
    return ok();
  }

 private:
  Status decrypt(char* data, size_t size, bool last = false) {
    if (auto s = cipher_.decrypt(data, data, size, last); !s)
      return fail("failed to decrypt data: " + s.error().message);
    return emit_(reinterpret_cast<const unsigned char*>(data), size);
  }

  const ContainerKey& key_;
  Emit emit_;
  Cipher cipher_;
  bool opened_ = false;
  std::string pending_;
};

}  // namespace

Result<std::string> DecryptGCM(std::string_view encoded, const ContainerKey& key) {
  auto bytes = base64UrlDecode(encoded);
  if (!bytes) return fail("failed to decode base64: " + bytes.error().message);
  std::string& b = *bytes;
  if (b.size() < kNonceSize) return fail("combined ciphertext too short");
  Cipher cipher;
  if (auto s = cipher.open(key, reinterpret_cast<const unsigned char*>(b.data())); !s) return fail(s.error());
  // From 12 to 27 bytes there is a nonce but no complete tag. This check must come before the
  // subtraction below, which would wrap around for an unsigned size.
  if (b.size() < kNonceSize + kTagSize) return fail(std::string("failed to decrypt data: ") + kAuthFailed);
  const size_t n = b.size() - kNonceSize - kTagSize;
  char* ct = b.data() + kNonceSize;
  if (auto s = cipher.decrypt(ct, ct, n, true); !s) return fail("failed to decrypt data: " + s.error().message);
  if (!cipher.tagMatches(reinterpret_cast<const uint8_t*>(ct) + n)) {
    // Unverified plain text must not outlive the call, not even in freed memory.
    std::fill(b.begin(), b.end(), '\0');
    return fail(std::string("failed to decrypt data: ") + kAuthFailed);
  }
  // Drops the tag, then the nonce, leaving the n plain bytes: a 29-byte container has n = 1.
  b.resize(kNonceSize + n);
  b.erase(0, kNonceSize);
  return std::move(b);
}

namespace {

// Streams version-1 text through the base64 decoder and the opener.
Status openTextContainer(const PositionedFile& in, const ContainerKey& key, ScratchFile& out) {
  Opener opener(key, [&out](const unsigned char* d, size_t n) { return out.write(d, n); });
  Base64UrlDecoder decoder;
  std::string text(kTextChunk, '\0');
  std::string decoded;
  decoded.reserve(kTextChunk);
  const uint64_t size = in.size();
  for (uint64_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kTextChunk, size - at));
    if (auto s = in.readAt(at, text.data(), n); !s) return fail(s.error());
    at += n;
    if (auto s = decoder.update(std::string_view(text.data(), n), decoded); !s)
      return fail("failed to decode base64: " + s.error().message);
    if (auto s = opener.update(decoded); !s) return s;
  }
  // The decoder may still hold the end of the text, which belongs to the tag, so it goes to the
  // opener before verify().
  if (auto s = decoder.finish(decoded); !s) return fail("failed to decode base64: " + s.error().message);
  if (auto s = opener.update(decoded); !s) return s;
  return opener.verify();
}

// The first bytes of the file, enough to tell the versions apart.
Result<std::string> firstBytes(const PositionedFile& in) {
  std::string first(static_cast<size_t>(std::min<uint64_t>(in.size(), 8)), '\0');
  if (auto s = in.readAt(0, first.data(), first.size()); !s) return fail(s.error());
  return first;
}

}  // namespace

Result<OpenedContainer> openContainerToScratchFile(const std::filesystem::path& container,
                                                   const ContainerSecret& secret) {
  auto in = openPositionedFile(container);
  if (!in) return fail(in.error());
  auto first = firstBytes(**in);
  if (!first) return fail(first.error());
  auto out = createTempScratchFile("portavex-", ".zip");
  if (!out) return fail(out.error());
  ContainerInfo info{1, false};
  if (looksLikeChunkedContainer(*first)) {
    ScratchSink sink(**out);
    auto opened = openChunkedContainer(**in, secret, sink);
    if (!opened) return fail(opened.error());
    info = *opened;
  } else if (auto s = openTextContainer(**in, secret.key, **out); !s) {
    return fail(s.error());
  }
  // Reached only when the chosen path succeeded; on an early return the scratch file is let go
  // with out, along with any plain bytes written to it.
  return OpenedContainer{(*out)->finishWriting(), info};
}

Result<ContainerInfo> readContainerInfo(const std::filesystem::path& container) {
  auto in = openPositionedFile(container);
  if (!in) return fail(in.error());
  auto first = firstBytes(**in);
  if (!first) return fail(first.error());
  // Whatever lacks the chunked mark counts as version 1 here, even if it would not open; the text
  // itself is not checked.
  if (!looksLikeChunkedContainer(*first)) return ContainerInfo{1, false};
  return readChunkedContainerInfo(**in);
}

}  // namespace pvx
