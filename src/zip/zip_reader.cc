/*
 * Finds a zip's directory from the end of the file, turns its records into entries, and streams
 * entry data out with its length and CRC-32 checked. Opening scans backwards for the end record,
 * prefers the ZIP64 values if their locator is there, parses the directory in memory, and finally
 * visits the local headers to rule out overlaps. Opening an entry reads its local header again to
 * find the data and creates a reader for it; reading a whole entry just drives such a reader to
 * its end. Each entry reader has its own position and zlib state and shares only the source.
 */
#include "zip/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "zip/zip_format.h"

namespace pvx {

using namespace zipfmt;

namespace {

constexpr size_t kReadBuffer = 64 * 1024;
// Deflate cannot expand data by more than this factor (a 258-byte match per
// bit pair at best), so a larger claimed size is impossible.
constexpr uint64_t kMaxDeflateRatio = 1032;

Status formatError(const std::string& what) { return fail("zip: " + what); }

// The upper half of the attributes holds a Unix mode only if the high byte of madeBy is 3. With
// madeBy 0x0314 and attributes 0x41ED0000 the mode is 040755, whose type bits 0040000 mean a
// directory.
bool isDirectoryEntry(const std::string& name, uint16_t madeBy, uint32_t attributes) {
  if (!name.empty() && name.back() == '/') return true;
  if (attributes & 0x10) return true;  // MS-DOS directory bit
  return (madeBy >> 8) == 3 && ((attributes >> 16) & 0170000) == 0040000;
}

// Reads the ZIP64 field and the extended timestamp of a central record.
Status readExtras(const unsigned char* p, size_t size, bool wantSize, bool wantCompressed, bool wantOffset,
                  ZipEntry& e) {
  bool haveExtTime = false;
  while (size >= 4) {
    uint16_t id = get16(p), len = get16(p + 2);
    // Checked before the contents are touched; it also keeps the subtraction at the end of the
    // loop from wrapping.
    if (len > size - 4) return formatError("extra field beyond its record in " + e.name);
    const unsigned char* d = p + 4;
    if (id == kZip64ExtraId) {
      size_t at = 0;
      auto take = [&](uint64_t& out) -> bool {
        if (at + 8 > len) return false;
        out = get64(d + at);
        at += 8;
        return true;
      };
      // The field holds only those values whose 32-bit form is 0xFFFFFFFF, in this fixed order. If
      // only the offset is wanted, it is the first 8 bytes, so an unwanted value must not advance
      // the position.
      if ((wantSize && !take(e.uncompressedSize)) || (wantCompressed && !take(e.compressedSize)) ||
          (wantOffset && !take(e.localHeaderOffset)))
        return formatError("ZIP64 field too short in " + e.name);
      // Marks the values as found: a second ZIP64 field changes nothing, and the check after the
      // loop passes.
      wantSize = wantCompressed = wantOffset = false;
    } else if (id == kExtTimeExtraId && len >= 5 && (d[0] & 1) && !haveExtTime) {
      // Replaces the DOS time the caller has already set. Bit 0 of the flag byte says a
      // modification time follows, and the first such field wins.
      e.modTime = get32(d + 1);
      haveExtTime = true;
    }
    p += 4 + len;
    size -= 4 + len;
  }
  if (wantSize || wantCompressed || wantOffset) return formatError("ZIP64 field missing in " + e.name);
  return ok();
}

// Serves stored entries as well as deflated ones. It keeps its own copy of the entry and a share
// of the source, so it can outlive the ZipReader. init() must succeed before the first read.
class InflateReader : public EntryReader {
 public:
  InflateReader(std::shared_ptr<PositionedFile> source, const ZipEntry& entry, uint64_t dataOffset)
      : source_(std::move(source)), entry_(entry), next_(dataOffset), left_(entry.compressedSize) {}
  ~InflateReader() override {
    if (inflating_) inflateEnd(&stream_);
  }

  Status init() {
    if (entry_.method == kMethodDeflated) {
      // Small entries (most of an archive) need no full-sized buffer.
      bufferSize_ = static_cast<size_t>(std::clamp<uint64_t>(entry_.compressedSize, 1, kReadBuffer));
      buffer_.reset(new unsigned char[bufferSize_]);
      // Negative window bits select raw deflate, since zip entries have no zlib header or trailer.
      int rc = inflateInit2(&stream_, -MAX_WBITS);
      if (rc != Z_OK) return fail("zip: inflateInit2 failed: " + std::to_string(rc));
      inflating_ = true;
    }
    return ok();
  }

