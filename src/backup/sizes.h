#pragma once
// What packing an item reads from this machine, in bytes, found from the file
// system's sizes without reading a byte: the estimate the page shows before
// packing and the total that progress while packing is measured against.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "backup/backup_job.h"
#include "backup/file_capture.h"
#include "backup/pack_rules.h"
#include "inventory/records.h"
#include "platform/machine.h"

namespace pvx {

// The bytes of the regular files below the folder, as packing walks it: links
// to folders are not followed, what cannot be listed counts nothing.
uint64_t folderBytes(FileSystem& files, const std::filesystem::path& folder);
// The same walk, with the number of those files.
struct FolderTally {
  uint64_t bytes = 0;
  uint64_t files = 0;
};
FolderTally folderTally(FileSystem& files, const std::filesystem::path& folder);

// An application's data folders as packing takes them: how many, their bytes,
// and the bytes of the caches below them that are left out.
struct AppDataSize {
  size_t folders = 0;
  uint64_t kept = 0;
  uint64_t caches = 0;
};

class ItemSizer {
 public:
  ItemSizer(Machine& machine, const FolderTokens& folders);

  // Its files, data folders included.
  uint64_t app(const InstalledApp& app) const;
  AppDataSize dataFolders(const InstalledApp& app) const;
  uint64_t service(const ServiceInfo& service) const;
  uint64_t task(const ScheduledTaskInfo& task) const;
  uint64_t envVar(const std::string& value) const;
  // A picked file or folder, as posted.
  uint64_t path(const std::string& selected) const;

 private:
  uint64_t referencedFiles(const ValueMap& values) const;
  AppDataSize dataFolders(const InstalledApp& app, const std::optional<PackRules::FoundFolder>& program) const;

  FileSystem& files_;
  const FolderTokens& folders_;
  PackRules rules_;
  StartMenuFolders menus_;
};

// The sizes of the analysed items, filled in the background after the
// analysis; keyed by the selection form's field ("app", "svc", "task", "env")
// and the item's key.
class SizeTable {
 public:
  void set(const std::string& field, const std::string& key, uint64_t bytes);
  void setAppData(const std::string& key, const AppDataSize& size);
  std::optional<uint64_t> get(const std::string& field, const std::string& key) const;
  // Every item of the analysis has its size.
  void markComplete();
  bool complete() const;
  // {"complete": bool, "sizes": {"app": {key: bytes, ...}, ...},
  //  "appData": {key: {"folders": n, "bytes": n, "cacheBytes": n}, ...}}
  std::string json() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, uint64_t>> sizes_;
  std::map<std::string, AppDataSize> appData_;
  bool complete_ = false;
};

// Measures every item of the snapshot into the table, then marks it complete.
void measureSnapshot(Machine& machine, const FolderTokens& folders, const SnapshotData& snap, SizeTable& table);

// What the selection reads in all: the table's sizes where it has them, the
// rest measured now. Keys the snapshot does not hold count nothing.
uint64_t estimateSelection(Machine& machine, const FolderTokens& folders, const SnapshotData* snap,
                           const SizeTable* table, const BackupSelection& selection);

}  // namespace pvx
