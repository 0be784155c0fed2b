#pragma once
// The route table: every path the program answers.

#include "app/server.h"
#include "web/app_context.h"

namespace pvx {

// Registers the routes; the handlers read and keep their state through ctx,
// which must outlive the router. "/" also serves the page assets below "/assets/"
// and answers every other path.
Router buildRouter(const AppContext& ctx);

}  // namespace pvx
