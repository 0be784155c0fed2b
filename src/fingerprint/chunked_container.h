#pragma once
// The fingerprint container, version 2: the archive in binary form, sealed in
// chunks that each carry their own AES-128-GCM tag, so that a fingerprint of
// any size is sealed and opened in fixed memory, and an opener tells a file
// that was cut short from one that was changed.
//
// Layout (every number in the header is one byte):
//   offset  size  header
//        0     8  magic 89 50 56 58 0d 0a 1a 0a ("\x89PVX\r\n\x1a\n")
//        8     1  version: 2
//        9     1  flags: bit 0 set when the key is derived from a passphrase;
//                 every other bit is zero
//       10     1  log2 of the chunk size: 16 (64 KiB)
//       11     7  nonce prefix: fresh random bytes
//   with a passphrase only:
//       18     1  key derivation: 1 (scrypt)
//       19     1  log2 of scrypt's n
//       20     1  scrypt's r: 8
//       21     1  scrypt's p
//       22    16  salt: fresh random bytes
//   then:
//             16  header tag: the GCM tag of an empty message whose associated
//                 data is the whole header above, under the nonce
//                 prefix | 00 00 00 00 | 02
//   then the records, each exactly chunk + 16 bytes: chunk bytes of plain text
//   encrypted under the nonce prefix | counter (4 bytes, big-endian, from 0) |
//   last (00, or 01 for the final record), without associated data, followed
//   by its tag. The final record's plain text is the archive's last bytes
//   (fewer than a chunk, possibly none), one 80 byte, then zeros.
//
// Since every record has the same size, a file cut short ends inside a record
// or lacks the final one, while a changed byte leaves the size as it was but
// fails a tag. The header tag tells a wrong key or passphrase (the header does
// not verify) from a changed record (the header verifies, a record does not).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/positioned_file.h"
#include "fingerprint/crypto.h"
#include "zip/zip_writer.h"

namespace pvx {

// What seals or opens a fingerprint: a passphrase when one is given (the key
// is then derived from it and the configured key plays no part), else the
// configured key. The passphrase is never logged and never part of an error.
struct ContainerSecret {
  AesKey key{};
  std::string passphrase;  // empty: none
};

// The cost of deriving a key from a passphrase with scrypt (r is always 8).
struct ScryptCost {
  unsigned log2N = 17;  // 128 MiB of memory
  unsigned p = 1;
};
// The costs an opener accepts: the header comes from the file, and a cost past
// these would let a hand-made fingerprint take the machine's memory or time.
constexpr unsigned kMinScryptLog2N = 10;
constexpr unsigned kMaxScryptLog2N = 17;
constexpr unsigned kMaxScryptP = 4;

constexpr size_t kChunkSize = 64 * 1024;
// A sealed record: one chunk and its tag.
constexpr size_t kSealedRecordSize = kChunkSize + kGcmTagSize;
// The fixed part of a header, which tells how long the whole header is.
constexpr size_t kContainerFixedHeaderSize = 18;

// What an opener found out about a container.
struct ContainerInfo {
  int version = 0;          // 1: base64 text of one GCM message; 2: chunked
  bool passphrase = false;  // sealed under a key derived from a passphrase
};

// The errors of opening, in the program's own words. The restore page shows
// them after "Decryption error: ".
extern const char kContainerTruncated[];
extern const char kContainerChanged[];
extern const char kContainerWrongKey[];
extern const char kContainerWrongPassphrase[];
extern const char kContainerNeedsPassphrase[];

// A sink that seals what is written to it, chunk by chunk, and writes the
// container to the next sink as it goes; memory stays fixed.
class ChunkSealer : public OutputSink {
 public:
  // Draws the nonce prefix (and salt), derives the key when a passphrase is
  // given, and writes the header. Fails with the cipher's or the next sink's
  // error.
  static Result<std::unique_ptr<ChunkSealer>> create(const ContainerSecret& secret, OutputSink& out,
                                                     ScryptCost cost = {});
  ~ChunkSealer() override;
  // Seals the bytes; fails with the next sink's error, after which every call fails.
  Status write(const void* data, size_t size) override;
  // Seals the final record. Once only.
  Status finish();

 private:
  ChunkSealer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the first bytes of a file are a version-2 container's (or what is
// left of one cut short, or one with a byte of its magic changed), rather than
// version-1 text.
bool looksLikeChunkedContainer(std::string_view firstBytes);

// Opens a version-2 container, verifying every record before its plain text
// goes to out. Errors: kContainerTruncated, kContainerChanged,
// kContainerWrongKey, kContainerWrongPassphrase, kContainerNeedsPassphrase
// (each possibly followed by detail), the file's read error or out's error.
// On failure out may hold the verified records before the fault.
Result<ContainerInfo> openChunkedContainer(const PositionedFile& in, const ContainerSecret& secret, OutputSink& out);

// Opens a version-2 container as it arrives, record by record, for a reader
// that cannot look ahead (a connection): every record is verified before its
// plain text goes on, and the final record says itself that it is the last.
class ChunkStreamOpener {
 public:
  // The whole header's size (tag included) from its fixed part, or
  // kContainerChanged when the fixed part is not a version-2 header.
  static Result<size_t> headerSize(std::string_view fixedPart);
  // Checks the whole header and its tag with the secret. Errors as
  // openChunkedContainer's for the header (kContainerWrongPassphrase,
  // kContainerWrongKey, kContainerNeedsPassphrase, kContainerChanged).
  static Result<std::unique_ptr<ChunkStreamOpener>> open(std::string_view header, const ContainerSecret& secret);
  ~ChunkStreamOpener();
  ContainerInfo info() const;
  // Verifies the next record (kSealedRecordSize bytes) and writes its plain
  // text to out; true when it was the final one. Fails with kContainerChanged
  // (nothing of the record written) or out's error; after the final record
  // every call fails.
  Result<bool> record(const uint8_t* sealed, OutputSink& out);

 private:
  ChunkStreamOpener();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads only the header: the version and whether a passphrase is needed.
Result<ContainerInfo> readChunkedContainerInfo(const PositionedFile& in);

// The same two over a whole container in memory, and sealing a whole archive.
Result<std::string> openChunkedContainer(std::string_view sealed, const ContainerSecret& secret);
Result<std::string> sealChunkedContainer(std::string_view plain, const ContainerSecret& secret, ScryptCost cost = {});

}  // namespace pvx
