/*
 * Estimates how many bytes a backup will read, from file sizes alone; registry data itself adds
 * nothing. ItemSizer measures one item, asking PackRules which folders are taken whole.
 * measureSnapshot runs it over a whole snapshot and stores each result in a SizeTable, whose
 * methods lock a mutex so that sizes can be read while measuring goes on. estimateSelection adds
 * up the chosen items, taking sizes from the table where they are present and measuring the rest
 * on the spot.
 */
#include "backup/sizes.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "fingerprint/layout.h"
#include "inventory/app_data.h"
#include "inventory/item_names.h"
#include "inventory/user_folders.h"

namespace pvx {

namespace fs = std::filesystem;

namespace {

// Gives 0 for a missing path and for a folder, so callers can add the result without checking.
uint64_t fileBytes(FileSystem& files, const fs::path& path) {
  auto status = files.status(path);
  return status && status->kind == FileKind::File ? status->size : 0;
}

}  // namespace

// Adds up the tree by recursion. A folder that cannot be listed counts as empty, so the rest of
// the total still stands.
FolderTally folderTally(FileSystem& files, const fs::path& folder) {
  FolderTally total;
  auto entries = files.list(folder);
  if (!entries) return total;
  for (const auto& entry : *entries) {
    const fs::path path = folder / pathFromUtf8(entry.name);
    if (entry.kind == FileKind::Folder) {
      // A linked folder may point back to one of its parents; entering it could recurse without
      // end.
      if (entry.isLink) continue;
      const FolderTally below = folderTally(files, path);
      total.bytes += below.bytes;
      total.files += below.files;
    } else if (auto status = files.status(path); status && status->kind == FileKind::File) {
      total.bytes += status->size;
      ++total.files;
    }
  }
  return total;
}

uint64_t folderBytes(FileSystem& files, const fs::path& folder) { return folderTally(files, folder).bytes; }

ItemSizer::ItemSizer(Machine& machine, const FolderTokens& folders)
    : files_(*machine.files),
      folders_(folders),
      rules_(machine, folders),
      menus_(startMenuFolders(*machine.environment)) {}

uint64_t ItemSizer::referencedFiles(const ValueMap& values) const {
  uint64_t total = 0;
  for (const auto& [key, entry] : values) {
    // Types 1 and 2 are REG_SZ and REG_EXPAND_SZ, the single-string types. Other types are
    // skipped, even a multi-string whose elements are paths.
    if (entry.ValueType != 1 && entry.ValueType != 2) continue;
    if (auto path = parsePotentialPath(hexToUTF16String(entry.ValueHex), folders_))
      total += fileBytes(files_, pathFromUtf8(*path));
  }
  return total;
}

uint64_t ItemSizer::app(const InstalledApp& app) const {
  uint64_t total = 0;
  for (const auto& location : app.RegistryLocations) total += referencedFiles(location.SubKeyValues);
  if (app.ExtraRegistry) total += referencedFiles(*app.ExtraRegistry);
  // Passes false so that measuring does not log the folders it rejects. The result is handed on to
  // dataFolders below, which saves a second search through the rules.
  const auto folder = rules_.appFolderToCopy(app, false);
  if (folder) total += folderBytes(files_, pathFromUtf8(folder->folder));
  // Cache bytes are left out here; they are reported separately through AppDataSize.
  total += dataFolders(app, folder).kept;
  const fs::path name = pathFromUtf8(sanitizeFileName(app.DisplayName));
  // Shortcut folders named after the application. An empty menu path is skipped because joining it
  // would give a relative path.
  for (const fs::path& menu : {menus_.systemMenu, menus_.userMenu})
    if (!menu.empty()) total += folderBytes(files_, menu / name);
  return total;
}

// For callers that have not looked up the program folder; it has to be the same one app() uses for
// the two figures to agree.
AppDataSize ItemSizer::dataFolders(const InstalledApp& app) const {
  return dataFolders(app, rules_.appFolderToCopy(app, false));
}

AppDataSize ItemSizer::dataFolders(const InstalledApp& app,
                                   const std::optional<PackRules::FoundFolder>& program) const {
  AppDataSize size;
  // The rules leave out data folders that overlap the program folder, so app() does not count
  // those bytes twice.
  for (const AppDataFolder& data : rules_.dataFoldersToCopy(app, program)) {
    const DataFolderBytes bytes = measureDataFolder(files_, pathFromUtf8(data.Path));
    ++size.folders;
    size.kept += bytes.kept;
    size.caches += bytes.caches;
  }
  return size;
}

uint64_t ItemSizer::service(const ServiceInfo& service) const {
  uint64_t total = referencedFiles(service.SubKeyValues);
  if (service.ExtraRegistry) total += referencedFiles(*service.ExtraRegistry);
  // The program lies in the folder that is copied whole; it is packed once.
  const std::string bin = parseBinaryPath(service.BinaryPath);
  // For "C:\Contoso\sync.exe" the whole of C:\Contoso counts. For svchost.exe in System32 the rule
  // gives no folder, so just the program file counts.
  if (auto folder = rules_.serviceFolderToCopy(service))
    total += folderBytes(files_, *folder);
  else if (!bin.empty())
    total += fileBytes(files_, pathFromUtf8(bin));
  return total;
}

uint64_t ItemSizer::task(const ScheduledTaskInfo& task) const {
  uint64_t total = referencedFiles(task.SubKeyValues);
  if (task.ExtraRegistry) total += referencedFiles(*task.ExtraRegistry);
  return total + fileBytes(files_, pathFromUtf8(task.Path));
}

uint64_t ItemSizer::envVar(const std::string& value) const {
  // This test must come first: the next statement dereferences the parsed path unchecked, relying
  // on an accepted value to parse with the same tokens. A value that names a folder still gives 0,
  // since fileBytes counts files.
  if (!looksLikeFilePath(files_, value, folders_)) return 0;
  return fileBytes(files_, pathFromUtf8(*parsePotentialPath(value, folders_)));
}

uint64_t ItemSizer::path(const std::string& selected) const {
  const fs::path path = pathFromUtf8(selected);
  auto status = files_.status(path);
  if (!status) return 0;
  return status->kind == FileKind::Folder ? folderBytes(files_, path) : fileBytes(files_, path);
}

void SizeTable::set(const std::string& field, const std::string& key, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  sizes_[field][key] = bytes;
}

// An empty result means not measured yet, which differs from a stored 0; estimateSelection
// measures again only for the former.
std::optional<uint64_t> SizeTable::get(const std::string& field, const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto kind = sizes_.find(field);
  if (kind == sizes_.end()) return std::nullopt;
  auto it = kind->second.find(key);
  if (it == kind->second.end()) return std::nullopt;
  return it->second;
}

void SizeTable::setAppData(const std::string& key, const AppDataSize& size) {
  std::lock_guard lock(mutex_);
  appData_[key] = size;
}

// To be called after the last size is stored, so that a reader who sees the flag set can stop
// asking.
void SizeTable::markComplete() {
  std::lock_guard lock(mutex_);
  complete_ = true;
}

bool SizeTable::complete() const {
  std::lock_guard lock(mutex_);
  return complete_;
}

std::string SizeTable::json() const {
  // One lock covers the whole reply, so the complete flag and the sizes describe the same moment.
  std::lock_guard lock(mutex_);
  OrderedJson reply;
  reply["complete"] = complete_;
  // Created as an object so that an empty table is written as {} and not as null.
  OrderedJson sizes = OrderedJson::object();
  for (const auto& [field, items] : sizes_)
    for (const auto& [key, bytes] : items) sizes[field][key] = bytes;
  reply["sizes"] = std::move(sizes);
  OrderedJson data = OrderedJson::object();
  for (const auto& [key, size] : appData_) {
    OrderedJson one;
    one["folders"] = size.folders;
    one["bytes"] = size.kept;
    one["cacheBytes"] = size.caches;
    data[key] = std::move(one);
  }
  reply["appData"] = std::move(data);
  return toJsonLine(reply);
}

void measureSnapshot(Machine& machine, const FolderTokens& folders, const SnapshotData& snap, SizeTable& table) {
  ItemSizer sizer(machine, folders);
  for (const auto& [key, app] : snap.Apps) {
    // This figure already includes the kept bytes of the data folders; the numbers given to
    // setAppData are a part of it, not an addition.
    table.set("app", key, sizer.app(app));
    // The page shows the data folders beside the application's own size.
    if (!app.DataFolders.empty()) table.setAppData(key, sizer.dataFolders(app));
  }
  for (const auto& [key, service] : snap.Services) table.set("svc", key, sizer.service(service));
  for (const auto& [key, task] : snap.Tasks) table.set("task", key, sizer.task(task));
  for (const auto& [key, value] : snap.EnvVars) table.set("env", key, sizer.envVar(value));
  table.markComplete();
}

// Without a snapshot just the files and user folders are counted; without a table every item is
// measured afresh.
uint64_t estimateSelection(Machine& machine, const FolderTokens& folders, const SnapshotData* snap,
                           const SizeTable* table, const BackupSelection& selection) {
  ItemSizer sizer(machine, folders);
  uint64_t total = 0;
  auto add = [&](const std::string& field, const std::vector<std::string>& keys, const auto& records,
                 const auto& measure) {
    if (!snap) return;
    // A key posted twice is packed once.
    for (const auto& key : std::set<std::string>(keys.begin(), keys.end())) {
      auto it = records.find(key);
      // A posted key that the snapshot does not hold adds nothing.
      if (it == records.end()) continue;
      auto known = table ? table->get(field, key) : std::nullopt;
      total += known ? *known : measure(it->second);
    }
  };
  if (snap) {
    add("app", selection.Apps, snap->Apps, [&](const InstalledApp& a) { return sizer.app(a); });
    add("svc", selection.Services, snap->Services, [&](const ServiceInfo& s) { return sizer.service(s); });
    add("task", selection.Tasks, snap->Tasks, [&](const ScheduledTaskInfo& t) { return sizer.task(t); });
    add("env", selection.EnvVars, snap->EnvVars, [&](const std::string& v) { return sizer.envVar(v); });
  }
  for (const auto& path : selection.Files) total += sizer.path(path);
  // A user folder inside another selected one is packed once.
  if (!selection.UserFolders.empty()) {
    // Filled in the order of findUserFolders, not of the selection; a selected name that is not
    // found there drops out.
    std::vector<UserFolder> selected;
    for (const UserFolder& folder : findUserFolders(*machine.environment))
      if (std::find(selection.UserFolders.begin(), selection.UserFolders.end(), folder.Name) !=
          selection.UserFolders.end())
        selected.push_back(folder);
    for (size_t i = 0; i < selected.size(); ++i) {
      // With C:\Users\ann and C:\Users\ann\Documents selected, the second is skipped because its
      // bytes are in the first. If two names share one path, the address comparison, which within
      // a vector follows the index, keeps the earlier one. The search also visits selected[i]
      // itself, so folderLiesBelow must be false for a folder and itself.
      const bool counted = std::any_of(selected.begin(), selected.end(), [&](const UserFolder& other) {
        return folderLiesBelow(selected[i].Path, other.Path) ||
               (&other < &selected[i] && sameFolder(other.Path, selected[i].Path));
      });
      if (!counted) total += sizer.path(selected[i].Path);
    }
  }
  return total;
}

}  // namespace pvx
