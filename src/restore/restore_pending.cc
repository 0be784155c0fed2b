/*
 * Answers both restore pages with a plain error of status 500; the one that performs the restore
 * first turns away methods other than POST with 405.
 */
#include "restore/restore_handlers.h"

namespace pvx {

// Placeholders until the restore lands.
void handleRestoreIndex(const AppContext&, ResponseWriter& w, const Request&) {
  writePlainError(w, 500, "Restoring is not available in this build yet");
}

void handlePerformRestore(const AppContext&, ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    writePlainError(w, 405, "Invalid method");
    return;
  }
  writePlainError(w, 500, "Restoring is not available in this build yet");
}

}  // namespace pvx
