#include "web/handlers.h"

namespace pvx {

// Placeholder until the registry search lands.
void handleFetchExtraRegistry(const AppContext&, ResponseWriter& w, const Request& r) {
  auto app = r.queryValue("app");
  if (!app || app->empty()) {
    writePlainError(w, 400, "Missing app parameter");
    return;
  }
  writeJsonReply(w, "{}\n");
}

}  // namespace pvx
