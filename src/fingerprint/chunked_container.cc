#include "fingerprint/chunked_container.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/system_random.h"

namespace pvx {

const char kContainerTruncated[] =
    "the fingerprint is incomplete: it ends before its last part, so the download or the copy was cut short";
const char kContainerChanged[] = "the fingerprint was changed or damaged after it was made";
const char kContainerWrongKey[] =
    "the fingerprint does not open with this program's key: it was sealed with another key, or its header was changed";
const char kContainerWrongPassphrase[] = "the passphrase is wrong, or the fingerprint's header was changed";
const char kContainerNeedsPassphrase[] = "the fingerprint is protected by a passphrase, and none was given";

namespace {

constexpr uint8_t kMagic[8] = {0x89, 'P', 'V', 'X', '\r', '\n', 0x1a, '\n'};
constexpr uint8_t kVersion = 2;
constexpr uint8_t kFlagPassphrase = 0x01;
constexpr uint8_t kChunkShift = 16;
static_assert(kChunkSize == size_t{1} << kChunkShift);
constexpr size_t kPrefixSize = 7;
constexpr size_t kFixedHeaderSize = 18;
constexpr uint8_t kKdfScrypt = 1;
constexpr uint8_t kScryptR = 8;
constexpr size_t kSaltSize = 16;
constexpr size_t kKdfHeaderSize = 4 + kSaltSize;
constexpr size_t kMaxHeaderSize = kFixedHeaderSize + kKdfHeaderSize + kGcmTagSize;
constexpr size_t kRecordSize = kChunkSize + kGcmTagSize;
constexpr uint8_t kPadMark = 0x80;
// The last byte of the nonce: which kind of message it seals.
constexpr uint8_t kNonceRecord = 0, kNonceFinalRecord = 1, kNonceHeader = 2;
constexpr uint64_t kMaxRecords = uint64_t{1} << 32;

struct Header {
  uint8_t bytes[kMaxHeaderSize];
  size_t size = 0;  // without the tag
  bool passphrase = false;
  unsigned log2N = 0, p = 0;
  const uint8_t* prefix() const { return bytes + 11; }
  const uint8_t* salt() const { return bytes + kFixedHeaderSize + 4; }
  const uint8_t* tag() const { return bytes + size; }
};

void makeNonce(const uint8_t* prefix, uint32_t counter, uint8_t kind, uint8_t* nonce) {
  std::memcpy(nonce, prefix, kPrefixSize);
  nonce[7] = static_cast<uint8_t>(counter >> 24);
  nonce[8] = static_cast<uint8_t>(counter >> 16);
  nonce[9] = static_cast<uint8_t>(counter >> 8);
  nonce[10] = static_cast<uint8_t>(counter);
  nonce[11] = kind;
}

// The key the header asks for, with the cipher opened on it.
Status openCipher(AesGcm& gcm, const Header& header, const ContainerSecret& secret) {
  AesKey key = secret.key;
  if (header.passphrase) {
    if (auto s = scrypt(secret.passphrase, header.salt(), kSaltSize, uint64_t{1} << header.log2N, header.p, key); !s)
      return fail("could not derive the key from the passphrase: " + s.error().message);
  }
  Status opened = gcm.open(key);
  wipe(key.data(), key.size());
  if (!opened) return fail("could not set up the cipher: " + opened.error().message);
  return ok();
}

// The tag of the header, or whether it matches.
Status headerTag(AesGcm& gcm, const Header& header, uint8_t* tag) {
  uint8_t nonce[kGcmNonceSize];
  makeNonce(header.prefix(), 0, kNonceHeader, nonce);
  Status s = gcm.start(nonce);
  if (s) s = gcm.authenticate(header.bytes, header.size);
  if (s) s = gcm.encrypt(nonce, nonce, 0, true);
  if (s) s = gcm.tag(tag);
  if (!s) return fail("could not seal the header: " + s.error().message);
  return ok();
}

}  // namespace

struct ChunkSealer::Impl {
  OutputSink* out = nullptr;
  AesGcm gcm;
  Header header;
  std::vector<uint8_t> record = std::vector<uint8_t>(kRecordSize);  // plain text, then sealed in place
  size_t held = 0;
  uint64_t counter = 0;
  std::optional<Error> broken;
  bool finished = false;

