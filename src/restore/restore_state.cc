/*
 * Turns an archive file into the loaded state that restores share. loadBackupArchive opens the
 * zip, parses its manifest and only then takes the mutex to publish the results, so a load that
 * fails at an earlier step leaves the previous one in place. copyToScratchFile yields the same
 * kind of file handle that loadBackupArchive takes, which lets a copy be loaded in place of its
 * source.
 */
#include "restore/restore_state.h"

#include <algorithm>

#include "base/json.h"
#include "platform/temp_file.h"
#include "restore/extraction.h"
#include "zip/zip_reader.h"

namespace pvx {

Status loadBackupArchive(RestoreState& state, std::shared_ptr<PositionedFile> archive, FingerprintProtection protection,
                         std::optional<FingerprintStamp> loadedFrom, bool received) {
  auto zip = ZipReader::open(archive);
  if (!zip) return fail(zip.error());
  const ZipEntry* entry = findZipFile(*zip, "manifest.json");
  if (!entry) return fail("manifest.json not found in backup");
  auto text = zip->readEntry(*entry);
  if (!text) return fail(text.error());
  auto manifest = parseManifest(*text);
  if (!manifest) return fail("failed to parse manifest.json: " + manifest.error().message);

  // The slow reading and parsing are done by now, so readers wait only for these assignments and
  // find the manifest and the archive of the same load.
  std::lock_guard lock(state.mutex);
  state.Manifest = std::make_shared<const BackupManifest>(std::move(*manifest));
  state.Archive = std::move(archive);
  state.Protection = protection;
  state.LoadedFrom = std::move(loadedFrom);
  state.Received = received;
  return ok();
}

Result<std::shared_ptr<PositionedFile>> copyToScratchFile(const PositionedFile& source) {
  auto scratch = createTempScratchFile("portavex-", ".zip");
  if (!scratch) return fail(scratch.error());
  constexpr size_t kChunk = 1 << 20;
  auto buffer = std::make_unique<char[]>(kChunk);
  // A source of 2.5 MiB is copied as 1 MiB, 1 MiB and 0.5 MiB; an empty one skips the loop and
  // gives an empty file.
  for (uint64_t offset = 0; offset < source.size();) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, source.size() - offset));
    if (auto s = source.readAt(offset, buffer.get(), n); !s) return fail(s.error());
    if (auto s = (*scratch)->write(buffer.get(), n); !s) return fail(s.error());
    offset += n;
  }
  return std::shared_ptr<PositionedFile>((*scratch)->finishWriting());
}

std::vector<std::string> mapsKeysSorted(const std::map<std::string, std::string>& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [key, value] : m) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace pvx
