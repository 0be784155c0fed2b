// The scheduled tasks inventory: every file below the system's task folder,
// with the registry values of its entries in the task scheduler's cache.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "analysis/inventories.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "inventory/capture.h"
#include "inventory/search.h"
#include "platform/file_links.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTaskCachePath = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache\\Tasks";

fs::path taskFolder(Environment& environment) {
  fs::path tasks = fs::path("System32") / "Tasks";
  auto systemRoot = environment.get("SystemRoot");
  if (!systemRoot || systemRoot->empty()) return tasks;
  return (pathFromUtf8(*systemRoot) / tasks).lexically_normal();
}

// Walks the folder depth-first, each folder's entries in lexical order, and
// calls onFile for everything that is not a folder. A folder that cannot be
// read is not entered. Links (symbolic links, junctions) are not entered
// either, so a loop cannot trap the walk; like any other entry that is not a
// folder they go to onFile.
template <class OnFile>
void walkFiles(const fs::path& folder, OnFile& onFile) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  for (const auto& entry : entries) {
    if (isFileSystemLink(entry)) {
      onFile(entry);
      continue;
    }
    bool isFolder = fs::is_directory(entry, ec);
    if (ec) continue;
    if (isFolder)
      walkFiles(entry, onFile);
    else
      onFile(entry);
  }
}

}  // namespace

TaskCache readTaskCache(Registry& registry) {
  TaskCache cache;
  auto root = registry.openKey(Hive::LocalMachine, kTaskCachePath, kKeyRead);
  if (!root) return cache;
  auto names = (*root)->subKeyNames();
  if (!names) return cache;
  for (const auto& name : *names) {
    auto entry = registry.openKey(Hive::LocalMachine, std::string(kTaskCachePath) + "\\" + name, kKeyRead);
    if (!entry) continue;
    // An entry without a readable "Path" can never equal a task's path.
    auto path = readRegistryString(**entry, "Path");
    if (!path) continue;
    cache.entriesByFoldedPath.emplace(foldCase(*path), name);
  }
  return cache;
}

std::string fullTaskName(std::string_view logicalName) {
  std::string out = "\\";
  out += logicalName;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

void gatherTaskRegistryReferences(Registry& registry, const TaskCache& cache, const std::string& logicalName,
                                  ValueMap& values) {
  auto [first, last] = cache.entriesByFoldedPath.equal_range(foldCase(fullTaskName(logicalName)));
  for (auto it = first; it != last; ++it) {
    std::string path = std::string(kTaskCachePath) + "\\" + it->second;
    snapRegistryKeyRecursive(registry, Hive::LocalMachine, path, std::string("HKEY_LOCAL_MACHINE\\") + path, values);
  }
}

void snapScheduledTasks(Machine& machine, std::map<std::string, ScheduledTaskInfo>& tasks, bool includeExtra) {
  fs::path folder = taskFolder(*machine.environment);
  TaskCache cache = readTaskCache(*machine.registry);
  auto onFile = [&](const fs::path& file) {
    fs::path relative = file.lexically_relative(folder);
    if (relative.empty()) return;
    std::string name = utf8FromPath(relative);
    std::replace(name.begin(), name.end(), '\\', '/');
    ScheduledTaskInfo task;
    task.Name = name;
    task.Path = utf8FromPath(file);
    task.Triggers = "placeholder";
    gatherTaskRegistryReferences(*machine.registry, cache, name, task.SubKeyValues);
    if (includeExtra) {
      task.ExtraRegistry.emplace();
      searchHivesForMatches(*machine.registry, softwareRoots(), {name}, *task.ExtraRegistry);
    }
    tasks[name] = std::move(task);
  };
  walkFiles(folder, onFile);
}

}  // namespace pvx