  Status fault(Error e) {
    broken = e;
    return fail(std::move(e));
  }

  Status seal(bool final) {
    if (counter >= kMaxRecords) return fault(makeError("the archive is too large for one fingerprint"));
    uint8_t nonce[kGcmNonceSize];
    makeNonce(header.prefix(), static_cast<uint32_t>(counter), final ? kNonceFinalRecord : kNonceRecord, nonce);
    Status s = gcm.start(nonce);
    if (s) s = gcm.encrypt(record.data(), record.data(), kChunkSize, true);
    if (s) s = gcm.tag(record.data() + kChunkSize);
    if (!s) return fault(makeError("failed to encrypt data: " + s.error().message));
    ++counter;
    held = 0;
    if (auto w = out->write(record.data(), kRecordSize); !w) return fault(w.error());
    return ok();
  }
};

ChunkSealer::ChunkSealer() : impl_(std::make_unique<Impl>()) {}
ChunkSealer::~ChunkSealer() { wipe(impl_->record.data(), impl_->record.size()); }

Result<std::unique_ptr<ChunkSealer>> ChunkSealer::create(const ContainerSecret& secret, OutputSink& out,
                                                         ScryptCost cost) {
  std::unique_ptr<ChunkSealer> sealer(new ChunkSealer());
  Impl& s = *sealer->impl_;
  s.out = &out;
  Header& h = s.header;
  h.passphrase = !secret.passphrase.empty();
  std::memcpy(h.bytes, kMagic, sizeof kMagic);
  h.bytes[8] = kVersion;
  h.bytes[9] = h.passphrase ? kFlagPassphrase : 0;
  h.bytes[10] = kChunkShift;
  if (auto st = systemRandom(h.bytes + 11, kPrefixSize); !st)
    return fail("failed to generate nonce: " + st.error().message);
  h.size = kFixedHeaderSize;
  if (h.passphrase) {
    h.log2N = cost.log2N;
    h.p = cost.p;
    uint8_t* kdf = h.bytes + kFixedHeaderSize;
    kdf[0] = kKdfScrypt;
    kdf[1] = static_cast<uint8_t>(cost.log2N);
    kdf[2] = kScryptR;
    kdf[3] = static_cast<uint8_t>(cost.p);
    if (auto st = systemRandom(kdf + 4, kSaltSize); !st) return fail("failed to generate salt: " + st.error().message);
    h.size += kKdfHeaderSize;
  }
  if (auto st = openCipher(s.gcm, h, secret); !st) return fail(st.error());
  if (auto st = headerTag(s.gcm, h, h.bytes + h.size); !st) return fail(st.error());
  if (auto st = out.write(h.bytes, h.size + kGcmTagSize); !st) return fail(st.error());
  return sealer;
}

Status ChunkSealer::write(const void* data, size_t size) {
  Impl& s = *impl_;
  if (s.broken) return fail(*s.broken);
  if (s.finished) return fail("the fingerprint is already complete");
  const auto* in = static_cast<const uint8_t*>(data);
  while (size > 0) {
    size_t n = std::min(size, kChunkSize - s.held);
    std::memcpy(s.record.data() + s.held, in, n);
    s.held += n;
    in += n;
    size -= n;
    // The final record always holds less than a chunk, so a full one is sealed
    // as soon as it is full.
    if (s.held == kChunkSize) {
      if (auto st = s.seal(false); !st) return st;
    }
  }
  return ok();
}

Status ChunkSealer::finish() {
  Impl& s = *impl_;
  if (s.broken) return fail(*s.broken);
  if (s.finished) return fail("the fingerprint is already complete");
  s.finished = true;
  s.record[s.held] = kPadMark;
  std::fill(s.record.begin() + static_cast<ptrdiff_t>(s.held) + 1, s.record.begin() + kChunkSize, 0);
  return s.seal(true);
}

bool looksLikeChunkedContainer(std::string_view firstBytes) {
  // What is there of the magic, allowing one changed byte in a whole one, so
  // that a damaged magic is reported as such; anything else is taken for the
  // version-1 text, whose decoder says what is wrong with it.
  firstBytes = firstBytes.substr(0, sizeof kMagic);
  size_t same = 0;
  for (size_t i = 0; i < firstBytes.size(); ++i) same += static_cast<uint8_t>(firstBytes[i]) == kMagic[i];
  if (firstBytes.size() < sizeof kMagic) return same == firstBytes.size();
  return same + 1 >= sizeof kMagic;
}

namespace {

// Reads and checks the header and its tag (not yet verified). An out
// parameter rather than a result: libc++ 16 keeps std::expected's flag in the
// tail padding of a type such as this one, and copying the header in
// overwrites it.
Status readHeader(const PositionedFile& in, Header& h) {
  const uint64_t size = in.size();
  auto read = [&](size_t at, size_t n) -> Status {
    if (size < at + n) return fail(kContainerTruncated);
    return in.readAt(at, h.bytes + at, n);
  };
  // A file cut inside the magic is reported as cut short, not as foreign.
  const size_t magicPart = static_cast<size_t>(std::min<uint64_t>(size, sizeof kMagic));
  if (auto s = in.readAt(0, h.bytes, magicPart); !s) return fail(s.error());
  if (std::memcmp(h.bytes, kMagic, magicPart) != 0)
    return fail(std::string(kContainerChanged) + " (its header does not begin as a fingerprint's does)");
  if (auto s = read(0, kFixedHeaderSize); !s) return fail(s.error());
  if (h.bytes[8] != kVersion)
    return fail("the fingerprint's container version is " + std::to_string(h.bytes[8]) +
                ", which this program cannot open: it was made by a newer Portavex, or it is damaged");
  if ((h.bytes[9] & ~kFlagPassphrase) != 0 || h.bytes[10] != kChunkShift)
    return fail(std::string(kContainerChanged) + " (its header holds unknown settings)");
  h.passphrase = (h.bytes[9] & kFlagPassphrase) != 0;
  h.size = kFixedHeaderSize;
  if (h.passphrase) {
    if (auto s = read(kFixedHeaderSize, kKdfHeaderSize); !s) return fail(s.error());
    const uint8_t* kdf = h.bytes + kFixedHeaderSize;
    h.log2N = kdf[1];
    h.p = kdf[3];
    if (kdf[0] != kKdfScrypt || kdf[2] != kScryptR || h.log2N < kMinScryptLog2N || h.log2N > kMaxScryptLog2N ||
        h.p < 1 || h.p > kMaxScryptP)
      return fail(std::string(kContainerChanged) + " (its header asks for an unknown or too costly key derivation)");
    h.size += kKdfHeaderSize;
  }
  return read(h.size, kGcmTagSize);
}

// Opens the cipher with the secret and checks the header's tag.
Status verifyHeader(AesGcm& gcm, const Header& h, const ContainerSecret& secret) {
  if (h.passphrase && secret.passphrase.empty()) return fail(kContainerNeedsPassphrase);
  if (auto s = openCipher(gcm, h, secret); !s) return fail(s.error());
  uint8_t tag[kGcmTagSize];
  if (auto s = headerTag(gcm, h, tag); !s) return fail(s.error());
  uint8_t differ = 0;
  for (size_t i = 0; i < kGcmTagSize; ++i) differ |= static_cast<uint8_t>(tag[i] ^ h.tag()[i]);
  if (differ) return fail(h.passphrase ? kContainerWrongPassphrase : kContainerWrongKey);
  return ok();
}

// Opens one sealed record as the kind of message given into plain; false when
// its tag does not match.
Result<bool> openRecord(AesGcm& gcm, const Header& h, uint64_t counter, uint8_t kind, const uint8_t* sealed,
                        uint8_t* plain) {
  uint8_t nonce[kGcmNonceSize];
  makeNonce(h.prefix(), static_cast<uint32_t>(counter), kind, nonce);
  Status s = gcm.start(nonce);
  if (s) s = gcm.decrypt(sealed, plain, kChunkSize, true);
  if (!s) return fail("failed to decrypt data: " + s.error().message);
  return gcm.tagMatches(sealed + kChunkSize);
}

// The length of the archive's bytes in a final record's plain text, or
// nothing when its padding is not the mark and zeros.
std::optional<size_t> finalRecordLength(const uint8_t* plain) {
  size_t end = kChunkSize;
  while (end > 0 && plain[end - 1] == 0) --end;
  if (end == 0 || plain[end - 1] != kPadMark) return std::nullopt;
  return end - 1;
}

std::unexpected<Error> changedAt(uint64_t counter) {
  return fail(std::string(kContainerChanged) + " (part " + std::to_string(counter + 1) + " does not verify)");
}

}  // namespace

Result<ContainerInfo> openChunkedContainer(const PositionedFile& in, const ContainerSecret& secret, OutputSink& out) {
  Header h;
  if (auto s = readHeader(in, h); !s) return fail(s.error());
  // Not one whole record: cut short, whatever the key; no key is derived for it.
  if (in.size() - (h.size + kGcmTagSize) < kRecordSize) return fail(kContainerTruncated);

  AesGcm gcm;
  if (auto s = verifyHeader(gcm, h, secret); !s) return fail(s.error());

  std::vector<uint8_t> sealed(kRecordSize), plain(kChunkSize);
  auto open = [&](uint64_t counter, uint8_t kind) {
    return openRecord(gcm, h, counter, kind, sealed.data(), plain.data());
  };

  const uint64_t size = in.size();
  uint64_t at = h.size + kGcmTagSize;
  for (uint64_t counter = 0;; ++counter) {
    if (size - at < kRecordSize) return fail(kContainerTruncated);
    if (counter >= kMaxRecords) return changedAt(counter);
    if (auto s = in.readAt(at, sealed.data(), kRecordSize); !s) return fail(s.error());
    at += kRecordSize;
    const bool lastInFile = at == size;
    // Most records are followed by more: try the kind the position suggests
    // first, then the other, which tells what went wrong.
    auto first = open(counter, lastInFile ? kNonceFinalRecord : kNonceRecord);
    if (!first) return fail(first.error());
    if (*first && !lastInFile) {
      if (auto s = out.write(plain.data(), kChunkSize); !s) return fail(s.error());
      continue;
    }
    if (*first) {
      // The final record: the archive's last bytes, the mark, then zeros.
      auto length = finalRecordLength(plain.data());
      if (!length) return changedAt(counter);
      if (auto s = out.write(plain.data(), *length); !s) return fail(s.error());
      wipe(plain.data(), plain.size());
      return ContainerInfo{2, h.passphrase};
    }
    auto second = open(counter, lastInFile ? kNonceRecord : kNonceFinalRecord);
    if (!second) return fail(second.error());
    wipe(plain.data(), plain.size());
    // A whole record that is not the final one, and nothing after it: the rest
    // of the file is missing.
    if (*second && lastInFile) return fail(kContainerTruncated);
    // The final record with more after it, or a record that verifies as
    // neither: changed.
    return changedAt(counter);
  }
}

Result<ContainerInfo> readChunkedContainerInfo(const PositionedFile& in) {
  Header h;
  if (auto s = readHeader(in, h); !s) return fail(s.error());
  return ContainerInfo{2, h.passphrase};
}

struct ChunkStreamOpener::Impl {
  Header header;
  AesGcm gcm;
  std::vector<uint8_t> plain = std::vector<uint8_t>(kChunkSize);
  uint64_t counter = 0;
  bool ended = false;
};

ChunkStreamOpener::ChunkStreamOpener() : impl_(std::make_unique<Impl>()) {}
ChunkStreamOpener::~ChunkStreamOpener() { wipe(impl_->plain.data(), impl_->plain.size()); }

Result<size_t> ChunkStreamOpener::headerSize(std::string_view fixedPart) {
  if (fixedPart.size() < kFixedHeaderSize || std::memcmp(fixedPart.data(), kMagic, sizeof kMagic) != 0 ||
      static_cast<uint8_t>(fixedPart[8]) != kVersion)
    return fail(std::string(kContainerChanged) + " (its header does not begin as a fingerprint's does)");
  const bool passphrase = (static_cast<uint8_t>(fixedPart[9]) & kFlagPassphrase) != 0;
  return kFixedHeaderSize + (passphrase ? kKdfHeaderSize : 0) + kGcmTagSize;
}

Result<std::unique_ptr<ChunkStreamOpener>> ChunkStreamOpener::open(std::string_view header,
                                                                   const ContainerSecret& secret) {
  std::unique_ptr<ChunkStreamOpener> opener(new ChunkStreamOpener());
  Impl& o = *opener->impl_;
  // The same checks as a file's header, over the bytes that arrived.
  auto in = memoryFile(std::string(header));
  if (auto s = readHeader(*in, o.header); !s) return fail(s.error());
  if (o.header.size + kGcmTagSize != header.size())
    return fail(std::string(kContainerChanged) + " (its header has the wrong length)");
  if (auto s = verifyHeader(o.gcm, o.header, secret); !s) return fail(s.error());
  return opener;
}

ContainerInfo ChunkStreamOpener::info() const { return ContainerInfo{2, impl_->header.passphrase}; }

Result<bool> ChunkStreamOpener::record(const uint8_t* sealed, OutputSink& out) {
  Impl& o = *impl_;
  if (o.ended) return fail(std::string(kContainerChanged) + " (there is more after its last part)");
  if (o.counter >= kMaxRecords) return changedAt(o.counter);
  // Most records are followed by more: the final one is tried only when a
  // record does not verify as an inner one.
  auto inner = openRecord(o.gcm, o.header, o.counter, kNonceRecord, sealed, o.plain.data());
  if (!inner) return fail(inner.error());
  if (*inner) {
    ++o.counter;
    if (auto s = out.write(o.plain.data(), kChunkSize); !s) return fail(s.error());
    return false;
  }
  auto last = openRecord(o.gcm, o.header, o.counter, kNonceFinalRecord, sealed, o.plain.data());
  if (!last) return fail(last.error());
  std::optional<size_t> length;
  if (*last) length = finalRecordLength(o.plain.data());
  if (!length) {
    wipe(o.plain.data(), o.plain.size());
    return changedAt(o.counter);
  }
  o.ended = true;
  if (auto s = out.write(o.plain.data(), *length); !s) return fail(s.error());
  wipe(o.plain.data(), o.plain.size());
  return true;
}

Result<std::string> openChunkedContainer(std::string_view sealed, const ContainerSecret& secret) {
  std::string plain;
  StringSink sink(plain);
  auto in = memoryFile(std::string(sealed));
  if (auto opened = openChunkedContainer(*in, secret, sink); !opened) return fail(opened.error());
  return plain;
}

Result<std::string> sealChunkedContainer(std::string_view plain, const ContainerSecret& secret, ScryptCost cost) {
  std::string sealed;
  StringSink sink(sealed);
  auto sealer = ChunkSealer::create(secret, sink, cost);
  if (!sealer) return fail(sealer.error());
  if (auto s = (*sealer)->write(plain.data(), plain.size()); !s) return fail(s.error());
  if (auto s = (*sealer)->finish(); !s) return fail(s.error());
  return sealed;
}

}  // namespace pvx
