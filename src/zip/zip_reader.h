#pragma once
// Zip reader over a random-access source: central directory (ZIP64 too),
// stored and deflated entries, data checked against the stored CRC-32. Entry
// data is streamed out through a fixed buffer. Several threads may read
// entries of one reader at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace pvx {

class RandomAccessSource {
 public:
  virtual ~RandomAccessSource() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly size bytes at offset; fails when they are not all there.
  virtual Status readAt(uint64_t offset, void* data, size_t size) const = 0;
};

std::shared_ptr<RandomAccessSource> memorySource(std::string bytes);
Result<std::shared_ptr<RandomAccessSource>> fileSource(const std::filesystem::path& path);

struct ZipEntry {
  std::string name;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;
  int64_t modTime = 0;  // seconds since 1970: the extended timestamp if present, else the DOS time read as UTC
  uint32_t externalAttributes = 0;
  bool isDirectory = false;  // name ends in "/" or the attributes say so
};

// Reads one entry's data. read() returns 0 at the end; a CRC-32 or size
// mismatch at the end is an error, never silently wrong data.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  virtual Result<size_t> read(void* data, size_t size) = 0;
};

class ZipReader {
 public:
  // Reads the central directory. Fails for truncated archives, directories
  // pointing outside the data, impossible sizes.
  static Result<ZipReader> open(std::shared_ptr<RandomAccessSource> source);

  // Entries in stored order.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // Opens an entry's data; fails for unsupported methods or a bad local header.
  Result<std::unique_ptr<EntryReader>> openEntry(const ZipEntry& entry) const;
  // Reads a whole entry into memory (for small entries: manifests, metadata).
  Result<std::string> readEntry(const ZipEntry& entry) const;

 private:
  std::shared_ptr<RandomAccessSource> source_;
  std::vector<ZipEntry> entries_;
};

}  // namespace pvx
