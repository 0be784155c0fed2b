#pragma once
// Zip reader over a file read at offsets: central directory (ZIP64 too),
// stored and deflated entries, data checked against the stored CRC-32. Entry
// data is streamed out through a fixed buffer. Several threads may read
// entries of one reader at once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/positioned_file.h"

namespace pvx {

// One central directory record.
struct ZipEntry {
  std::string name;  // bytes as stored (UTF-8 for our archives)
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;
  // Seconds since 1970: the extended timestamp if present, else the DOS time
  // read as UTC; 0 for an entry without a time (our generated entries).
  int64_t modTime = 0;
  uint32_t externalAttributes = 0;
  bool isDirectory = false;  // name ends in "/" or the attributes say so
};

// Reads one entry's data. read() returns 0 at the end; data beyond the
// recorded size, a short entry, a CRC-32 mismatch or damaged compressed data
// is an error, never silently wrong data, and every later read repeats it.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  virtual Result<size_t> read(void* data, size_t size) = 0;
};

class ZipReader {
 public:
  // Reads the central directory. Fails for truncated archives, directories
  // or entries pointing outside the data, impossible sizes and counts,
  // multi-disk archives, a directory larger than kMaxCentralDirectory, and
  // entries whose data overlaps another's or that are not stored in the order
  // the directory lists them.
  static Result<ZipReader> open(std::shared_ptr<PositionedFile> source);
  static constexpr uint64_t kMaxCentralDirectory = 64 << 20;

  // Entries in stored order.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // Opens an entry's data (stored or deflated); fails for other methods,
  // encrypted entries or a bad local header. Safe from several threads.
  Result<std::unique_ptr<EntryReader>> openEntry(const ZipEntry& entry) const;
  // Reads a whole entry into memory (for small entries: manifests, metadata,
  // registry exports). An entry that declares more than kMaxWholeEntry bytes is
  // refused before anything is read: "NAME holds N bytes, more than the 16 MiB
  // an entry read whole may hold"; the reader stops at the declared size anyway.
  Result<std::string> readEntry(const ZipEntry& entry) const;
  static constexpr uint64_t kMaxWholeEntry = 16 << 20;

 private:
  std::shared_ptr<PositionedFile> source_;
  std::vector<ZipEntry> entries_;
};

}  // namespace pvx
