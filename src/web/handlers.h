#pragma once
// The selection side's pages and JSON endpoints.

#include "base/app_context.h"
#include "base/http.h"

namespace pvx {

// "/" and every path without a route: redirects to "/restore" when a
// fingerprint lies in the working folder, else the progress or selection view.
void handleIndex(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/fingerprint_complete.html": the page shown after a download.
void handleFingerprintComplete(const AppContext& ctx, ResponseWriter& w, const Request& r);

// Serves the embedded page assets below "/assets/"; false when the path is not one.
bool serveAsset(ResponseWriter& w, const Request& r);

}  // namespace pvx

namespace pvx {

// "/browse?path=...": the folder's entries as a sorted JSON list.
void handleBrowse(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/fetch-extra?app=...": the application's extra registry values as JSON.
void handleFetchExtraRegistry(const AppContext& ctx, ResponseWriter& w, const Request& r);

}  // namespace pvx
