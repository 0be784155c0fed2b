#pragma once
// The restore of an application from the loaded archive. Restores are best
// effort: a failed step is logged and the next one runs; only an application
// that cannot be restored at all returns an error, which the results page shows.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "inventory/records.h"
#include "restore/profile_rewrite.h"
#include "restore/restore_context.h"
#include "zip/zip_reader.h"

namespace pvx {

// Why an application's files were not restored: its metadata names no absolute folder.
inline const char* const kNoInstallationFolder = "no installation folder is known for it; its files were not restored";

// The folder an application's files go back to: the folder they were taken
// from, else InstallLocation, else the program folder of UninstallString, else
// of DisplayIcon; nothing when that is not an absolute folder. A folder in the
// old user's profile goes to this user's.
std::optional<std::filesystem::path> installationFolder(const InstalledApp& app, const PathRewrite& profile);

// An application listed as appName: its registry exports ("app_x86.reg",
// "app_x64.reg"), its installation folder (from InstallLocation, else the
// program folder of UninstallString, else of DisplayIcon) and its Start Menu
// folder, named after appName (see startMenuFolderName). Fails with
// kNoInstallationFolder (and logs "No valid installation folder determined for
// app in %s") when no absolute installation folder can be found (the imports
// stay applied then), or with what was refused: entries that would leave their
// folder, registry lines it may not own, a Start Menu folder of the shell's
// own. Every failed import and file goes to rc's observer.
Status restoreApp(const RestoreContext& rc, const ZipReader& zip, const std::string& appName,
                  const std::string& subFolder);

}  // namespace pvx
