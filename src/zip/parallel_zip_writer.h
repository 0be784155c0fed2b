#pragma once
// Adds entries to a zip writer in the order they are given while their data is
// deflated on worker threads. Content is cut into chunks that are compressed
// independently, each primed with the last 32 KiB of the chunk before it, so
// the joined stream is almost exactly as small as one made in a single pass;
// the chunks are written back in order as they complete. Memory is fixed when
// the writer is made (a ring of chunk buffers and one compressor per thread),
// whatever the size of the archive.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/positioned_file.h"
#include "zip/zip_writer.h"

namespace pvx {

class ParallelZipWriter {
 public:
  // Starts `threads` compressing threads (at least one) over the zip writer,
  // which must not be used directly until flush(). Fails when zlib cannot
  // allocate its state.
  static Result<std::unique_ptr<ParallelZipWriter>> create(ZipWriter& zw, size_t threads);
  // Stops the threads; entries not flushed yet are dropped.
  ~ParallelZipWriter();
  ParallelZipWriter(const ParallelZipWriter&) = delete;
  ParallelZipWriter& operator=(const ParallelZipWriter&) = delete;

  // Each entry name is written once per archive: adding a name again (the same
  // file reached by two routes, say a service's program inside its folder) is
  // skipped and reads nothing.
  bool hasEntry(const std::string& name) const;
  // How many entries have been added so far (each name once).
  size_t entryCount() const;
  // Adds an entry holding the bytes.
  Status addBytes(const ZipEntryHeader& header, std::string_view data);
  // Adds an entry with what the stream yields up to its end. A read error ends
  // the entry with what was read so far; the stream's bad() tells the caller.
  Status addStream(const ZipEntryHeader& header, std::istream& in);
  // Adds an entry with the file's bytes up to the size it had when opened. A
  // read error ends the entry with what was read so far and is stored in
  // readError.
  Status addFile(const ZipEntryHeader& header, const PositionedFile& file, std::optional<Error>& readError);
  // What a compressing thread's read of a small entry gave: its bytes, whether
  // to leave the entry out, and whether something went wrong (logged by the
  // reader; counted in loadProblems()).
  struct Loaded {
    size_t size = 0;
    bool leaveOut = false;
    bool problem = false;
  };
  // Fills a buffer of up to the given size on a compressing thread.
  using Load = std::function<Loaded(char* data, size_t size)>;
  // Adds an entry of at most kChunkSize bytes that a compressing thread reads
  // itself, so that many small files are opened and read while others are
  // compressed. The entry keeps its place in the archive; when the load says
  // so it is left out and nothing of it is written. The function must stay
  // usable until flush().
  Status addLoaded(const ZipEntryHeader& header, Load load);
  // The loads that reported a problem so far; complete for everything added
  // before the last flush().
  size_t loadProblems() const;
  // From now on, adds the bytes each addStream, addFile or addLoaded reads to
  // the counter (nullptr: no longer); the counter must outlive the writer or
  // the next call.
  void countReadsInto(std::atomic<uint64_t>* counter);
  // Writes every entry still in flight to the zip writer, in order.
  Status flush();
  // The first failure (the zip writer's or zlib's); once set, every call
  // fails with it at once and nothing more is read.
  const std::optional<Error>& error() const;

  // The size of the chunks content is cut into.
  static constexpr size_t kChunkSize = 256 * 1024;

 private:
  ParallelZipWriter();
  // Fills a buffer of up to the given size and returns how much it filled; less
  // than asked means the entry's content ends there.
  using Fill = std::function<size_t(char* data, size_t size)>;
  Status addEntry(const ZipEntryHeader& header, const Fill& fill);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pvx
