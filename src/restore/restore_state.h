#pragma once
// The loaded fingerprint: the verified plain archive in a private temporary
// file and its manifest, published process-wide by the restore listing and
// read by every restore.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/layout.h"
#include "base/error.h"
#include "platform/file_io.h"
#include "zip/zip_reader.h"

namespace pvx {

// A plain archive that was written to a private temporary file, open for
// reading. The file's name is removed as soon as it is open, so that nothing
// stays in the temporary folder however the process ends; its data goes when
// the last holder lets go.
class ArchiveFile {
 public:
  // Opens the file and removes its name. Fails with the opening error; the
  // file is removed then as well.
  static Result<std::shared_ptr<const ArchiveFile>> adopt(const std::filesystem::path& path);
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  // The archive's bytes, for a zip reader of its own.
  const std::shared_ptr<RandomAccessSource>& source() const { return source_; }

 private:
  ArchiveFile(std::filesystem::path path, std::shared_ptr<RandomAccessSource> source)
      : path_(std::move(path)), source_(std::move(source)) {}
  std::filesystem::path path_;  // empty once the name is gone
  std::shared_ptr<RandomAccessSource> source_;
};

// Both fields are set together under the mutex, only after the manifest was
// read, and never changed afterwards: a new load replaces both. Readers copy
// them under the mutex and use them without it; a restore that holds the
// archive keeps its file alive until it is done.
struct RestoreState {
  std::mutex mutex;
  std::shared_ptr<const BackupManifest> Manifest;
  std::shared_ptr<const ArchiveFile> Archive;
};

// The process's one restore state, empty until the first successful listing.
extern RestoreState globalRestoreState;

// Reads the archive's top-level "manifest.json" (the first of that exact name)
// and publishes archive and manifest in state. Errors: the zip reader's,
// "manifest.json not found in backup", the entry's opening error,
// "failed to parse manifest.json: %w". On failure state is unchanged.
Status loadBackupArchive(RestoreState& state, std::shared_ptr<const ArchiveFile> archive);

// Copies a plain archive into a new private temporary file, so that later
// changes to the original do not reach restores, and adopts the copy. Fails
// with the read, write or temporary file's error; no file is left then.
Result<std::shared_ptr<const ArchiveFile>> copyToPrivateFile(const PositionedFile& source);

// The keys of the map, sorted by bytes.
std::vector<std::string> mapsKeysSorted(const std::map<std::string, std::string>& m);

}  // namespace pvx
