/*
 * Wraps finished deflate streams into a zip archive, writing strictly forward and never returning
 * to patch a header. Beginning an entry resets the current-entry state and emits a local header
 * without CRC or sizes; the data writes add up the compressed size; ending it emits these values
 * in a data descriptor and appends a central directory record to a string in memory. Closing
 * writes that string and the end records. All recorded offsets come from one count of the bytes
 * the sink accepted. A sink error is kept and returned by every later begin, write, end or close,
 * while a refused call leaves the writer usable.
 */
#include "zip/zip_writer.h"

#include <cstdint>
#include <optional>

#include "zip/zip_format.h"

namespace pvx {

using namespace zipfmt;

namespace {

// An entry whose size is known to come near 4 GiB gets its ZIP64 field in the
// local header already; stored blocks add a little, so leave a margin.
constexpr uint64_t kZip64Hint = 0xf0000000;

constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;  // ZIP64
// The host goes into the upper byte of "version made by": Unix with version 20 gives 0x0314.
constexpr uint16_t kHostUnix = 3;
constexpr uint16_t kHostNtfs = 10;

// The loop variable is unsigned because plain char may be signed, and then no byte would compare
// as 0x80 or more.
bool needsUtf8Flag(const std::string& name) {
  for (unsigned char c : name)
    if (c >= 0x80) return true;
  return false;
}

// The extended timestamp holds 32 bits that some readers take as signed and
// others as unsigned; times where both agree are written, others left out.
bool fitsExtTime(int64_t t) { return t >= 0 && t <= INT32_MAX; }

}  // namespace

struct ZipWriter::Impl {
  explicit Impl(OutputSink& sink) : out(sink) {}

  // What must be remembered from begin to end. The header is a copy, so the caller need not keep
  // its own until then.
  struct Current {
    ZipEntryHeader header;
    uint16_t flags = 0;
    DosDateTime dos;
    uint64_t localOffset = 0;
    // The data descriptor must use 8-byte sizes if the local header announced them, however small
    // the entry turns out.
    bool zip64Local = false;
    uint32_t crc = 0;
    uint64_t size = 0;
    uint64_t compressed = 0;
  };

  OutputSink& out;
  std::string scratch;  // header bytes, reused
  std::string central;  // central directory records so far
  uint64_t entryCount = 0;
  uint64_t offset = 0;
  std::optional<Error> broken;
  bool closed = false;
  bool inEntry = false;  // begun and not ended yet
  Current cur;

  // For sink errors only, after which the archive has a gap. Refused arguments and calls out of
  // order use plain fail() and leave broken unset.
  Status stop(Error e) {
    broken = e;
    return fail(std::move(e));
  }

  Status emit(const void* data, size_t size) {
    if (auto s = out.write(data, size); !s) return stop(s.error());
    offset += size;
    return ok();
  }

  Status usable() {
    if (broken) return fail(*broken);
    if (closed) return fail("zip: writer already closed");
    return ok();
  }

  // Reads cur, so cur.header must be set first. The caller checks fitsExtTime, as the cast would
  // cut off larger times.
  void putExtTime(std::string& b) {
    put16(b, kExtTimeExtraId);
    put16(b, 5);
    b.push_back(1);  // modification time present
    put32(b, static_cast<uint32_t>(cur.header.modTime));
  }

