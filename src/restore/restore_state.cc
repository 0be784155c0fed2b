#include "restore/restore_state.h"

#include <algorithm>

#include "base/json.h"
#include "restore/extraction.h"
#include "platform/temp_file.h"
#include "zip/zip_reader.h"

namespace pvx {

RestoreState globalRestoreState;

Result<std::shared_ptr<const ArchiveFile>> ArchiveFile::adopt(const std::filesystem::path& path) {
  auto source = fileSource(path);
  std::error_code ec;
  if (!source) {
    std::filesystem::remove(path, ec);
    return fail(source.error());
  }
  // The open file stays readable without its name (on Windows the reader
  // shares deletion), and the system frees it when the process ends, killed
  // or not. Where the name cannot go now, it goes with the last holder.
  std::filesystem::remove(path, ec);
  return std::shared_ptr<const ArchiveFile>(new ArchiveFile(ec ? path : std::filesystem::path(), std::move(*source)));
}

ArchiveFile::~ArchiveFile() {
  source_.reset();
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

Status loadBackupArchive(RestoreState& state, std::shared_ptr<const ArchiveFile> archive) {
  auto zip = ZipReader::open(archive->source());
  if (!zip) return fail(zip.error());
  const ZipEntry* entry = findZipFile(*zip, "manifest.json");
  if (!entry) return fail("manifest.json not found in backup");
  auto text = zip->readEntry(*entry);
  if (!text) return fail(text.error());
  auto manifest = std::make_shared<BackupManifest>();
  auto json = parseJsonPrefix(*text);
  if (!json) return fail("failed to parse manifest.json: " + json.error().message);
  if (auto s = fromJson(*json, *manifest); !s) return fail("failed to parse manifest.json: " + s.error().message);

  std::lock_guard lock(state.mutex);
  state.Manifest = std::move(manifest);
  state.Archive = std::move(archive);
  return ok();
}

Result<std::shared_ptr<const ArchiveFile>> copyToPrivateFile(const PositionedFile& source) {
  auto temp = createTempFile("portavex-", ".zip");
  if (!temp) return fail(temp.error());
  constexpr size_t kChunk = 1 << 20;
  auto buffer = std::make_unique<char[]>(kChunk);
  for (uint64_t offset = 0; offset < source.size();) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, source.size() - offset));
    if (auto s = source.readAt(offset, buffer.get(), n); !s) return fail(s.error());
    if (auto s = temp->write(buffer.get(), n); !s) return fail(s.error());
    offset += n;
  }
  if (auto s = temp->close(); !s) return fail(s.error());
  temp->keep();
  return ArchiveFile::adopt(temp->path());
}

std::vector<std::string> mapsKeysSorted(const std::map<std::string, std::string>& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [key, value] : m) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace pvx
