#include "analysis/analysis_store.h"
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
  // An application the analysis listed under that key is searched by its own
  // name and publisher; any other text is taken as a name without one.
  std::string name = *app, publisher;
  if (auto snap = ctx.analysis->snapshot())
    if (auto it = snap->Apps.find(*app); it != snap->Apps.end()) {
      name = it->second.DisplayName;
      publisher = it->second.Publisher;
    }
  ValueMap values = fetchExtraRegistryForApp(*ctx.machine->registry, name, publisher);
  writeJsonReply(w, toJsonLine(toJson(values)));
}

}  // namespace pvx