  Status writeLocalHeader(const ZipEntryHeader& header, bool zip64) {
    // Both checks come before any change to cur or the sink, so a refused name leaves the archive
    // as it was.
    if (header.name.empty()) return fail("zip: empty entry name");
    if (header.name.size() > kMax16) return fail("zip: entry name too long");
    cur = Current{};
    cur.header = header;
    cur.flags = kFlagDataDescriptor | (needsUtf8Flag(header.name) ? kFlagUtf8 : 0);
    if (header.fromFile) cur.dos = toDosDateTime(header.modTime);
    cur.localOffset = offset;
    cur.zip64Local = zip64;

    std::string extra;
    if (zip64) {
      // Sizes follow in the data descriptor; the field only announces 8-byte ones.
      put16(extra, kZip64ExtraId);
      put16(extra, 16);
      put64(extra, 0);
      put64(extra, 0);
    }
    if (header.fromFile && fitsExtTime(header.modTime)) putExtTime(extra);

    std::string& b = scratch;
    b.clear();
    put32(b, kLocalHeaderSig);
    put16(b, zip64 ? kVersion45 : kVersion20);
    put16(b, cur.flags);
    put16(b, kMethodDeflated);
    put16(b, cur.dos.time);
    put16(b, cur.dos.date);
    put32(b, 0);  // CRC-32: in the data descriptor
    put32(b, zip64 ? kMax32 : 0);
    put32(b, zip64 ? kMax32 : 0);
    put16(b, static_cast<uint16_t>(header.name.size()));
    put16(b, static_cast<uint16_t>(extra.size()));
    b += header.name;
    b += extra;
    if (auto s = emit(b.data(), b.size()); !s) return s;
    inEntry = true;
    return ok();
  }

