#pragma once
// Which folders of this machine an item's fingerprint takes whole: an
// application's main folder, a service's program folder. Packing and the size
// estimates before packing ask the same rules, so the figures match.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/file_capture.h"
#include "inventory/records.h"
#include "platform/machine.h"

namespace pvx {

class PackRules {
 public:
  // Takes the machine's Windows and system folders, its Program Files
  // folders (from its folder tokens) and its Start Menu folders.
  PackRules(Machine& machine, const FolderTokens& folders);

  // An application's folder and the rule that found it, for the log.
  struct FoundFolder {
    std::string folder;
    const char* rule;
  };

  // The application's main folder: the first rule that names an existing
  // folder that is neither too broad (a Program Files root, a drive: logged as
  // "Skipping folder ... because it's too broad" when `log`) nor part of
  // Windows: the install location, the folder Windows Installer keeps the
  // product's files in, the folder of the uninstaller, that of the icon, the
  // folder a Start Menu shortcut of the application points into.
  // Folders passed over as too broad are added to tooBroad when given.
  std::optional<FoundFolder> appFolderToCopy(const InstalledApp& app, bool log,
                                             std::vector<std::string>* tooBroad = nullptr) const;

  // The application's data folders that are packed beside its program
  // folder: those recorded that exist as folders and neither hold nor lie
  // in the program folder (packed already as the application's files).
  std::vector<AppDataFolder> dataFoldersToCopy(const InstalledApp& app,
                                               const std::optional<FoundFolder>& programFolder) const;

  // The folder of the service's program when it is copied: none for a bare
  // program name and for any folder of Windows (System32, its DriverStore, the
  // .NET folders), which belongs to the system, not to the service.
  std::optional<std::filesystem::path> serviceFolderToCopy(const ServiceInfo& service) const;

  // The product code of an application Windows Installer registered: the name
  // of its Uninstall entry's key when that is a product code or the entry
  // says WindowsInstaller=1; nothing for other applications.
  static std::optional<std::string> productCodeOf(const InstalledApp& app);

 private:
  std::optional<std::string> installerFolder(const InstalledApp& app) const;
  std::vector<std::string> shortcutFolders(const InstalledApp& app) const;
  bool isTooBroad(const std::string& folder, const std::string& lower) const;
  bool isBelowWindowsFolder(const std::string& lower) const;

  Machine& machine_;
  StartMenuFolders menus_;
  std::string windowsFolder_, machineWindowsFolder_;
  std::vector<std::string> programFilesFolders_;
};

}  // namespace pvx
