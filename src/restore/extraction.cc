#include "restore/extraction.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "platform/file_io.h"
#include "platform/file_links.h"
#include "platform/file_system.h"
#include "platform/file_times.h"
#include "restore/target_rules.h"

namespace pvx {
namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

// One copy buffer per worker, allocated once: new pages cost more than the
// copying itself on these machines.
char* copyBuffer() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer = std::make_unique<char[]>(kCopyBuffer);
  return buffer.get();
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::string normalizePrefix(std::string_view prefix) {
  std::string out(prefix);
  for (char& c : out)
    if (c == '\\') c = '/';
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

// A new, empty file in the folder of path, under a name of its own.
Result<std::pair<fs::path, std::unique_ptr<PrivateFile>>> createTempBeside(const fs::path& path) {
  static std::atomic<uint64_t> counter{0};
  const uint64_t start = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  Error last;
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint64_t tag = start ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    fs::path temp =
        path.parent_path() /
        pathFromUtf8(".portavex-" + bytesToHex(reinterpret_cast<const uint8_t*>(&tag), sizeof tag) + ".tmp");
    auto file = createNewFile(temp);
    if (file) return std::pair{std::move(temp), std::move(*file)};
    last = file.error();
    if (!fileStatus(temp)) break;  // not a clash of names: trying again will not help
  }
  return fail(last);
}

// The reader's complaint about an entry without the entry's name inside the
// archive, which means nothing to the user: "checksum error".
std::string damageOf(const Error& error, const ZipEntry& entry) {
  std::string_view text = error.message;
  if (text.starts_with("zip: ")) text.remove_prefix(5);
  if (const std::string suffix = " in " + entry.name; text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return "the copy in the fingerprint is damaged (" + std::string(text) + ")";
}

}  // namespace

std::string joinZipName(std::string_view subFolder, std::string_view ownName) {
  std::string out;
  size_t i = 0;
  while (i <= subFolder.size()) {
    size_t end = i;
    while (end < subFolder.size() && !isSeparator(subFolder[end])) ++end;
    std::string_view element = subFolder.substr(i, end - i);
    if (!element.empty() && element != ".") {
      out.append(element);
      out += '/';
    }
    i = end + 1;
  }
  out.append(ownName);
  return out;
}

const ZipEntry* findZipFile(const ZipReader& zip, std::string_view name) {
  for (const auto& entry : zip.entries())
    if (entry.name == name) return &entry;
  return nullptr;
}

Result<std::string> readZipFileText(const ZipReader& zip, const std::string& zipPath) {
  const ZipEntry* entry = findZipFile(zip, zipPath);
  if (!entry) return fail("not found: " + zipPath);
  return zip.readEntry(*entry);
}

std::optional<ExistingFiles> existingFilesChoice(const std::vector<std::string>& formValues) {
  if (formValues.empty()) return ExistingFiles::Overwrite;
  if (formValues.size() > 1) return std::nullopt;
  const std::string& value = formValues.front();
  if (value == "overwrite") return ExistingFiles::Overwrite;
  if (value == "newer") return ExistingFiles::KeepNewer;
  if (value == "skip") return ExistingFiles::Skip;
  return std::nullopt;
}

const char* existingFilesText(ExistingFiles choice) {
  switch (choice) {
    case ExistingFiles::Overwrite:
      return "overwrite";
    case ExistingFiles::KeepNewer:
      return "keep the newer";
    case ExistingFiles::Skip:
      return "skip existing";
  }
  return "";
}

std::optional<std::string> reasonToKeep(ExistingFiles choice, int64_t targetSeconds, int64_t entrySeconds) {
  switch (choice) {
    case ExistingFiles::Overwrite:
      return std::nullopt;
    case ExistingFiles::Skip:
      return "kept as it was: existing files are skipped";
    case ExistingFiles::KeepNewer: {
      auto when = [](int64_t seconds) {
        std::string text = logPrefix(seconds);
        return text.substr(0, text.size() - 1);
      };
      if (entrySeconds == 0) return "kept as it was: the fingerprint's copy carries no date to compare";
      if (targetSeconds > entrySeconds)
        return std::string("kept as it was: changed on this machine at ") + when(targetSeconds) +
               ", after the fingerprint's copy (" + when(entrySeconds) + ")";
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Status extractOneFile(const ZipReader& zip, const ZipEntry& entry, const fs::path& destPath,
                      RestoreObserver* observer, ExistingFiles existing) {
  const auto present = fileStatus(destPath);
  const bool existed = present || isFileSystemLink(destPath);
  if (present && present->kind == FileKind::File && existing != ExistingFiles::Overwrite) {
    if (auto reason = reasonToKeep(existing, present->modTime, entry.modTime)) {
      logLine(std::string("Kept ") + utf8FromPath(destPath) + ": " + *reason);
      if (observer) observer->note(utf8FromPath(destPath) + ": " + *reason);
      return ok();
    }
  }
  const std::string kept = existed ? "; the file already there was left as it was" : "";
  // A read-only file is the user's choice; it stays, whatever the system would allow.
  if (present && present->kind == FileKind::File && present->readOnly)
    return fail("it is read-only" + kept, EACCES);

  auto reader = zip.openEntry(entry);
  if (!reader) return fail(damageOf(reader.error(), entry) + kept);
  auto temp = createTempBeside(destPath);
  if (!temp) return fail("could not be written (" + temp.error().message + ")" + kept, temp.error().code);
  auto& [tempPath, file] = *temp;
  // Whatever goes wrong from here on, the new data never takes the old file's place.
  auto discard = [&](std::string reason, long code) {
    file.reset();
    (void)removeFile(tempPath);
    return fail(std::move(reason) + kept, code);
  };

  char* buffer = copyBuffer();
  uint64_t written = 0;
  for (;;) {
    // The reader checks the data against the entry's CRC-32 before it reports the end.
    auto n = (*reader)->read(buffer, kCopyBuffer);
    if (!n) return discard(damageOf(n.error(), entry), 0);
    if (*n == 0) break;
    if (auto s = file->write(buffer, *n); !s)
      return discard("could not be written (" + s.error().message + ")", s.error().code);
    written += *n;
    if (observer) observer->wrote(*n);
  }
  if (auto s = file->close(); !s) return discard("could not be written (" + s.error().message + ")", s.error().code);
  file.reset();
  if (written != entry.uncompressedSize)
    return discard("the copy in the fingerprint is damaged (" + std::to_string(written) + " bytes instead of " +
                       std::to_string(entry.uncompressedSize) + ")",
                   0);
  // An entry without a time (a generated one) keeps the time of the restore
  // rather than a date in 1970.
  if (entry.modTime != 0) (void)setFileTimes(tempPath, entry.modTime);
  if (auto s = replaceFile(tempPath, destPath); !s)
    return discard("could not be replaced (" + s.error().message + ")", s.error().code);
  if (observer) observer->restoredFile(written);
  return ok();
}

namespace {

// Extracts the entries below prefix into destDir; with a top element, only the
// entries whose rest begins with that element are the item's own.
Status extractBelow(const ZipReader& zip, const std::string& prefix, const fs::path& destDir, std::string_view top,
                    RestoreObserver* observer, ExistingFiles existing) {
  Refusals refused;
  fs::path lastParent;
  bool haveParent = false;
  for (const auto& entry : zip.entries()) {
    if (entry.name.size() <= prefix.size() || entry.name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest = std::string_view(entry.name).substr(prefix.size());
    if (!top.empty() && !(rest.starts_with(top) && (rest.size() == top.size() || isSeparator(rest[top.size()])))) {
      refused.add("refused " + entry.name + ": outside " + quote(top));
      continue;
    }
    auto target = entryTarget(destDir, rest);
    if (!target) {
      refused.add("refused " + entry.name + ": " + target.error().message);
      continue;
    }
    if (entry.isDirectory) {
      (void)createFolders(*target);
      continue;
    }
    // Consecutive entries mostly share their folder; ask the file system once.
    fs::path parent = target->parent_path();
    if (!haveParent || parent != lastParent) {
      if (!parent.empty()) (void)createFolders(parent);
      lastParent = parent;
      haveParent = true;
    }
    if (auto s = extractOneFile(zip, entry, *target, observer, existing); !s) {
      logLine("Failed to extract " + entry.name + " to " + utf8FromPath(*target) + ": " + s.error().message);
      if (observer) observer->problem(utf8FromPath(*target) + ": " + s.error().message);
    }
  }
  for (const auto& line : refused.lines()) logLine(line);
  return refused.status();
}

}  // namespace

Status restoreFolderFromZip(const ZipReader& zip, std::string_view zipPrefix, const fs::path& destDir,
                            RestoreObserver* observer, ExistingFiles existing) {
  return extractBelow(zip, normalizePrefix(zipPrefix), destDir, {}, observer, existing);
}

Status restoreSingleFile(const ZipReader& zip, const std::string& originalPath, const std::string& subFolder,
                         RestoreObserver* observer, ExistingFiles existing) {
  auto place = fileItemPlace(originalPath);
  if (!place) return fail(place.error());
  return extractBelow(zip, normalizePrefix(subFolder), place->parent, place->top, observer, existing);
}

}  // namespace pvx
