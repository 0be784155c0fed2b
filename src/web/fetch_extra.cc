#include "base/json.h"
#include "inventory/search.h"
#include "platform/machine.h"
#include "web/handlers.h"

namespace pvx {

void handleFetchExtraRegistry(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  auto app = r.queryValue("app");
  if (!app || app->empty()) {
    writePlainError(w, 400, "Missing app parameter");
    return;
  }
  ValueMap values = fetchExtraRegistryForApp(*ctx.machine->registry, *app);
  writeJsonReply(w, toJsonLine(toJson(values)));
}

}  // namespace pvx
