#pragma once
// The inventories of the analysis, one per kind of item. Each fills the map it
// is given, skips what it cannot read and reports nothing.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/item_names.h"
#include "inventory/records.h"
#include "platform/machine.h"

namespace pvx {

// Every Win32 service the manager lists whose configuration can be read, keyed
// by service name, with its registry key captured. Without access to the
// manager, or when it cannot list, the map stays unchanged.
void snapServices(Machine& machine, std::map<std::string, ServiceInfo>& services, bool includeExtra);

// The task scheduler's cache entries, read once per analysis: each entry's
// subkey name under its folded "Path" value, equal paths in enumeration order.
// Entries that cannot be opened or have no string "Path" are left out.
struct TaskCache {
  std::multimap<std::string, std::string> entriesByFoldedPath;
};
// Reads the cache; empty when its key is missing or cannot be read.
TaskCache readTaskCache(Registry& registry);

// One task per file below the system's task folder ("SystemRoot"\System32\Tasks),
// keyed by its path relative to that folder with "/" between components.
// Unreadable folders hide only their own tasks.
void snapScheduledTasks(Machine& machine, std::map<std::string, ScheduledTaskInfo>& tasks, bool includeExtra);
// What a task's definition says, for people choosing it: the program it
// starts with its arguments, and when it runs ("Every day from
// 2026-01-01T03:00:00", "At log on"). A text is empty when the definition does
// not say it or the file cannot be read.
struct TaskSummary {
  std::string Command;
  std::string Trigger;
};
// Reads the definition file: UTF-16 with a byte-order mark or UTF-8.
TaskSummary readTaskSummary(FileSystem& files, const std::filesystem::path& file);
// Captures every cache entry whose "Path" equals "\" and the logical name (with
// backslashes), ignoring case, into values; adds nothing when none matches.
void gatherTaskRegistryReferences(Registry& registry, const TaskCache& cache, const std::string& logicalName,
                                  ValueMap& values);

// The computer's name as Windows keeps it (the active ComputerName value), else
// the COMPUTERNAME variable; empty when neither is known.
std::string computerName(Machine& machine);

// The machine's and the current user's persistent variables: machine ones by
// name, user ones by "HKCU:" and the name. Strings unexpanded, multi-strings as
// ["a" "b"], numbers and binary left out. Beside each text, under the same
// key, the registry value it was read from. An unreadable scope adds nothing.
void snapEnvVars(Machine& machine, std::map<std::string, std::string>& envVars,
                 std::map<std::string, RegistryValueEntry>& envVarValues);

// The Uninstall entries of both registry views, one application per distinct
// non-empty display name (exact comparison), with one registry location per
// entry, 64-bit entries first; then the current user's Uninstall entries, one
// application per display name under kUserAppKeyPrefix and the name, so that
// they never merge with a machine-wide application. Unreadable roots and
// entries are skipped.
void snapInstalledApps(Machine& machine, std::map<std::string, InstalledApp>& apps, bool includeExtraReg);
// Removes entries whose display name another entry of the same scope (machine
// or user) also carries, keeping one whose key does not mention Wow6432Node;
// logs each group it prunes.
void deduplicateApps(std::map<std::string, InstalledApp>& apps);

// Drive roots that exist, in letter order ("/" on systems without drive letters).
std::vector<std::string> getMountedDrives(Machine& machine);

// The folder tokens ("%ProgramFiles%", "%ProgramFiles(x86)%", "%UserProfile%",
// "%AppData%", "%LocalAppData%") with this machine's folders, as text that
// settings use in place of a folder; an unset variable gives "".
using FolderTokens = std::map<std::string, std::string>;
FolderTokens folderTokensOf(Environment& environment);

}  // namespace pvx
