#pragma once
// The restores this machine keeps journals of: their list, the undo of one,
// forgetting one, and what the restore page says of a restore that was
// stopped before its end.

#include <optional>
#include <string>
#include <vector>

#include "restore/journal.h"
#include "restore/restore_job.h"
#include "web/app_context.h"
#include "web/http.h"
#include "web/pages.h"
#include "web/restore_pages.h"

namespace pvx {

// The notice for the journals below the machine's journal folder. loaded: the
// fingerprint the restore page has open (its file and creation time), to
// tell whether the stopped restore can be finished from it.
RestoresNotice restoresNotice(const AppContext& ctx, const std::optional<std::pair<std::string, std::string>>& loaded);

// "/restores": the list "Restores on this machine": date, fingerprint, the
// computer it came from, items, journal size, each with "Undo this restore"
// and "Forget this restore", and the space all journals take.
void handleRestores(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/restores/undo" (POST "id"): starts the undo of that restore as a job and
// sends the browser to its page, which follows it like a restore and then
// shows each item's outcome and the undo's report. 405 for another method,
// 403 without administrator rights, 404 for an unknown restore, 409 for one
// undone already.
void handleUndoRestore(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/restores/forget" (POST "id", "confirm"): without confirm=yes a page asks
// first; with it the journal is deleted and the browser goes back to the
// list. 405 for another method, 403 without administrator rights, 404 for an
// unknown restore.
void handleForgetRestore(const AppContext& ctx, ResponseWriter& w, const Request& r);

}  // namespace pvx
