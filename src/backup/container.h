#pragma once
// The fingerprint container: URL-safe base64 (no padding) of
// nonce (12 bytes) | AES-128-GCM ciphertext | tag (16 bytes), no additional data.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "platform/file_io.h"
#include "zip/zip_writer.h"

namespace pvx {

using ContainerKey = std::array<uint8_t, 16>;

// Seals a whole archive. Errors: "unable to create cipher: %v",
// "unable to create GCM mode: %v", "failed to generate nonce: %v".
Result<std::string> EncryptGCM(std::string_view plaintext, const ContainerKey& key);

// Opens a container text. Errors: "failed to decode base64: %v",
// "combined ciphertext too short", "unable to create cipher: %v",
// "unable to create GCM mode: %v", "failed to decrypt data: %v". No plain byte
// is returned unless the whole text verifies.
Result<std::string> DecryptGCM(std::string_view encoded, const ContainerKey& key);

// A sink that seals what is written to it as it goes and writes the container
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

// Decodes and decrypts a container file, streaming, into a scratch file in the
// temporary folder (private, and gone from the disk once let go or when the
// process ends, killed or not, so no decrypted byte outlives the program) and
// hands it out for reading only after the tag has verified. Errors as
// DecryptGCM's, or the file system's (NotFound for a missing container).
Result<std::unique_ptr<PositionedFile>> openContainerToScratchFile(const std::filesystem::path& container,
                                                                   const ContainerKey& key);

}  // namespace pvx
