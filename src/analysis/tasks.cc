// The scheduled tasks inventory: every file below the system's task folder,
// with the registry values of its entries in the task scheduler's cache.
#include <algorithm>
#include <filesystem>

#include "analysis/inventories.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "inventory/capture.h"
#include "inventory/search.h"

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
void walkFiles(FileSystem& files, const fs::path& folder, OnFile& onFile) {
  auto entries = files.list(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const fs::path path = folder / pathFromUtf8(entry.name);
    if (entry.kind == FileKind::Folder && !entry.isLink)
      walkFiles(files, path, onFile);
    else
      onFile(path);
  }
}

// The text of a definition file: Windows writes UTF-16 with a byte-order
// mark, Wine's scheduler UTF-8.
std::string definitionText(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    auto data = reinterpret_cast<const uint8_t*>(bytes.data()) + 2;
    return utf16ToUtf8(utf16leUnitsUntilZero(data, bytes.size() - 2));
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  return bytes;
}

// The text of the first element of that name after `from`, with the five
// predefined entities decoded; empty when there is none. Definitions are
// plain enough that elements are found by their tags.
std::string elementText(std::string_view xml, std::string_view name, size_t from = 0) {
  // Appended: GCC 12 for MinGW warns falsely on a literal plus a temporary.
  std::string open = "<";
  open.append(name).append(">");
  size_t begin = xml.find(open, from);
  if (begin == std::string_view::npos) return "";
  begin += open.size();
  std::string close = "</";
  close.append(name).append(">");
  size_t end = xml.find(close, begin);
  if (end == std::string_view::npos) return "";
  std::string_view raw = xml.substr(begin, end - begin);
  static const std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    auto entity = std::find_if(std::begin(entities), std::end(entities),
                               [&](const auto& e) { return raw.substr(i).starts_with(e.first); });
    if (entity != std::end(entities)) {
      out += entity->second;
      i += entity->first.size();
    } else {
      out += raw[i++];
    }
  }
  return out;
}

// The first trigger in words.
std::string triggerText(std::string_view xml) {
  size_t triggers = xml.find("<Triggers>");
  if (triggers == std::string_view::npos) return "";
  size_t first = xml.find('<', triggers + 10);
  if (first == std::string_view::npos) return "";
  std::string_view tag = xml.substr(first + 1);
  tag = tag.substr(0, tag.find_first_of(" >/"));
  static const std::pair<std::string_view, std::string_view> kinds[] = {
      {"BootTrigger", "At start-up"},
      {"LogonTrigger", "At log on"},
      {"IdleTrigger", "When the machine is idle"},
      {"EventTrigger", "On an event"},
      {"RegistrationTrigger", "When the task is registered"},
      {"SessionStateChangeTrigger", "On a session change"},
      {"TimeTrigger", "Once"},
  };
  std::string text;
  for (auto [element, words] : kinds)
    if (tag == element) text = words;
  if (tag == "CalendarTrigger") {
    std::string_view calendar = xml.substr(first);
    calendar = calendar.substr(0, calendar.find("</CalendarTrigger>"));
    if (calendar.find("<ScheduleByDay") != std::string_view::npos) {
      std::string days = elementText(calendar, "DaysInterval");
      text = days.empty() || days == "1" ? "Every day" : "Every " + days + " days";
    } else if (calendar.find("<ScheduleByWeek") != std::string_view::npos) {
      text = "Every week";
    } else if (calendar.find("<ScheduleByMonth") != std::string_view::npos) {
      text = "Every month";
    } else {
      text = "On a schedule";
    }
  }
  if (text.empty()) return "";
  std::string start = elementText(xml, "StartBoundary", first);
  size_t end = xml.find("</Triggers>", first);
  if (!start.empty() && xml.find("<StartBoundary>", first) < end) text += " from " + start;
  return text;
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
  auto [first, last] = cache.entriesByFoldedPath.equal_range(foldCase(fullTaskName(logicalName)));
  for (auto it = first; it != last; ++it) {
    std::string path = std::string(kTaskCachePath) + "\\" + it->second;
    snapRegistryKeyRecursive(registry, Hive::LocalMachine, path, std::string("HKEY_LOCAL_MACHINE\\") + path, values);
  }
}

TaskSummary readTaskSummary(FileSystem& files, const fs::path& file) {
  auto bytes = readFileBytes(files, file);
  if (!bytes) return {};
  std::string xml = definitionText(*bytes);
  size_t exec = xml.find("<Exec>");
  if (exec == std::string::npos) return {"", triggerText(xml)};
  std::string command = elementText(xml, "Command", exec);
  std::string arguments = elementText(xml, "Arguments", exec);
  if (!arguments.empty()) command += " " + arguments;
  return {command, triggerText(xml)};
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
  walkFiles(*machine.files, folder, onFile);
}

}  // namespace pvx
