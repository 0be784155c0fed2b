#pragma once
// The selection side's pages and JSON endpoints.

#include "web/app_context.h"
#include "web/http.h"

namespace pvx {

// "/" and every path without a route: redirects to "/restore" when a
// fingerprint lies in the working folder (unless the address asks for a new
// fingerprint with "new"), else the progress or selection view;
// 500 "template error: ..." when the page cannot be rendered.
void handleIndex(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/progress": the analysis's progress as one JSON line: "totalSteps",
// "currentStep", "currentStage", "done", and "error" only after the analysis
// failed.
void handleProgress(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/fingerprint_complete.html": the page shown after a download; 500
// "Template error: ..." when it cannot be rendered.
void handleFingerprintComplete(const AppContext& ctx, ResponseWriter& w, const Request& r);

// Serves the embedded page assets below "/assets/"; false when the path is not one.
bool serveAsset(ResponseWriter& w, const Request& r);

// "/browse?path=...": the folder's entries as a JSON list of {"name", "isDir",
// "size" (bytes; null for folders and unreadable files), "modified" (seconds
// since 1970; null when unknown)}, folders first, each group sorted by name. A
// drive letter alone ("C:") lists the drive's root. 400 without a path or with
// a relative one, 500 "Cannot read ..." when the folder cannot be read.
void handleBrowse(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/free-space": {"folder", "bytes"} for the program's working folder, where
// the restore looks for a fingerprint; "bytes" null and "error" saying why
// when it cannot be measured.
void handleFreeSpace(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/sizes": the analysed items' sizes measured so far, as JSON
// {"complete": bool, "sizes": {"app": {key: bytes}, "svc": ..., ...}}.
void handleSizes(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/size?path=...": {"bytes": N}, with "files": N for a folder, what packing the picked file or folder would
// read; 400 without a path.
void handlePathSize(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/fetch-extra?app=...": the application's extra registry values as JSON.
void handleFetchExtraRegistry(const AppContext& ctx, ResponseWriter& w, const Request& r);

}  // namespace pvx
