#pragma once
// Making the fingerprint: the selection packed and sent to the browser.
// Scripts post the selection to "/download" and get the file in the answer.
// The page posts it to "/backup" instead and gets a job, whose state it polls
// at "/backup/state" while it fetches the file from "/backup/fingerprint".

#include "backup/backup_job.h"
#include "base/json.h"
#include "web/app_context.h"
#include "web/http.h"

namespace pvx {

// The selection a request posts: the fields "app", "svc", "task", "env" and
// "file" from the form, "passphrase" from the body alone.
BackupSelection selectionOf(const Request& r);

// "/download": POST packs the selection and answers with the fingerprint,
// streamed; 405 for another method, 400 when nothing is selected, 500 when
// packing cannot start. A failure after the first byte cuts the reply short.
void handleDownload(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/backup": POST queues a job for the selection and answers {"job": id};
// 405 for another method, 400 when nothing is selected.
void handleBackupStart(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/backup/state?job=ID": the job's report as JSON; 404 for an unknown job.
// Members: "state", "item", "bytesRead", "estimatedBytes" (null until known),
// "elapsedSeconds", "secondsLeft" (null until known), "sentBytes", "fileName",
// "error", "reportPath" and "items" (each {"kind", "name", "outcome",
// "reason", "bytesRead", "seconds"}, once the job has ended).
void handleBackupState(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/backup/fingerprint?job=ID": packs the job's selection and streams the
// fingerprint, as "/download" does; 404 for an unknown job, 409 when its
// download has been asked for before.
void handleBackupFingerprint(const AppContext& ctx, ResponseWriter& w, const Request& r);

// A job report as the JSON object "/backup/state" answers with.
OrderedJson jobReportJson(const JobReport& report);

}  // namespace pvx
