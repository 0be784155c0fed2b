#pragma once
// What the analysis finds on the source machine, and the records' JSON form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pvx {

// One captured registry value: its type number and its data as lower-case hex.
struct RegistryValueEntry {
  uint32_t ValueType = 0;
  std::string ValueHex;
  // Where the value name begins in the value key of this entry, when the
  // capture knew it (0: not known). Key and value names may hold "|" too, and
  // then the value key alone cannot say where one ends and the other begins.
  // Kept in memory only: the JSON form is the value key, as always.
  size_t NameAt = 0;
  bool operator==(const RegistryValueEntry& o) const { return ValueType == o.ValueType && ValueHex == o.ValueHex; }
};

// A captured value under its value key (the full key name, "|" and the value
// name), the entry noting where the name begins.
std::pair<std::string, RegistryValueEntry> keyedValue(const std::string& fullKeyName, const std::string& valueName,
                                                      RegistryValueEntry entry);

// The full key name and value name of a value key: split where the entry says
// the name begins, else at its one "|". Nothing when that is not known: no
// "|", or several and the entry does not say which one.
std::optional<std::pair<std::string_view, std::string_view>> splitValueKey(std::string_view valueKey,
                                                                           const RegistryValueEntry& entry);

// Value key ("HKEY_...\\Path|ValueName") to captured value; sorted by bytes.
using ValueMap = std::map<std::string, RegistryValueEntry>;

struct AppRegLocation {
  std::string FullKeyPath;
  ValueMap SubKeyValues;
};

// A folder below one of the machine's data roots that holds an application's
// settings and data (see inventory/app_data.h): the root by its name, the path
// below it, and the whole path on the machine it was found on.
struct AppDataFolder {
  std::string Root;   // "AppData", "Local AppData" or "ProgramData"
  std::string Below;  // "Acme\\Widget"
  std::string Path;   // "C:\\Users\\ann\\AppData\\Roaming\\Acme\\Widget"
};

struct InstalledApp {
  std::string KeyPath;  // always empty; the keys are in RegistryLocations
  std::string DisplayName;
  std::string Publisher;
  std::string DisplayVersion;
  std::string InstallLocation;
  std::string UninstallString;
  std::string DisplayIcon;
  // The folder whose files a fingerprint holds for the application, as the
  // backup found it; empty in the analysis and in fingerprints made before.
  std::string FilesFolder;
  std::optional<ValueMap> SubKeyValues;  // never filled; written as null
  std::vector<AppRegLocation> RegistryLocations;
  std::optional<ValueMap> ExtraRegistry;  // null when nothing was gathered
  // Its settings and data folders, found by the analysis; empty in
  // fingerprints made before they were found.
  std::vector<AppDataFolder> DataFolders;
};

struct ServiceInfo {
  std::string DisplayName;
  std::string BinaryPath;
  uint32_t StartType = 0;
  ValueMap SubKeyValues;
  std::optional<ValueMap> ExtraRegistry;  // key left out when absent or empty
};

struct ScheduledTaskInfo {
  std::string Name;
  std::string Path;
  std::string Triggers;
  ValueMap SubKeyValues;
  std::optional<ValueMap> ExtraRegistry;  // key left out when absent or empty
};

struct FileMeta {
  long long Size = 0;
  long long ModTime = 0;
};

struct KeyValuePair {
  std::string Name;
  const RegistryValueEntry* Entry = nullptr;
};

struct SnapshotData {
  std::map<std::string, FileMeta> Files;
  ValueMap Registry;
  std::map<std::string, ServiceInfo> Services;
  std::map<std::string, ScheduledTaskInfo> Tasks;
  std::map<std::string, std::string> EnvVars;
  std::map<std::string, InstalledApp> Apps;
  // Beside each variable's text, the registry value it was read from (same keys
  // as EnvVars), so that a backup can export it with its own type.
  std::map<std::string, RegistryValueEntry> EnvVarValues;
};

OrderedJson toJson(const RegistryValueEntry& entry);
OrderedJson toJson(const ValueMap& map);
OrderedJson toJson(const AppRegLocation& location);
OrderedJson toJson(const InstalledApp& app);
OrderedJson toJson(const ServiceInfo& service);
OrderedJson toJson(const ScheduledTaskInfo& task);

// Reading records back: members matched ignoring case (exact preferred),
// unknown members ignored, missing or null members leave fields empty. On a
// type error the record keeps what was read before it.
Status fromJson(const nlohmann::json& json, RegistryValueEntry& out);
Status fromJson(const nlohmann::json& json, ValueMap& out);
Status fromJson(const nlohmann::json& json, InstalledApp& out);
Status fromJson(const nlohmann::json& json, ServiceInfo& out);
Status fromJson(const nlohmann::json& json, ScheduledTaskInfo& out);

}  // namespace pvx
