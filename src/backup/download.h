#pragma once
// "/download": packs the posted selection into the fingerprint and sends it.

#include "base/app_context.h"
#include "base/http.h"

namespace pvx {

void handleDownload(const AppContext& ctx, ResponseWriter& w, const Request& r);

}  // namespace pvx
