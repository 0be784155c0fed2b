#pragma once
// The fingerprint container. New fingerprints are sealed in version 2 (see
// chunked_container.h); the opener also reads version 1, the text that earlier
// fingerprints were written in: URL-safe base64 (no padding) of
// nonce (12 bytes) | AES-128-GCM ciphertext | tag (16 bytes), no additional data.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "fingerprint/chunked_container.h"
#include "fingerprint/crypto.h"
#include "platform/file_io.h"
#include "zip/zip_writer.h"

namespace pvx {

using ContainerKey = AesKey;

// Seals a whole archive in version 1. Errors: "unable to create cipher: %v",
// "unable to create GCM mode: %v", "failed to generate nonce: %v".
Result<std::string> EncryptGCM(std::string_view plaintext, const ContainerKey& key);

// Opens a version-1 container text. Errors: "failed to decode base64: %v",
// "combined ciphertext too short", "unable to create cipher: %v",
// "unable to create GCM mode: %v", "failed to decrypt data: %v". No plain byte
// is returned unless the whole text verifies.
Result<std::string> DecryptGCM(std::string_view encoded, const ContainerKey& key);

// A sink that seals what is written to it as it goes, in version 1, and writes the container
// text to the next sink in pieces of about 87 KiB; memory stays fixed whatever
// the archive's size.
class GcmSealer : public OutputSink {
 public:
  // Draws a fresh nonce and writes its text. Errors as EncryptGCM's, or the
  // next sink's.
  static Result<std::unique_ptr<GcmSealer>> create(const ContainerKey& key, OutputSink& out);
  ~GcmSealer() override;
  // Seals the bytes; fails with the next sink's error, after which every call fails.
  Status write(const void* data, size_t size) override;
  // Seals what is held, appends the tag and ends the text. Once only.
  Status finish();

 private:
  GcmSealer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes into a scratch file: where an opened fingerprint's plain text goes.
class ScratchSink : public OutputSink {
 public:
  explicit ScratchSink(ScratchFile& file) : file_(file) {}
  Status write(const void* data, size_t size) override { return file_.write(data, size); }

 private:
  ScratchFile& file_;
};

// A fingerprint opened into a scratch file, and how it was sealed.
struct OpenedContainer {
  std::unique_ptr<PositionedFile> archive;
  ContainerInfo info;
};

// Opens a container file of either version, streaming, into a scratch file in
// the temporary folder (private, and gone from the disk once let go or when the
// process ends, killed or not, so no decrypted byte outlives the program) and
// hands it out for reading only after all of it has verified. Version 1 opens
// with the secret's key; version 2 with its passphrase when the header asks
// for one, else with its key. Errors as DecryptGCM's (version 1) or
// openChunkedContainer's (version 2), or the file system's (NotFound for a
// missing container).
Result<OpenedContainer> openContainerToScratchFile(const std::filesystem::path& container,
                                                   const ContainerSecret& secret);

// Tells a container file's version and whether it needs a passphrase, from its
// first bytes only. Errors: the file system's, or a version-2 header's.
Result<ContainerInfo> readContainerInfo(const std::filesystem::path& container);

}  // namespace pvx