  Result<size_t> read(void* data, size_t size) override {
    if (failed_) return fail(*failed_);
    // A request for 0 bytes returns 0 without ending the entry or running the final checks.
    if (done_ || size == 0) return size_t{0};
    auto got = entry_.method == kMethodDeflated ? inflateSome(data, size) : copySome(data, size);
    if (!got) {
      failed_ = got.error();
      return got;
    }
    produced_ += *got;
    crc_ = static_cast<uint32_t>(crc32_z(crc_, static_cast<const Bytef*>(data), *got));
    if (produced_ > entry_.uncompressedSize) return stop("data longer than its recorded size");
    // Length and checksum are judged only on this empty read. A 5-byte entry returns 5 first and
    // is confirmed by the next call, so a caller that stops early holds unverified data.
    if (*got == 0) {
      done_ = true;
      if (produced_ != entry_.uncompressedSize) return stop("data shorter than its recorded size");
      if (crc_ != entry_.crc32) return stop("checksum error");
    }
    return got;
  }

 private:
  Result<size_t> stop(const std::string& what) {
    failed_ = Error{Error::Kind::Failed, "zip: " + what + " in " + entry_.name, 0};
    return fail(*failed_);
  }

  // Overwrites the buffer, so it may run only once zlib has consumed all earlier input. It doesn't
  // read past the entry's compressed data.
  Status refill() {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left_, bufferSize_));
    if (auto s = source_->readAt(next_, buffer_.get(), n); !s) return s;
    next_ += n;
    left_ -= n;
    stream_.next_in = buffer_.get();
    stream_.avail_in = static_cast<uInt>(n);
    return ok();
  }

  Result<size_t> copySome(void* data, size_t size) {
    // Stored data goes straight into the caller's memory. With 100000 bytes left and a 16384-byte
    // buffer, six full reads are followed by one of 1696 and then 0.
    size_t n = static_cast<size_t>(std::min<uint64_t>(left_, size));
    if (n == 0) return size_t{0};
    if (auto s = source_->readAt(next_, data, n); !s) return fail(s.error());
    next_ += n;
    left_ -= n;
    return n;
  }

  Result<size_t> inflateSome(void* data, size_t size) {
    if (streamEnded_) return size_t{0};
    stream_.next_out = static_cast<Bytef*>(data);
    // zlib counts output in an unsigned int, so a larger request is cut and simply returns less.
    stream_.avail_out = static_cast<uInt>(std::min<size_t>(size, UINT_MAX));
    const uInt want = stream_.avail_out;
    // Goes on until at least one byte comes out or the stream ends, because read() takes 0 bytes
    // for the end of the entry.
    while (stream_.avail_out == want) {
      if (stream_.avail_in == 0) {
        if (left_ == 0) return stop("compressed data truncated");
        if (auto s = refill(); !s) return fail(s.error());
      }
      int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        streamEnded_ = true;
        break;
      }
      if (rc == Z_BUF_ERROR) continue;  // needs more input
      if (rc != Z_OK) return stop(std::string("bad compressed data (") + (stream_.msg ? stream_.msg : "zlib") + ")");
    }
    return static_cast<size_t>(want - stream_.avail_out);
  }

  std::shared_ptr<PositionedFile> source_;
  ZipEntry entry_;
  uint64_t next_;
  // Compressed bytes not yet fetched from the source; those waiting in the buffer are already
  // subtracted.
  uint64_t left_;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t bufferSize_ = 0;
  z_stream stream_{};
  bool inflating_ = false;
  bool streamEnded_ = false;
  bool done_ = false;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  std::optional<Error> failed_;
};

