#pragma once
// The restore of one item of each kind from the loaded archive. Restores are
// best effort: a failed step is logged and the next one runs; only an item
// that cannot be restored at all returns an error, which the results page shows.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "inventory/records.h"
#include "restore/reg_filter.h"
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

// The start type a service gets on restore: 2, 3 and 4 stay, anything else
// (boot or system start) becomes 3, start on demand.
uint32_t mapServiceStartType(uint32_t winStartType);

// A service: its registry export, its program folder, then the Service Control
// Manager: created when missing, else its start type, command line and display
// name replaced and every other setting kept. Never started or stopped. A
// failed import, file or reconfiguration goes to rc's observer. Fails
// with "failed to connect to Service Control Manager: %v",
// "failed to create service %s: %v" or "failed to query service config for %s: %v",
// and with what was refused (entries that would leave the program folder, a
// program path naming a device), each after the manager's step was tried.
Status restoreService(const RestoreContext& rc, const ZipReader& zip, const std::string& svcName,
                      const std::string& subFolder);

// A scheduled task: its files back in place, then registered with
// "schtasks.exe /Create /TN \\Name /XML FILE /F" from its exported definition
// or one found beside its recorded path. Fails when the task could not be
// registered (no definition, or schtasks failed); every problem is logged.
Status restoreTask(const RestoreContext& rc, const ZipReader& zip, const std::string& taskName,
                   const std::string& subFolder);

// The first file in dir, in name order, whose name in lower case ends in ".xml"
// and contains partialBase in lower case; nothing when there is none or dir
// cannot be listed.
std::optional<std::filesystem::path> findAnyXmlInDir(FileSystem& files, const std::filesystem::path& dir,
                                                     const std::string& partialBase);

// schtasks reads task definitions as UTF-16 with a byte-order mark, the form
// Windows keeps them in (Wine's reads no other, not even the UTF-8 files its
// own scheduler writes). For a definition in UTF-8, with or without a mark,
// the UTF-16LE form with a mark and its declared encoding set to "UTF-16";
// nothing for one that is UTF-16 already or not valid UTF-8, which schtasks
// gets as it is.
std::optional<Bytes> utf16TaskDefinition(std::string_view bytes);

// The variable (a listed key: NAME for the machine's, "HKCU:NAME" for the
// user's) as this machine holds it, when it is a string (type 1 or 2).
std::optional<RegStringValue> currentVariable(Machine& machine, const std::string& envKey);

// An environment variable: its "envvar.reg" imported; a list variable (see
// isListVariable) this machine has already gets the fingerprint's entries it
// lacks added to its own, and the merged value goes to rc's observer as a note. Fails, and logs, when
// the import fails; an item without "envvar.reg" has nothing to import.
Status restoreEnvVar(const RestoreContext& rc, const ZipReader& zip, const std::string& envKey,
                     const std::string& subFolder);

}  // namespace pvx
