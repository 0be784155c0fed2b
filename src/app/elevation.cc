/*
 * Reduces the outcomes of the elevation query (yes, no, failed) to a bool that counts failure as
 * no.
 */
#include "app/elevation.h"

#include <string>

#include "base/log.h"
#include "restore/restore_context.h"

namespace pvx {

bool checkElevation(UserIdentity& identity) {
  auto elevated = identity.isElevated();
  if (!elevated) {
    logLine("Could not tell whether Portavex runs with administrator rights (" + elevated.error().message + "). " +
            kRestoreNeedsAdministrator);
    return false;
  }
  // A result holding false still tests as true above, so the value needs its own check.
  if (!*elevated) logLine(std::string("Portavex runs without administrator rights. ") + kRestoreNeedsAdministrator);
  return *elevated;
}

}  // namespace pvx
