#pragma once
// Where applications keep their settings and data outside their program
// folder: below the user's AppData folders and the machine's ProgramData, in
// folders named after their publisher and product.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/records.h"
#include "platform/file_system.h"
#include "platform/machine.h"

namespace pvx {

// A root the data folders lie below: its name in the records and the variable
// that names it on a machine.
struct DataRoot {
  std::string_view name;
  std::string_view variable;
};
// "AppData" (APPDATA), "Local AppData" (LOCALAPPDATA), "ProgramData" (ProgramData).
const std::vector<DataRoot>& dataRoots();
// The root's folder on this machine, trailing separators removed; nothing
// when the environment does not name it. A root named in no record is none.
std::optional<std::string> dataRootFolder(Environment& environment, std::string_view rootName);

// Whether a folder below a data folder holds what the application rebuilds by
// itself (caches, crash dumps, logs, temporary files): "Cache", "Code Cache",
// "GPUCache", "ShaderCache", "CacheStorage", "Crashpad", "Crash Reports",
// "logs", "temp", ignoring case.
bool isCacheFolderName(std::string_view name);

// The bytes of a data folder's files as packing takes them, and those of the
// cache folders below it that are left out. Links to folders are not followed.
struct DataFolderBytes {
  uint64_t kept = 0;
  uint64_t caches = 0;
};
DataFolderBytes measureDataFolder(FileSystem& files, const std::filesystem::path& folder);

// Fills each application's DataFolders. Below each root (the Local AppData
// folder's "Programs" left out, where per-user programs are installed), an
// application owns <root>\<Product>, and <root>\<Publisher>\<Product>, or the
// whole <root>\<Publisher> when the publisher has no other listed application,
// names compared as whole words like the product's registry keys. Never a
// root itself, a folder of Windows or the shell ("Microsoft" as a whole,
// Microsoft\Windows, "Packages", "Temp"), a folder two applications would
// own, one that holds another application's data folder, nor one that holds
// or lies in an application's install location. Folders that cannot be
// listed are skipped.
void findAppDataFolders(Machine& machine, std::map<std::string, InstalledApp>& apps);

}  // namespace pvx
