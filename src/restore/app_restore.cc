#include "backup/file_capture.h"
#include "backup/layout.h"
#include "base/log.h"
#include "inventory/records.h"
#include "restore/extraction.h"
#include "restore/item_restores.h"
#include "restore/reg_import.h"

namespace pvx {
namespace fs = std::filesystem;

namespace {

// The folder of the program at the start of a command line; nothing for an
// empty program path.
std::optional<fs::path> programFolder(const std::string& commandLine) {
  std::string program = parseBinaryPath(commandLine);
  if (program.empty()) return std::nullopt;
  return pathFromUtf8(program).parent_path();
}

// The folder the backup took the files from; for fingerprints that do not
// name it, the first non-empty field decides, alone.
std::optional<fs::path> installationFolder(const InstalledApp& app) {
  std::optional<fs::path> folder;
  if (!app.FilesFolder.empty())
    folder = pathFromUtf8(app.FilesFolder);
  else if (!app.InstallLocation.empty())
    folder = pathFromUtf8(app.InstallLocation);
  else if (!app.UninstallString.empty())
    folder = programFolder(app.UninstallString);
  else if (!app.DisplayIcon.empty())
    folder = programFolder(app.DisplayIcon);
  // A folder that is not absolute ("MsiExec.exe /X{...}" has none at all) would
  // be taken relative to the working directory, the user's download folder.
  if (folder && !folder->is_absolute()) return std::nullopt;
  return folder;
}

}  // namespace

Status restoreApp(const RestoreContext& rc, const ZipReader& zip, const std::string& subFolder) {
  InstalledApp app;
  if (auto s = readJsonFromZip(zip, joinZipName(subFolder, "metadata.json"), app); !s)
    logLine("No metadata.json for app in " + subFolder + ": " + s.error().message);
  if (auto s = importRegFileFromZip(rc.machine, zip, joinZipName(subFolder, "app_x86.reg")); !s)
    logLine("Failed to import x86 .reg for app in " + subFolder + ": " + s.error().message);
  if (auto s = importRegFileFromZip(rc.machine, zip, joinZipName(subFolder, "app_x64.reg")); !s)
    logLine("Failed to import x64 .reg for app in " + subFolder + ": " + s.error().message);

  auto destDir = installationFolder(app);
  if (!destDir) {
    std::string message = "No valid installation folder determined for app in " + subFolder;
    logLine(message);
    return fail(message);
  }
  restoreFolderFromZip(zip, joinZipName(subFolder, "files/"), *destDir);

  std::string appFolderName = app.DisplayName.empty() ? "UnnamedApp" : sanitizeFileName(app.DisplayName);
  restoreFolderFromZip(zip, joinZipName(subFolder, "startMenu/"), rc.startMenuPrograms / pathFromUtf8(appFolderName));
  return ok();
}

}  // namespace pvx
