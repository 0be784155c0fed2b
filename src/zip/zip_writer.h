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
  // Takes all of data or fails; after a failure the writer stops.
  virtual Status write(const void* data, size_t size) = 0;
};

// A sink that appends to a string (the archive built in memory).
class StringSink : public OutputSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  Status write(const void* data, size_t size) override {
    out_.append(static_cast<const char*>(data), size);
    return ok();
  }

 private:
  std::string& out_;
};

// The header of one entry.
struct ZipEntryHeader {
  std::string name;  // "/" separated, relative
  // Generated entries carry no time and no attributes. Entries copied from a
  // file carry its modification time (DOS date and time in UTC plus an
  // extended-timestamp field in seconds) and attributes (read-only kept).
  bool fromFile = false;
  int64_t modTime = 0;    // seconds since 1970, when fromFile
  bool readOnly = false;  // when fromFile
  uint64_t sizeHint = 0;  // the file's size when known (picks ZIP64 up front for large files)
};

// Writes entries one after the other, each a raw deflate stream made by the
// caller (see ParallelZipWriter). Every call returns the sink's error; after
// the first failure every later call returns it again and the archive is
// unusable. Not for use from several threads at once.
class ZipWriter {
 public:
  explicit ZipWriter(OutputSink& out);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // An entry: begin, the raw deflate stream in any number of writes, then the
  // CRC-32 and size of the uncompressed data. Until the end call no other
  // entry can begin and the writer cannot close. Beginning fails for an empty
  // name or one longer than 65,535 bytes. A header.sizeHint that comes near
  // 4 GiB puts the ZIP64 field into the local header already.
  Status beginDeflatedEntry(const ZipEntryHeader& header);
  Status writeDeflated(const void* data, size_t size);
  Status endDeflatedEntry(uint32_t crc32, uint64_t uncompressedSize);
  // Writes the central directory; fails while an entry is open. No entry can
  // be added afterwards.
  Status close();

  // Bytes handed to the sink so far.
  uint64_t bytesWritten() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pvx
