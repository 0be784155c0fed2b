#pragma once
// Which folders of this machine an item's fingerprint takes whole: an
// application's main folder, a service's program folder. Packing and the size
// estimates before packing ask the same rules, so the figures match.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "inventory/records.h"
#include "platform/machine.h"

namespace pvx {

class PackRules {
 public:
  // Takes the machine's Windows and system folders and its Program Files
  // folders (from commonEnvVars()).
  explicit PackRules(Machine& machine);

  // The application's main folder when it is copied: the first existing folder
  // of its install location, its uninstaller's and its icon's folder; none
  // when there is none, when it lies below the Windows folder, or when it
  // holds every application's files (a Program Files root, a drive), which is
  // logged as "Skipping folder ... because it's too broad" when `log`.
  std::optional<std::string> appFolderToCopy(const InstalledApp& app, bool log) const;

  // The folder of the service's program when it is copied: none for a bare
  // program name and for the Windows and system folders themselves.
  std::optional<std::filesystem::path> serviceFolderToCopy(const ServiceInfo& service) const;

 private:
  std::optional<std::string> findMainFolder(const InstalledApp& app) const;
  bool isTooBroad(const std::string& folder, const std::string& lower) const;
  bool isBelowWindowsFolder(const std::string& lower) const;
  bool isWindowsOrSystemFolder(const std::string& lower) const;

  std::string windowsFolder_, systemFolder_, machineWindowsFolder_, machineSystemFolder_;
  std::vector<std::string> programFilesFolders_;
};

}  // namespace pvx
