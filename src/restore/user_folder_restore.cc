/*
 * Turns a folder name taken from a fingerprint into a place on this machine, then unpacks the
 * packed files into it. restoreUserFolder settles the place through userFolderPlace before it
 * reads the archive, so a name with no place ends the restore early. The packed metadata feeds the
 * log line and has no say in where the files go.
 */
#include "restore/user_folder_restore.h"

#include "base/log.h"
#include "base/utf8_path.h"
#include "fingerprint/layout.h"
#include "inventory/user_folders.h"
#include "restore/extraction.h"
#include "restore/target_rules.h"

namespace pvx {

Result<std::filesystem::path> userFolderPlace(Environment& environment, const std::string& name) {
  // The name comes from the fingerprint: only the shell's own folder names
  // lead anywhere.
  if (!isUserFolderName(name)) return fail("\"" + name + "\" is not one of the user's own folders");
  auto here = environment.knownFolder(name);
  if (!here || here->empty()) return fail("this user has no " + name + " folder");
  auto place = recordedPlace(*here);
  if (!place) return fail("this user's " + name + " folder cannot be written to: " + place.error().message);
  return *place;
}

Status restoreUserFolder(const RestoreContext& rc, const ZipReader& zip, const std::string& name,
                         const std::string& subFolder) {
  if (!rc.machine.environment) return fail("this machine's user folders are unknown");
  auto place = userFolderPlace(*rc.machine.environment, name);
  if (!place) return fail(place.error());
  UserFolderRecord record;
  // A metadata.json that cannot be read is logged and does not stop the restore, since the target
  // does not depend on record.
  if (auto s = readJsonFromZip(zip, joinZipName(subFolder, "metadata.json"), record); !s)
    logLine("No metadata.json for user folder " + name + ": " + s.error().message);
  logLine("User folder " + name + (record.Path.empty() ? "" : " from " + record.Path) + " goes to " +
          utf8FromPath(*place));
  return restoreFolderFromZip(zip, joinZipName(subFolder, "files"), *place, rc.observer, rc.existingFiles);
}

}  // namespace pvx
