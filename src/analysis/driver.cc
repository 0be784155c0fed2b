/*
 * Takes the inventories one after another into a single snapshot and brings it, or the reason it
 * failed, to the store. runAnalysis gets the maker as a function, so progress and errors are
 * handled alike whatever makes the snapshot.
 */
#include "analysis/driver.h"

#include <exception>

#include "analysis/inventories.h"
#include "base/json.h"
#include "base/log.h"
#include "inventory/app_data.h"

namespace pvx {

Result<std::shared_ptr<SnapshotData>> createSnapshot(Machine& machine, bool extraServices, bool extraTasks,
                                                     bool extraApps) {
  auto snap = std::make_shared<SnapshotData>();
  snapServices(machine, snap->Services, extraServices);
  snapScheduledTasks(machine, snap->Tasks, extraTasks);
  snapEnvVars(machine, snap->EnvVars, snap->EnvVarValues);
  snapInstalledApps(machine, snap->Apps, extraApps);
  // Comes before the search for data folders, so that only the applications that stay are searched
  // for.
  deduplicateApps(snap->Apps);
  findAppDataFolders(machine, snap->Apps);
  return snap;
}

void backgroundSnapshot(Machine& machine, AnalysisStore& store) {
  runAnalysis(store, [&machine] { return createSnapshot(machine, false, false, false); });
}

void runAnalysis(AnalysisStore& store, const std::function<Result<std::shared_ptr<SnapshotData>>()>& make) {
  logLine("Starting Portavex for Windows, please wait...");
  store.setProgress(3, 0, "Starting Analysis", false);
  Result<std::shared_ptr<SnapshotData>> snap = fail("no result");
  // An inventory that throws (memory, a thread that cannot start) fails the
  // analysis instead of ending the program with the page left waiting.
  try {
    snap = make();
  } catch (const std::exception& e) {
    snap = fail(e.what());
  }
  if (!snap) {
    const std::string line = "Error in Analysis: " + snap.error().message;
    logLine(line);
    store.setProgress(3, 1, "Analysis error", false);
    // Must follow setProgress, which clears the error; the other way round the line would be lost.
    store.setError(line);
    logLine("Background Analysis ended (error)");
    return;
  }
  logLine("Portavex for Windows started successfully, storing in globalAppState");
  store.setProgress(3, 1, "Storing Analysis...", false);
  // Published before the progress says done, so a reader that sees Done finds the snapshot there.
  store.publish(std::move(*snap));
  logLine("Marking progress staging indicators as done");
  store.setProgress(3, 3, "All done!", true);
  logLine("Portavex for Windows is ready");
}

}  // namespace pvx
