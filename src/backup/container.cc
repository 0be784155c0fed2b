/*
 * Turns archive bytes into the base64 container text and opens such text again, each either in one
 * call on a string or streaming with bounded buffers. On the way in, GcmSealer writes the nonce at
 * creation, encrypts whole chunks as they fill, and seals the rest with the tag in finish();
 * EncryptGCM runs the same path over a string. On the way out the tag comes last, so both opening
 * functions return their result only once it has been checked.
 */
#include "backup/container.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>

#include "backup/base64url.h"
#include "platform/file_io.h"
#include "platform/temp_file.h"

namespace pvx {
namespace {

// Twelve bytes are four whole base64 groups, so the nonce becomes 16 characters and the ciphertext
// after it starts on a group boundary.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// A multiple of the AES block (16) and of a base64 group (3): every chunk but
// the last encrypts and encodes without leftovers.
constexpr size_t kChunk = 48 * 1365;
constexpr size_t kTextChunk = 64 * 1024;
constexpr char kAuthFailed[] = "message authentication failed";

// libgcrypt must be initialised once before first use; a function-local static
// makes that safe when several downloads seal at the same time.
bool gcryptReady() {
  static const bool ready = [] {
    // The version check comes first because it also sets the library up, and
    // INITIALIZATION_FINISHED must come last. A failure stays in the static, so later calls report
    // it too.
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

std::string gcryText(gcry_error_t err) { return gcry_strerror(err); }

class Cipher {
 public:
  Cipher() = default;
  ~Cipher() {
    if (h_) gcry_cipher_close(h_);
  }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // Opens AES-128-GCM with the key and the nonce, failing with the
  // container's own texts.
  Status open(const ContainerKey& key, const unsigned char* nonce) {
    if (!gcryptReady()) return fail("unable to create cipher: libgcrypt version mismatch");
    if (auto err = gcry_cipher_open(&h_, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_GCM, 0))
      return fail("unable to create cipher: " + gcryText(err));
    if (auto err = gcry_cipher_setkey(h_, key.data(), key.size()))
      return fail("unable to create cipher: " + gcryText(err));
    if (auto err = gcry_cipher_setiv(h_, nonce, kNonceSize))
      return fail("unable to create GCM mode: " + gcryText(err));
    return ok();
  }
  gcry_cipher_hd_t get() const { return h_; }

 private:
  gcry_cipher_hd_t h_ = nullptr;
};

}  // namespace

struct GcmSealer::Impl {
  OutputSink* out = nullptr;
  Cipher cipher;
  std::unique_ptr<unsigned char[]> buffer;  // plain bytes waiting for a whole chunk
  size_t held = 0;
  std::string text;  // container text of one chunk, reused
  Base64UrlEncoder encoder;
  std::optional<Error> broken;
  bool finished = false;

  // Remembers the error, so that later calls to write() and finish() repeat it rather than carry
  // on after a gap in the text.
  Status fault(Error e) {
    broken = e;
    return fail(std::move(e));
  }

  Status emitChunk(size_t size, bool last) {
    // Only the last chunk may have a size that is not a multiple of 16, and it may be empty: after
    // exactly 65520 bytes, write() has sent them all and finish() seals just the tag.
    if (last) gcry_cipher_final(cipher.get());
    // With a null input libgcrypt encrypts in place, so from here on buffer holds ciphertext.
    if (auto err = gcry_cipher_encrypt(cipher.get(), buffer.get(), size, nullptr, 0))
      return fault(makeError("failed to encrypt data: " + gcryText(err)));
    text.clear();
    encoder.update(buffer.get(), size, text);
    if (last) {
      unsigned char tag[kTagSize];
      if (auto err = gcry_cipher_gettag(cipher.get(), tag, sizeof tag))
        return fault(makeError("failed to encrypt data: " + gcryText(err)));
      // The tag must pass through the same encoder before finish(), as it may complete a group
      // begun by the ciphertext.
      encoder.update(tag, sizeof tag, text);
      encoder.finish(text);
    }
    if (auto s = out->write(text.data(), text.size()); !s) return fault(s.error());
    return ok();
  }
};

GcmSealer::GcmSealer() : impl_(std::make_unique<Impl>()) {}
GcmSealer::~GcmSealer() = default;

// Keeps a pointer to out, which must outlive the sealer; the key is needed only during this call.
Result<std::unique_ptr<GcmSealer>> GcmSealer::create(const ContainerKey& key, OutputSink& out) {
  if (!gcryptReady()) return fail("unable to create cipher: libgcrypt version mismatch");
  unsigned char nonce[kNonceSize];
  // The strong generator draws from the system's source and cannot return
  // short: libgcrypt ends the process rather than hand out weak bytes.
  gcry_randomize(nonce, sizeof nonce, GCRY_STRONG_RANDOM);
  std::unique_ptr<GcmSealer> sealer(new GcmSealer());
  Impl& s = *sealer->impl_;
  s.out = &out;
  if (auto st = s.cipher.open(key, nonce); !st) return fail(st.error());
  s.buffer.reset(new unsigned char[kChunk]);
  // A full chunk makes 87360 characters; the longest ending, 65519 bytes and the tag, makes 87380,
  // which still fits.
  s.text.reserve(kChunk / 3 * 4 + 64);
  s.encoder.update(nonce, sizeof nonce, s.text);
  if (auto st = out.write(s.text.data(), s.text.size()); !st) return fail(st.error());
  return sealer;
}

Status GcmSealer::write(const void* data, size_t size) {
  Impl& s = *impl_;
  if (s.broken) return fail(*s.broken);
  if (s.finished) return fail("container already finished");
  const auto* in = static_cast<const unsigned char*>(data);
  // Between successful calls held stays below kChunk. With 65000 bytes held, a write of 1000
  // copies 520, seals a chunk and leaves 480 held.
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
  // Set before sealing, so a finish() that fails cannot run again; later calls then get the error
  // kept in broken.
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
  // Keeps a reference to the key, which must stay alive until the nonce has arrived and opened the
  // cipher.
  Opener(const ContainerKey& key, Emit emit) : key_(key), emit_(std::move(emit)) {}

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
    // A chunk is decrypted only when at least 16 bytes follow it. With 65535 bytes pending nothing
    // moves, as the end may belong to the tag; with 65536 one chunk goes out and 16 bytes stay.
    while (pending_.size() - done >= kChunk + kTagSize) {
      if (auto s = decrypt(pending_.data() + done, kChunk); !s) return s;
      done += kChunk;
    }
    pending_.erase(0, done);
    return ok();
  }

  // Call it once, after the last update(). The final piece reaches emit before the tag is checked,
  // so the receiver must withhold everything until this succeeds.
  Status verify() {
    if (!opened_) return fail("combined ciphertext too short");
    if (pending_.size() < kTagSize) return fail(std::string("failed to decrypt data: ") + kAuthFailed);
    const size_t n = pending_.size() - kTagSize;
    gcry_cipher_final(cipher_.get());
    if (auto s = decrypt(pending_.data(), n); !s) return s;
    if (gcry_cipher_checktag(cipher_.get(), pending_.data() + n, kTagSize))
      return fail(std::string("failed to decrypt data: ") + kAuthFailed);
    return ok();
  }

 private:
  Status decrypt(char* data, size_t size) {
    if (auto err = gcry_cipher_decrypt(cipher_.get(), data, size, nullptr, 0))
      return fail("failed to decrypt data: " + gcryText(err));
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
  if (b.size() < kNonceSize + kTagSize) return fail(std::string("failed to decrypt data: ") + kAuthFailed);
  // This cannot wrap below zero, as shorter input has returned above; n is 0 for an empty archive.
  const size_t n = b.size() - kNonceSize - kTagSize;
  char* ct = b.data() + kNonceSize;
  gcry_cipher_final(cipher.get());
  if (auto err = gcry_cipher_decrypt(cipher.get(), ct, n, nullptr, 0))
    return fail("failed to decrypt data: " + gcryText(err));
  if (gcry_cipher_checktag(cipher.get(), ct + n, kTagSize)) {
    // Unverified plain text must not outlive the call, not even in freed memory.
    std::fill(b.begin(), b.end(), '\0');
    return fail(std::string("failed to decrypt data: ") + kAuthFailed);
  }
  b.resize(kNonceSize + n);
  b.erase(0, kNonceSize);
  // b is a reference into bytes, so without std::move the whole archive would be copied.
  return std::move(b);
}

Result<std::unique_ptr<PositionedFile>> openContainerToScratchFile(const std::filesystem::path& container,
                                                                   const ContainerKey& key) {
  auto in = openPositionedFile(container);
  if (!in) return fail(in.error());
  auto out = createTempScratchFile("portavex-", ".zip");
  if (!out) return fail(out.error());
  Opener opener(key, [&out](const unsigned char* d, size_t n) { return (*out)->write(d, n); });
  Base64UrlDecoder decoder;
  std::string text(kTextChunk, '\0');
  std::string decoded;
  decoded.reserve(kTextChunk);
  const uint64_t size = (*in)->size();
  // Without line breaks, the first 65536 characters give 49152 bytes, too few for a chunk; the
  // second read brings the pending bytes to 98292, of which 65520 are decrypted and 32772 wait.
  for (uint64_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kTextChunk, size - at));
    if (auto s = (*in)->readAt(at, text.data(), n); !s) return fail(s.error());
    at += n;
    if (auto s = decoder.update(std::string_view(text.data(), n), decoded); !s)
      return fail("failed to decode base64: " + s.error().message);
    if (auto s = opener.update(decoded); !s) return fail(s.error());
  }
  // An incomplete last group is only settled here, and its bytes can belong to the tag, so they
  // must reach the opener before verify().
  if (auto s = decoder.finish(decoded); !s) return fail("failed to decode base64: " + s.error().message);
  if (auto s = opener.update(decoded); !s) return fail(s.error());
  if (auto s = opener.verify(); !s) return fail(s.error());
  // Each failure above returns before this line, so the caller is never handed a file with
  // unverified bytes.
  return (*out)->finishWriting();
}

}  // namespace pvx
