#pragma once
// The restore side's pages: the listing of the fingerprint and the restore itself.

#include "restore/restore_context.h"
#include "restore/restore_job.h"
#include "restore/restore_state.h"
#include "web/app_context.h"
#include "web/http.h"

namespace pvx {

class PageSet;

// "/restore": opens the fingerprint in the working folder ("fingerprint.dat",
// else "fingerprint.zip"), publishes it in the context's restore state and lists what it
// holds. The same, unchanged file is opened once: later visits list what is
// loaded. Any method; a fingerprint sealed with a passphrase opens with the
// posted field "passphrase" (taken from the body only, never the address).
// A fingerprint that cannot be listed gets the page "restore_error.html"
// (status 500): the problem in plain words ("The fingerprint is incomplete or
// was made with another key; copy it again" for a damaged or foreign one, a
// passphrase field for a sealed one), and below it the detail: "Failed to read
// encrypted file: %v", "Decryption error: %v", "Failed to read backup file:
// %v", "Could not load backup: %v". 500 "template error: %v" as plain text.
void handleRestoreIndex(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/perform-restore": starts a restore job for the posted items of the loaded
// fingerprint (applications, services, tasks, variables, files, in that
// order) and redirects (303) to its page "/restore-job?job=N". The field
// "existing" chooses what happens to files that exist already: "overwrite"
// (also when it is missing), "newer" or "skip". While a job
// runs, another post starts nothing and is sent to the running one. Errors:
// 405 "Invalid method", 403 kRestoreNeedsAdministrator (the process runs
// without administrator rights; nothing is restored), 400 "Failed to parse
// form", 400 for another "existing" value, 500 "No backup data loaded", "Cannot open backup zip from memory: %v".
void handlePerformRestore(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/restore-job?job=N": the job's page: its progress while it runs (the page
// polls "/restore-status"), then every item's outcome and the report's place.
// Showing it never restores anything. 404 for a job this process does not know.
void handleRestoreJob(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/restore-status?job=N": the job's state as JSON: "state" ("queued",
// "running", "done", "failed"), "currentItem", "itemNumber", "itemCount",
// "bytesWritten", "bytesTotal", "elapsedSeconds", "secondsLeft" (null until
// there is a pace to estimate from). 404 for an unknown job.
void handleRestoreStatus(const AppContext& ctx, ResponseWriter& w, const Request& r);

// The same over a given state, jobs and restore context; the report goes to
// reportDir. The handlers above call these with the context's.
void restoreIndex(RestoreState& state, const AppContext& ctx, ResponseWriter& w, const std::string& passphrase = "");
void performRestore(RestoreState& state, RestoreJobs& jobs, const RestoreContext& rc,
                    const std::filesystem::path& reportDir, ResponseWriter& w, const Request& r);
void restoreJobPage(RestoreJobs& jobs, const PageSet& pages, ResponseWriter& w, const Request& r);
void restoreJobStatus(RestoreJobs& jobs, ResponseWriter& w, const Request& r);

}  // namespace pvx
