#include "analysis/inventories.h"
#include "backup/file_capture.h"
#include "backup/layout.h"
#include "base/log.h"
#include "inventory/records.h"
#include "restore/extraction.h"
#include "restore/item_restores.h"
#include "restore/reg_import.h"
#include "restore/target_rules.h"

namespace pvx {
namespace fs = std::filesystem;

namespace {

// The folder of the program at the start of a command line; empty for an
// empty program path.
std::string programFolder(const std::string& commandLine) {
  std::string program = parseBinaryPath(commandLine);
  if (program.empty()) return "";
  return utf8FromPath(pathFromUtf8(program).parent_path());
}

}  // namespace

// For fingerprints that do not name the folder the files were taken from, the
// first non-empty field decides, alone. A folder that is not absolute
// ("MsiExec.exe /X{...}" has none at all) would be taken relative to the
// working directory, the user's download folder; one naming a device is no
// folder either.
std::optional<fs::path> installationFolder(const InstalledApp& app) {
  std::string folder;
  if (!app.FilesFolder.empty())
    folder = app.FilesFolder;
  else if (!app.InstallLocation.empty())
    folder = app.InstallLocation;
  else if (!app.UninstallString.empty())
    folder = programFolder(app.UninstallString);
  else if (!app.DisplayIcon.empty())
    folder = programFolder(app.DisplayIcon);
  if (folder.empty()) return std::nullopt;
  auto place = recordedPlace(folder);
  if (!place) return std::nullopt;
  return *place;
}

Status restoreApp(const RestoreContext& rc, const ZipReader& zip, const std::string& appName,
                  const std::string& subFolder) {
  InstalledApp app;
  if (auto s = readJsonFromZip(zip, joinZipName(subFolder, "metadata.json"), app); !s)
    logLine("No metadata.json for app in " + subFolder + ": " + s.error().message);
  Refusals refused;
  const RegScope scope{RegScope::Kind::Application, appName};
  if (auto s = importRegFileFromZip(rc.machine, zip, joinZipName(subFolder, "app_x86.reg"), scope, refused); !s) {
    logLine("Failed to import x86 .reg for app in " + subFolder + ": " + s.error().message);
    rc.problem("its 32-bit registry settings could not be imported: " + regImportReason(s.error()));
  }
  if (auto s = importRegFileFromZip(rc.machine, zip, joinZipName(subFolder, "app_x64.reg"), scope, refused); !s) {
    logLine("Failed to import x64 .reg for app in " + subFolder + ": " + s.error().message);
    rc.problem("its 64-bit registry settings could not be imported: " + regImportReason(s.error()));
  }

  auto destDir = installationFolder(app);
  if (!destDir) {
    logLine("No valid installation folder determined for app in " + subFolder);
    refused.add(kNoInstallationFolder);
    return refused.status();
  }
  if (auto s = restoreFolderFromZip(zip, joinZipName(subFolder, "files/"), *destDir, rc.observer, rc.existingFiles); !s)
    refused.add(s.error().message);

  // The folder is named after the listed application, never after what its
  // metadata calls itself: that text comes from the same untrusted archive
  // and could name the StartUp folder.
  std::string_view listedName = appName;
  if (isUserAppKey(listedName)) listedName.remove_prefix(kUserAppKeyPrefix.size());
  if (auto folder = startMenuFolderName(listedName); !folder) {
    logLine("Shortcuts of " + appName + " not restored: " + folder.error().message);
    refused.add(folder.error().message);
  } else if (auto s = restoreFolderFromZip(zip, joinZipName(subFolder, "startMenu/"),
                                           rc.startMenuPrograms / pathFromUtf8(*folder), rc.observer, rc.existingFiles);
             !s) {
    refused.add(s.error().message);
  }
  return refused.status();
}

}  // namespace pvx
