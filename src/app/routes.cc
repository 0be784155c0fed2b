/*
 * Connects each path to its handler and gives all handlers the same AppContext. A request goes
 * from Router::serve through a small closure, which adds the context, to a plain handler function.
 * Paths match exactly, so "/restore" does not cover "/restore-job".
 */
#include "app/routes.h"

#include "web/backup_handlers.h"
#include "web/handlers.h"
#include "web/restore_handlers.h"
#include "web/restores_handlers.h"
#include "web/transfer_handlers.h"

namespace pvx {

Router buildRouter(const AppContext& ctx) {
  Router router;
  // The closures copy this pointer because they outlive the call; they see later changes to the
  // context.
  const AppContext* c = &ctx;
  auto bind = [c](void (*handler)(const AppContext&, ResponseWriter&, const Request&)) {
    return [c, handler](ResponseWriter& w, const Request& r) { handler(*c, w, r); };
  };
  router.handle("/", [c](ResponseWriter& w, const Request& r) {
    // A true result means the asset reply is already written, so the index page must not follow
    // it.
    if (serveAsset(w, r)) return;
    handleIndex(*c, w, r);
  });
  // The table looks at the path alone; telling GET from POST is left to the handlers.
  router.handle("/browse", bind(handleBrowse));
  router.handle("/download", bind(handleDownload));
  router.handle("/backup", bind(handleBackupStart));
  router.handle("/backup/state", bind(handleBackupState));
  router.handle("/backup/fingerprint", bind(handleBackupFingerprint));
  router.handle("/backup/send", bind(handleBackupSend));
  router.handle("/receive", bind(handleReceive));
  router.handle("/receive/state", bind(handleReceiveState));
  router.handle("/receive/save", bind(handleReceiveSave));
  router.handle("/restore", bind(handleRestoreIndex));
  router.handle("/perform-restore", bind(handlePerformRestore));
  router.handle("/restore-job", bind(handleRestoreJob));
  router.handle("/restore-status", bind(handleRestoreStatus));
  router.handle("/restores", bind(handleRestores));
  router.handle("/restores/undo", bind(handleUndoRestore));
  router.handle("/restores/forget", bind(handleForgetRestore));
  router.handle("/progress", bind(handleProgress));
  router.handle("/fetch-extra", bind(handleFetchExtraRegistry));
  router.handle("/sizes", bind(handleSizes));
  router.handle("/size", bind(handlePathSize));
  router.handle("/free-space", bind(handleFreeSpace));
  router.handle("/fingerprint_complete.html", bind(handleFingerprintComplete));
  return router;
}

}  // namespace pvx