// Entries must follow one another in the order the directory lists them,
// each one's data ending before the next one's local header, the last one's
// before the directory. Data shared by several entries (the overlapping
// entries of a zip bomb) or stored out of order is refused: every byte of the
// archive then belongs to at most one entry.
Status checkLayout(const PositionedFile& source, const std::vector<ZipEntry>& entries, uint64_t cdOffset) {
  uint64_t previousEnd = 0;
  const std::string* previous = nullptr;
  for (const ZipEntry& e : entries) {
    if (e.localHeaderOffset < previousEnd)
      return formatError("entry " + e.name + (previous ? " overlaps " + *previous + " or lies before it" : ""));
    unsigned char h[kLocalHeaderSize];
    if (auto s = source.readAt(e.localHeaderOffset, h, sizeof h); !s) return s;
    if (get32(h) != kLocalHeaderSig) return formatError("bad local header for " + e.name);
    // The name and extra lengths come from the local header, whose extra field may differ in
    // length from the one in the directory.
    const uint64_t dataOffset = e.localHeaderOffset + kLocalHeaderSize + get16(h + 26) + get16(h + 28);
    if (dataOffset > cdOffset || e.compressedSize > cdOffset - dataOffset)
      return formatError("entry " + e.name + " lies outside the data");
    // A data descriptor after the data isn't counted, so gaps are allowed. A header at 0 with a
    // 10-byte name and 100 bytes of data ends at 140: a next header at 156 is accepted, one at 139
    // refused.
    previousEnd = dataOffset + e.compressedSize;
    previous = &e.name;
  }
  return ok();
}

}  // namespace

Result<ZipReader> ZipReader::open(std::shared_ptr<PositionedFile> source) {
  const uint64_t size = source->size();
  if (size < kEndSize) return fail("zip: not a valid zip file");

  // The end record sits in the last 22 bytes plus at most a 65,535-byte comment.
  const uint64_t tailSize = std::min<uint64_t>(size, kEndSize + kMax16);
  std::string tail(tailSize, '\0');
  if (auto s = source->readAt(size - tailSize, tail.data(), tailSize); !s) return fail(s.error());
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  uint64_t endPos = UINT64_MAX;
  // Starts at the last position where a whole end record fits and works down to 0. A signature
  // counts only if its comment fits in the file, and the match nearest the end wins.
  for (size_t i = tailSize - kEndSize + 1; i-- > 0;) {
    if (get32(t + i) == kEndSig && i + kEndSize + get16(t + i + 20) <= tailSize) {
      endPos = size - tailSize + i;
      break;
    }
  }
  if (endPos == UINT64_MAX) return fail("zip: not a valid zip file");
  const unsigned char* end = t + (endPos - (size - tailSize));
  if (get16(end + 4) != 0 || get16(end + 6) != 0) return fail("zip: multi-disk archives are not supported");
  uint64_t count = get16(end + 10);
  uint64_t cdSize = get32(end + 12);
  uint64_t cdOffset = get32(end + 16);
  uint64_t cdLimit = endPos;  // the directory ends where the end records begin

  if (endPos >= kZip64LocatorSize) {
    unsigned char loc[kZip64LocatorSize];
    if (auto s = source->readAt(endPos - kZip64LocatorSize, loc, sizeof loc); !s) return fail(s.error());
    if (get32(loc) == kZip64LocatorSig) {
      uint64_t z64 = get64(loc + 8);
      // The record must lie wholly before the locator. The first comparison keeps the subtraction
      // in the second from wrapping.
      if (z64 > endPos - kZip64LocatorSize || endPos - kZip64LocatorSize - z64 < kZip64EndSize)
        return fail("zip: ZIP64 end record outside the data");
      unsigned char rec[kZip64EndSize];
      if (auto s = source->readAt(z64, rec, sizeof rec); !s) return fail(s.error());
      if (get32(rec) != kZip64EndSig) return fail("zip: bad ZIP64 end record");
      count = get64(rec + 32);
      cdSize = get64(rec + 40);
      cdOffset = get64(rec + 48);
      cdLimit = z64;
    }
  }
  if (cdOffset > cdLimit || cdSize > cdLimit - cdOffset) return fail("zip: central directory outside the data");
  // Each record takes at least the fixed header size, so this bounds the count before memory is
  // reserved for it.
  if (count > cdSize / kCentralHeaderSize) return fail("zip: impossible entry count");

  // The directory is held whole while it is read, and every record becomes an
  // entry in memory: a bound on it bounds both.
  if (cdSize > kMaxCentralDirectory)
    return fail("zip: the central directory of " + std::to_string(cdSize) + " bytes is larger than the 64 MiB allowed");
  std::string cd(cdSize, '\0');
  if (auto s = source->readAt(cdOffset, cd.data(), cdSize); !s) return fail(s.error());
  const auto* p = reinterpret_cast<const unsigned char*>(cd.data());
  size_t at = 0;
  ZipReader reader;
  // The parameter is empty from here on; later reads go through reader.source_.
  reader.source_ = std::move(source);
  reader.entries_.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    if (cdSize - at < kCentralHeaderSize || get32(p + at) != kCentralHeaderSig)
      return fail("zip: bad central directory record");
    const unsigned char* r = p + at;
    const uint16_t madeBy = get16(r + 4);
    const uint16_t flags = get16(r + 8);
    const size_t nameLen = get16(r + 28), extraLen = get16(r + 30), commentLen = get16(r + 32);
    // Keeps the position within the directory after each step, which the unsigned subtraction at
    // the top of the loop depends on.
    if (cdSize - at - kCentralHeaderSize < nameLen + extraLen + commentLen)
      return fail("zip: central directory record beyond the directory");
    ZipEntry e;
    e.name.assign(reinterpret_cast<const char*>(r + kCentralHeaderSize), nameLen);
    e.method = get16(r + 10);
    e.crc32 = get32(r + 16);
    e.compressedSize = get32(r + 20);
    e.uncompressedSize = get32(r + 24);
    e.externalAttributes = get32(r + 38);
    e.localHeaderOffset = get32(r + 42);
    e.modTime = fromDosDateTime(get16(r + 14), get16(r + 12));
    if (auto s = readExtras(r + kCentralHeaderSize + nameLen, extraLen, e.uncompressedSize == kMax32,
                            e.compressedSize == kMax32, e.localHeaderOffset == kMax32, e);
        !s)
      return fail(s.error());
    if (flags & kFlagEncrypted) e.method = UINT16_MAX;  // refused when opened
    e.isDirectory = isDirectoryEntry(e.name, madeBy, e.externalAttributes);
    // A first check from the directory's values alone; checkLayout repeats it with the local
    // header's real lengths. The order of the conditions protects the subtractions.
    if (e.localHeaderOffset > cdOffset || cdOffset - e.localHeaderOffset < kLocalHeaderSize + nameLen ||
        e.compressedSize > cdOffset - e.localHeaderOffset - kLocalHeaderSize)
      return fail("zip: entry " + e.name + " lies outside the data");
    // Dividing avoids the overflow that multiplying could cause. 1000 compressed bytes may claim
    // up to 1033031 bytes; 1033032 is refused.
    if ((e.method == kMethodStored && e.uncompressedSize != e.compressedSize) ||
        (e.method == kMethodDeflated && e.uncompressedSize / kMaxDeflateRatio > e.compressedSize))
      return fail("zip: impossible size for " + e.name);
    reader.entries_.push_back(std::move(e));
    at += kCentralHeaderSize + nameLen + extraLen + commentLen;
  }
  if (auto s = checkLayout(*reader.source_, reader.entries_, cdOffset); !s) return fail(s.error());
  return reader;
}

