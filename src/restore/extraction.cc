#include "restore/extraction.h"

#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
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

Error systemError(const std::string& what, int code) {
  return makeError(what + ": " + std::generic_category().message(code), code);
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

Status extractOneFile(const ZipReader& zip, const ZipEntry& entry, const fs::path& destPath) {
  auto reader = zip.openEntry(entry);
  if (!reader) return fail(reader.error());
  errno = 0;
  std::ofstream out(destPath, std::ios::binary | std::ios::trunc);
  if (!out) return fail(systemError("open " + utf8FromPath(destPath), errno ? errno : EACCES));
  char* buffer = copyBuffer();
  for (;;) {
    auto n = (*reader)->read(buffer, kCopyBuffer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (!out.write(buffer, static_cast<std::streamsize>(*n)))
      return fail(systemError("write " + utf8FromPath(destPath), errno ? errno : EIO));
  }
  out.close();
  if (!out) return fail(systemError("write " + utf8FromPath(destPath), errno ? errno : EIO));
  // An entry without a time (a generated one) keeps the time of the restore
  // rather than a date in 1970.
  if (entry.modTime != 0) (void)setFileTimes(destPath, entry.modTime);
  return ok();
}

namespace {

// Extracts the entries below prefix into destDir; with a top element, only the
// entries whose rest begins with that element are the item's own.
Status extractBelow(const ZipReader& zip, const std::string& prefix, const fs::path& destDir, std::string_view top) {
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
    std::error_code ec;
    if (entry.isDirectory) {
      fs::create_directories(*target, ec);
      continue;
    }
    // Consecutive entries mostly share their folder; ask the file system once.
    fs::path parent = target->parent_path();
    if (!haveParent || parent != lastParent) {
      if (!parent.empty()) fs::create_directories(parent, ec);
      lastParent = parent;
      haveParent = true;
    }
    if (auto s = extractOneFile(zip, entry, *target); !s)
      logLine("Failed to extract " + entry.name + " to " + utf8FromPath(*target) + ": " + s.error().message);
  }
  for (const auto& line : refused.lines()) logLine(line);
  return refused.status();
}

}  // namespace

Status restoreFolderFromZip(const ZipReader& zip, std::string_view zipPrefix, const fs::path& destDir) {
  return extractBelow(zip, normalizePrefix(zipPrefix), destDir, {});
}

Status restoreSingleFile(const ZipReader& zip, const std::string& originalPath, const std::string& subFolder) {
  auto place = fileItemPlace(originalPath);
  if (!place) return fail(place.error());
  return extractBelow(zip, normalizePrefix(subFolder), place->parent, place->top);
}

}  // namespace pvx
