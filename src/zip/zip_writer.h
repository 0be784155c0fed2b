#pragma once
// Streaming zip writer over an output sink: every entry is written as it comes
// (local header, data, data descriptor), ZIP64 records wherever an entry, an
// offset or the entry count passes the classic limits, UTF-8 names flagged.

#include <cstdint>
#include <filesystem>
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
  int64_t modTime = 0;     // seconds since 1970, when fromFile
  bool readOnly = false;   // when fromFile
  uint64_t sizeHint = 0;   // the file's size when known (picks ZIP64 up front for large files)
};

// Writes entries one after the other. Every call returns the sink's or zlib's
// error; after the first failure every later call returns it again and the
// archive is unusable. Not for use from several threads at once.
class ZipWriter {
 public:
  explicit ZipWriter(OutputSink& out);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts a deflated entry; the previous entry ends here. Fails for an empty
  // name or one longer than 65,535 bytes.
  Status beginEntry(const ZipEntryHeader& header);
  // Appends uncompressed data to the current entry.
  Status writeData(const void* data, size_t size);
  // beginEntry, then writeData of all of data.
  Status addEntry(const ZipEntryHeader& header, std::string_view data);
  // Adds an entry whose deflate stream was made elsewhere (for instance on
  // another thread with deflateStreamOf), with its CRC-32 and sizes.
  Status addDeflatedEntry(const ZipEntryHeader& header, std::string_view deflated, uint32_t crc32,
                          uint64_t uncompressedSize);
  // The same in pieces: begin, the raw deflate stream in any number of
  // writes, then the CRC-32 and size of the uncompressed data. Until the end
  // call no other entry can begin and the writer cannot close. ZIP64 in the
  // local header follows header.sizeHint, as for beginEntry.
  Status beginDeflatedEntry(const ZipEntryHeader& header);
  Status writeDeflated(const void* data, size_t size);
  Status endDeflatedEntry(uint32_t crc32, uint64_t uncompressedSize);
  // Ends the last entry and writes the central directory. No entry can be
  // added afterwards.
  Status close();

  // Bytes handed to the sink so far.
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
// Safe to call from several threads at once (each thread keeps its own
// compressor). Fails only when zlib cannot allocate its state.
Result<DeflatedData> deflateStreamOf(std::string_view data);

}  // namespace pvx
