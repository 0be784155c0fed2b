#pragma once
// The restore side's pages: the listing of the fingerprint and the restore itself.

#include "base/app_context.h"
#include "base/http.h"

namespace pvx {

// "/restore": opens the fingerprint in the working folder and lists what it holds.
void handleRestoreIndex(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/perform-restore": restores the posted items and shows the results page.
void handlePerformRestore(const AppContext& ctx, ResponseWriter& w, const Request& r);

}  // namespace pvx
