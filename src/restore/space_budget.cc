/*
 * Adds up what the archive declares for the ticked items and compares that one total with the free
 * space of each place the restore may write to. A total of zero ends the check before a drive is
 * asked. Otherwise the root paths are gathered in a set, so a drive named by several items is
 * asked once, and the first place that is too small or cannot be read decides the result.
 */
#include "restore/space_budget.h"

#include <set>

#include "base/utf8_path.h"

namespace pvx {
namespace fs = std::filesystem;

uint64_t declaredSize(const ZipReader& zip, const std::vector<std::string>& itemFolders) {
  uint64_t total = 0;
  for (std::string prefix : itemFolders) {
    for (char& c : prefix)
      if (c == '\\') c = '/';
    // The closing slash keeps the folder "items/1" from also matching "items/10/a.txt".
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    for (const auto& entry : zip.entries()) {
      if (!entry.name.starts_with(prefix)) continue;
      // Saturates: declared sizes are the archive's claims, not ours.
      total = entry.uncompressedSize > UINT64_MAX - total ? UINT64_MAX : total + entry.uncompressedSize;
    }
  }
  return total;
}

Status checkFreeSpace(const RestoreContext& rc, const ZipReader& zip, const std::vector<std::string>& itemFolders,
                      const std::vector<std::string>& fileItemPaths) {
  const uint64_t needed = declaredSize(zip, itemFolders);
  if (needed == 0) return ok();
  std::set<fs::path> places;
  // Registry exports and task definitions pass through the temporary folder.
  if (auto temporary = rc.machine.files->temporaryFolder()) places.insert(temporary->root_path());
  for (const auto& path : fileItemPaths) {
    fs::path root = pathFromUtf8(path).root_path();
    if (!root.empty()) places.insert(root);
  }
  // Each place must hold the whole total, as the sizes are not split by drive: 5 GB needed fails
  // when D: has 4 GB free, even if only one small file goes there.
  for (const auto& place : places) {
    if (place.empty()) continue;
    auto free = rc.machine.files->freeSpace(place);
    if (!free) return fail("cannot tell the free space on " + utf8FromPath(place) + ": " + free.error().message);
    if (*free < needed)
      return fail("the ticked items need " + std::to_string(needed) + " bytes, but only " + std::to_string(*free) +
                  " bytes are free on " + utf8FromPath(place));
  }
  return ok();
}

}  // namespace pvx
