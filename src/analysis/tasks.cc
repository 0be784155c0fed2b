// The scheduled tasks inventory: every file below the system's task folder,
// with the registry values of its entries in the task scheduler's cache.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "analysis/inventories.h"
#include "base/text.h"
#include "inventory/capture.h"
#include "inventory/search.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTaskCachePath = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache\\Tasks";

// Paths carry UTF-8 inside the program; path::string() would use the ANSI code
// page on Windows.
std::string utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path taskFolder(Environment& environment) {
  fs::path tasks = fs::path("System32") / "Tasks";
  auto systemRoot = environment.get("SystemRoot");
  if (!systemRoot || systemRoot->empty()) return tasks;
  return (fs::path(std::u8string(systemRoot->begin(), systemRoot->end())) / tasks).lexically_normal();
}

// Walks the folder depth-first, each folder's entries in lexical order, and
// calls onFile for everything that is not a folder. A folder that cannot be
// read is not entered; links are not followed, so a loop cannot trap the walk.
template <class OnFile>
void walkFiles(const fs::path& folder, OnFile& onFile) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    auto status = entry.symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(status))
      walkFiles(entry.path(), onFile);
    else
      onFile(entry.path());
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

void gatherTaskRegistryReferences(Registry& registry, const TaskCache& cache, const std::string& logicalName,
                                  ValueMap& values) {
  std::string wanted = "\\" + logicalName;
  std::replace(wanted.begin(), wanted.end(), '/', '\\');
  auto [first, last] = cache.entriesByFoldedPath.equal_range(foldCase(wanted));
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
    std::string name = utf8(relative);
    std::replace(name.begin(), name.end(), '\\', '/');
    ScheduledTaskInfo task;
    task.Name = name;
    task.Path = utf8(file);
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
