#include "web/handlers.h"

#include <filesystem>

#include "analysis/driver.h"
#include "web/pages.h"

namespace pvx {

void handleIndex(const AppContext& ctx, ResponseWriter& w, const Request&) {
  std::error_code ec;
  if (std::filesystem::exists(ctx.workDir / "fingerprint.dat", ec) ||
      std::filesystem::exists(ctx.workDir / "fingerprint.zip", ec)) {
    writeRedirect(w, "/restore", 302);
    return;
  }
  PageData data;
  {
    std::lock_guard lock(globalProgress.Mutex);
    data.set("CurrentStage", globalProgress.CurrentStage);
    data.set("CurrentStep", std::to_string(globalProgress.CurrentStep));
    data.set("TotalSteps", std::to_string(globalProgress.TotalSteps));
    data.set("Done", globalProgress.Done && publishedSnapshot() != nullptr);
  }
  auto page = ctx.pages->render("index.html", data);
  if (!page) {
    writePlainError(w, 500, "template error: " + page.error().message);
    return;
  }
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.write(*page);
}

void handleFingerprintComplete(const AppContext& ctx, ResponseWriter& w, const Request&) {
  auto page = ctx.pages->render("fingerprint_complete.html", PageData{});
  if (!page) {
    writePlainError(w, 500, "Template error: " + page.error().message);
    return;
  }
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.write(*page);
}

bool serveAsset(ResponseWriter&, const Request&) { return false; }

}  // namespace pvx

namespace pvx {

void handleBrowse(const AppContext&, ResponseWriter& w, const Request&) {
  writePlainError(w, 500, "Folder browsing is not available in this build yet");
}

}  // namespace pvx
