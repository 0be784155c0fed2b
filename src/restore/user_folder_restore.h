#pragma once
// The user's own folders (Documents, Desktop, ...) come back into the folders
// of the same names of the user a fingerprint is restored for, wherever that
// user keeps them, merged with what is there already.

#include <filesystem>
#include <string>

#include "base/error.h"
#include "platform/machine.h"
#include "restore/restore_context.h"
#include "zip/zip_reader.h"

namespace pvx {

// Where a user folder of that name is restored: this user's folder of the same
// name. Fails for a name that is no user folder ("Documents", ...; see
// userFolderNames) and when this user has no folder of that name.
Result<std::filesystem::path> userFolderPlace(Environment& environment, const std::string& name);

// Restores the user folder packed as `name` in subFolder: its files go into
// userFolderPlace, folders made as needed, files already there weighed by the
// run's choice. Fails, writing nothing, when it has no place here; else with
// the refused entries, as restoreFolderFromZip does.
Status restoreUserFolder(const RestoreContext& rc, const ZipReader& zip, const std::string& name,
                         const std::string& subFolder);

}  // namespace pvx
