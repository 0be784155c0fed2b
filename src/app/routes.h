#pragma once
// The route table: every path the program answers.

#include "app/server.h"
#include "base/app_context.h"

namespace pvx {

// Registers the eight routes; "/" also serves the page assets below "/assets/"
// and answers every other path.
Router buildRouter(const AppContext& ctx);

}  // namespace pvx
