#pragma once
// Streaming zip writer over an output sink: every entry is written as it comes
// (local header, data, data descriptor), ZIP64 records wherever an entry, an
// offset or the entry count passes the classic limits, UTF-8 names flagged.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pvx {

// Where archive bytes go, strictly in order.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual Status write(const void* data, size_t size) = 0;
};

// The header of one entry.
struct ZipEntryHeader {
  std::string name;  // "/" separated, relative
  // Generated entries carry no time and no attributes. Entries copied from a
  // file carry its modification time (DOS date and time in UTC plus an
  // extended-timestamp field in seconds) and attributes (read-only kept).
  bool fromFile = false;
  int64_t modTime = 0;     // seconds since 1970, when fromFile
  bool readOnly = false;   // when fromFile
  uint64_t sizeHint = 0;   // the file's size when known (picks ZIP64 up front for large files)
};

// Builds the header of an entry copied from a file; fails when the file's
// information cannot be read.
Result<ZipEntryHeader> fileEntryHeader(const std::string& name, const std::string& path);

class ZipWriter {
 public:
  explicit ZipWriter(OutputSink& out);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts a deflated entry; the previous entry ends here.
  Status beginEntry(const ZipEntryHeader& header);
  // Appends uncompressed data to the current entry.
  Status writeData(const void* data, size_t size);
  // beginEntry, then writeData of all of data.
  Status addEntry(const ZipEntryHeader& header, std::string_view data);
  // Adds an entry whose deflate stream was made elsewhere (for instance on
  // another thread with deflateStreamOf), with its CRC-32 and sizes.
  Status addDeflatedEntry(const ZipEntryHeader& header, std::string_view deflated, uint32_t crc32,
                          uint64_t uncompressedSize);
  // Ends the last entry and writes the central directory.
  Status close();

  uint64_t bytesWritten() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A raw deflate stream of the data (what addDeflatedEntry takes), with its CRC-32.
struct DeflatedData {
  std::string deflated;
  uint32_t crc32 = 0;
  uint64_t size = 0;
};
DeflatedData deflateStreamOf(std::string_view data);

}  // namespace pvx