Result<std::unique_ptr<EntryReader>> ZipReader::openEntry(const ZipEntry& entry) const {
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    if (entry.method == UINT16_MAX) return fail("zip: " + entry.name + " is encrypted");
    return fail("zip: unsupported compression method " + std::to_string(entry.method) + " for " + entry.name);
  }
  unsigned char h[kLocalHeaderSize];
  if (auto s = source_->readAt(entry.localHeaderOffset, h, sizeof h); !s) return fail(s.error());
  if (get32(h) != kLocalHeaderSig) return fail("zip: bad local header for " + entry.name);
  const uint64_t dataOffset = entry.localHeaderOffset + kLocalHeaderSize + get16(h + 26) + get16(h + 28);
  if (dataOffset > source_->size() || entry.compressedSize > source_->size() - dataOffset)
    return fail("zip: data of " + entry.name + " lies outside the archive");
  auto reader = std::make_unique<InflateReader>(source_, entry, dataOffset);
  if (auto s = reader->init(); !s) return fail(s.error());
  return std::unique_ptr<EntryReader>(std::move(reader));
}

Result<std::string> ZipReader::readEntry(const ZipEntry& entry) const {
  // The reader never produces more than the declared size, so checking the
  // declaration bounds the memory.
  if (entry.uncompressedSize > kMaxWholeEntry)
    return fail(entry.name + " holds " + std::to_string(entry.uncompressedSize) +
                " bytes, more than the 16 MiB an entry read whole may hold");
  auto reader = openEntry(entry);
  if (!reader) return fail(reader.error());
  std::string out;
  out.reserve(static_cast<size_t>(entry.uncompressedSize));
  char buf[16384];
  for (;;) {
    auto n = (*reader)->read(buf, sizeof buf);
    if (!n) return fail(n.error());
    // Data is returned only after the reader has confirmed length and checksum; an error discards
    // what was collected.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace pvx
