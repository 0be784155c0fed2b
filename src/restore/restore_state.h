#pragma once
// The loaded fingerprint: the verified plain archive in a private temporary
// file and its manifest, published by the restore listing and read by every
// restore. The program's entry owns the one holder the pages share.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "fingerprint/layout.h"
#include "platform/file_io.h"
#include "zip/zip_reader.h"

namespace pvx {

// How the loaded fingerprint was protected.
enum class FingerprintProtection {
  None,        // the plain fingerprint.zip
  BuiltInKey,  // sealed with the built-in key: anyone with the program can open or forge it
  Key,         // sealed with a key configured on both machines
  Passphrase,  // sealed with a key derived from a passphrase
};

// The fingerprint file a load came from, as it was then.
struct FingerprintStamp {
  std::filesystem::path path;
  uint64_t size = 0;
  int64_t modified = 0;  // seconds since 1970 (UTC)
  bool operator==(const FingerprintStamp&) const = default;
};

// The fields are set together under the mutex, only after the manifest was
// read, and never changed afterwards: a new load replaces both. Readers copy
// them under the mutex and use them without it; a restore that holds the
// archive keeps its file alive until it is done.
//
// The archive is a plain zip in a scratch file (see ScratchFile): nothing of
// it stays in the temporary folder however the process ends.
struct RestoreState {
  std::mutex mutex;
  std::shared_ptr<const BackupManifest> Manifest;
  std::shared_ptr<PositionedFile> Archive;
  FingerprintProtection Protection = FingerprintProtection::None;
  // Where the loaded archive came from: a listing of the same, unchanged file
  // shows it without opening the fingerprint again. None for other sources.
  std::optional<FingerprintStamp> LoadedFrom;
  // The archive came over the network from the old machine, not from a file.
  bool Received = false;
};

// Reads the archive's top-level "manifest.json" (the first of that exact name)
// and publishes archive, manifest, protection and origin in state. Errors: the zip reader's,
// "manifest.json not found in backup", the entry's opening error,
// "failed to parse manifest.json: %w". On failure state is unchanged.
Status loadBackupArchive(RestoreState& state, std::shared_ptr<PositionedFile> archive,
                         FingerprintProtection protection = FingerprintProtection::None,
                         std::optional<FingerprintStamp> loadedFrom = std::nullopt, bool received = false);

// Copies a plain archive into a scratch file, so that later changes to the
// original do not reach restores. Fails with the read, write or temporary
// file's error.
Result<std::shared_ptr<PositionedFile>> copyToScratchFile(const PositionedFile& source);

// The keys of the map, sorted by bytes.
std::vector<std::string> mapsKeysSorted(const std::map<std::string, std::string>& m);

}  // namespace pvx
