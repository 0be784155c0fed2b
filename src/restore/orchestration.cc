#include <functional>

#include "base/log.h"
#include "restore/extraction.h"
#include "restore/item_restores.h"
#include "restore/restore_handlers.h"
#include "restore/space_budget.h"
#include "web/restore_pages.h"
#include "zip/zip_reader.h"

namespace pvx {

namespace {

// One kind of item: its form field, its manifest map, its restore and the
// prefix of its line on the results page.
struct Kind {
  const char* field;
  const std::map<std::string, std::string>& items;
  std::function<Status(const std::string& key, const std::string& subFolder)> restore;
  const char* errorPrefix;
};

}  // namespace

void performRestore(RestoreState& state, const RestoreContext& rc, const PageSet& pages, ResponseWriter& w,
                    const Request& r) {
  if (r.method != "POST") {
    writePlainError(w, 405, "Invalid method");
    return;
  }
  // Refused as a whole: without administrator rights every item would fail on
  // its own, and whatever a user may write would be restored half.
  if (!runsElevated(rc.machine)) {
    writePlainError(w, 403, kRestoreNeedsAdministrator);
    return;
  }
  auto [form, parsed] = r.parseForm();
  if (!parsed) {
    writePlainError(w, 400, "Failed to parse form");
    return;
  }
  std::shared_ptr<const BackupManifest> manifest;
  std::shared_ptr<RandomAccessSource> archive;
  {
    std::lock_guard lock(state.mutex);
    manifest = state.Manifest;
    archive = state.Archive;
  }
  if (!manifest || !archive) {
    writePlainError(w, 500, "No backup data loaded");
    return;
  }
  // A reader of its own over the archive this restore holds on to: a listing
  // that loads another fingerprint meanwhile does not reach it.
  auto zip = ZipReader::open(archive);
  if (!zip) {
    writePlainError(w, 500, "Cannot open backup zip from memory: " + zip.error().message);
    return;
  }

  const ZipReader& z = *zip;
  const Kind kinds[] = {
      {"app", manifest->Apps, [&](const std::string& k, const std::string& f) { return restoreApp(rc, z, k, f); },
       "App "},
      {"svc", manifest->Services,
       [&](const std::string& k, const std::string& f) { return restoreService(rc, z, k, f); }, "Service "},
      {"task", manifest->Tasks, [&](const std::string& k, const std::string& f) { return restoreTask(rc, z, k, f); },
       "Task "},
      {"env", manifest->EnvVars, [&](const std::string& k, const std::string& f) { return restoreEnvVar(rc, z, k, f); },
       "Env var "},
      {"file", manifest->Files, [&](const std::string& k, const std::string& f) { return restoreSingleFile(z, k, f); },
       "File "},
  };
  // Nothing is written when the ticked items cannot fit.
  std::vector<std::string> folders, filePaths;
  for (const Kind& kind : kinds) {
    for (const std::string& key : formValues(form, kind.field)) {
      auto it = kind.items.find(key);
      if (it == kind.items.end() || it->second.empty()) continue;
      folders.push_back(it->second);
      if (&kind.items == &manifest->Files) filePaths.push_back(key);
    }
  }
  RestoreResult result;
  const Status space = checkFreeSpace(rc, z, folders, filePaths);
  if (!space) result.Errors.push_back("Nothing restored: " + space.error().message);
  for (const Kind& kind : kinds) {
    if (!space) break;
    for (const std::string& key : formValues(form, kind.field)) {
      auto it = kind.items.find(key);
      if (it == kind.items.end() || it->second.empty()) continue;
      if (auto s = kind.restore(key, it->second); !s)
        result.Errors.push_back(kind.errorPrefix + key + ": " + s.error().message);
    }
  }
  result.Title = result.Errors.empty() ? "Restore completed successfully!" : "Restore completed with errors:";

  auto page = renderRestoreComplete(pages, result);
  if (!page) {
    logLine("Template execution error: " + page.error().message);
    writePlainError(w, 500, "Template execution error");
    return;
  }
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(*page);
}

void handlePerformRestore(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  RestoreContext rc{*ctx.machine};
  performRestore(globalRestoreState, rc, *ctx.pages, w, r);
}

}  // namespace pvx