  // Data descriptor and central directory record of the current entry.
  Status endEntry() {
    inEntry = false;
    // The limits use >= because 0xffffffff itself is the marker for "see the ZIP64 field" and
    // cannot stand for a size.
    const bool big = cur.zip64Local || cur.size >= kMax32 || cur.compressed >= kMax32;
    std::string& b = scratch;
    b.clear();
    put32(b, kDataDescriptorSig);
    put32(b, cur.crc);
    if (big) {
      put64(b, cur.compressed);
      put64(b, cur.size);
    } else {
      put32(b, static_cast<uint32_t>(cur.compressed));
      put32(b, static_cast<uint32_t>(cur.size));
    }
    if (auto s = emit(b.data(), b.size()); !s) return s;

    // Judged apart from the sizes: a small entry that starts beyond 4 GiB gets a ZIP64 field with
    // the 8-byte offset alone, a big one there gets 24 bytes.
    const bool bigOffset = cur.localOffset >= kMax32;
    std::string extra;
    if (big || bigOffset) {
      put16(extra, kZip64ExtraId);
      put16(extra, static_cast<uint16_t>((big ? 16 : 0) + (bigOffset ? 8 : 0)));
      if (big) {
        // The uncompressed size comes first here, the reverse of the data descriptor above.
        put64(extra, cur.size);
        put64(extra, cur.compressed);
      }
      if (bigOffset) put64(extra, cur.localOffset);
    }
    const ZipEntryHeader& h = cur.header;
    if (h.fromFile && fitsExtTime(h.modTime)) putExtTime(extra);
    const uint16_t version = (big || bigOffset) ? kVersion45 : kVersion20;
    uint32_t attributes = 0;
    // Generated entries come from Windows with no attributes. (Made on MS-DOS,
    // Info-ZIP's unzip would read their names as an OEM code page despite the
    // UTF-8 flag.)
    uint16_t madeBy = static_cast<uint16_t>((kHostNtfs << 8) | version);
    if (h.fromFile) {
      // Unix mode for Unix tools, the MS-DOS read-only bit for Windows ones.
      madeBy = static_cast<uint16_t>((kHostUnix << 8) | version);
      attributes = ((h.readOnly ? 0100444u : 0100644u) << 16) | (h.readOnly ? 0x01u : 0u);
    }
    // Reached only once the descriptor is written, so the directory lists completed entries only.
    std::string& c = central;
    put32(c, kCentralHeaderSig);
    put16(c, madeBy);
    put16(c, version);
    put16(c, cur.flags);
    put16(c, kMethodDeflated);
    put16(c, cur.dos.time);
    put16(c, cur.dos.date);
    put32(c, cur.crc);
    put32(c, big ? kMax32 : static_cast<uint32_t>(cur.compressed));
    put32(c, big ? kMax32 : static_cast<uint32_t>(cur.size));
    put16(c, static_cast<uint16_t>(h.name.size()));
    put16(c, static_cast<uint16_t>(extra.size()));
    put16(c, 0);  // comment
    put16(c, 0);  // disk
    put16(c, 0);  // internal attributes
    put32(c, attributes);
    put32(c, bigOffset ? kMax32 : static_cast<uint32_t>(cur.localOffset));
    c += h.name;
    c += extra;
    ++entryCount;
    return ok();
  }
};

ZipWriter::ZipWriter(OutputSink& out) : impl_(std::make_unique<Impl>(out)) {}
ZipWriter::~ZipWriter() = default;

uint64_t ZipWriter::bytesWritten() const { return impl_->offset; }

Status ZipWriter::beginDeflatedEntry(const ZipEntryHeader& header) {
  Impl& w = *impl_;
  if (auto s = w.usable(); !s) return s;
  if (w.inEntry) return fail("zip: deflated entry not ended");
  // The hint threshold is 4,026,531,840 bytes: a file of 4,100,000,000 gets the ZIP64 field, one
  // of 4,000,000,000 or an unknown size (0) does not.
  return w.writeLocalHeader(header, header.sizeHint >= kZip64Hint);
}

Status ZipWriter::writeDeflated(const void* data, size_t size) {
  Impl& w = *impl_;
  if (auto s = w.usable(); !s) return s;
  if (!w.inEntry) return fail("zip: no deflated entry begun");
  if (auto s = w.emit(data, size); !s) return s;
  w.cur.compressed += size;
  return ok();
}

Status ZipWriter::endDeflatedEntry(uint32_t crc32, uint64_t uncompressedSize) {
  Impl& w = *impl_;
  if (auto s = w.usable(); !s) return s;
  if (!w.inEntry) return fail("zip: no deflated entry begun");
  w.cur.crc = crc32;
  w.cur.size = uncompressedSize;
  return w.endEntry();
}

Status ZipWriter::close() {
  Impl& w = *impl_;
  if (auto s = w.usable(); !s) return s;
  if (w.inEntry) return fail("zip: deflated entry not ended");
  // Taken before the directory is emitted, because emit() moves offset on and the string is
  // emptied afterwards.
  const uint64_t cdOffset = w.offset;
  const uint64_t cdSize = w.central.size();
  if (auto s = w.emit(w.central.data(), w.central.size()); !s) return s;
  // Swapping with an empty string releases the memory, which clear() need not do.
  std::string().swap(w.central);

  const bool zip64 = w.entryCount >= kMax16 || cdOffset >= kMax32 || cdSize >= kMax32;
  std::string b;
  if (zip64) {
    // The ZIP64 end record will start here, since b is emitted only after it is complete.
    const uint64_t zip64EndOffset = w.offset;
    put32(b, kZip64EndSig);
    // The recorded size leaves out the 4-byte signature and this 8-byte field itself, hence 12
    // less.
    put64(b, kZip64EndSize - 12);
    put16(b, kVersion45);
    put16(b, kVersion45);
    put32(b, 0);
    put32(b, 0);
    put64(b, w.entryCount);
    put64(b, w.entryCount);
    put64(b, cdSize);
    put64(b, cdOffset);
    put32(b, kZip64LocatorSig);
    put32(b, 0);
    put64(b, zip64EndOffset);
    put32(b, 1);
  }
  // 65,535 entries already count as too many, because that value is the marker. Each field is
  // capped on its own: 70,000 small entries give 0xffff here but keep their true directory size
  // and offset below.
  const uint16_t count = w.entryCount >= kMax16 ? kMax16 : static_cast<uint16_t>(w.entryCount);
  put32(b, kEndSig);
  put16(b, 0);
  put16(b, 0);
  put16(b, count);
  put16(b, count);
  put32(b, cdSize >= kMax32 ? kMax32 : static_cast<uint32_t>(cdSize));
  put32(b, cdOffset >= kMax32 ? kMax32 : static_cast<uint32_t>(cdOffset));
  put16(b, 0);  // comment
  if (auto s = w.emit(b.data(), b.size()); !s) return s;
  // Set only after the sink took the end record; from then on usable() refuses begin, write, end
  // and a second close.
  w.closed = true;
  return ok();
}

}  // namespace pvx
