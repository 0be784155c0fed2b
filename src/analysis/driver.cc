#include "analysis/driver.h"

#include "analysis/inventories.h"
#include "base/json.h"
#include "base/log.h"

#include <exception>

namespace pvx {

AppState globalAppState;
Progress globalProgress;

void setProgress(int total, int current, const std::string& stage, bool done) {
  std::lock_guard lock(globalProgress.Mutex);
  globalProgress.TotalSteps = total;
  globalProgress.CurrentStep = current;
  globalProgress.CurrentStage = stage;
  globalProgress.Done = done;
  globalProgress.Error.clear();
}

Result<std::shared_ptr<SnapshotData>> createSnapshot(Machine& machine, bool extraServices, bool extraTasks,
                                                     bool extraApps) {
  auto snap = std::make_shared<SnapshotData>();
  snapServices(machine, snap->Services, extraServices);
  snapScheduledTasks(machine, snap->Tasks, extraTasks);
  snapEnvVars(machine, snap->EnvVars, snap->EnvVarValues);
  snapInstalledApps(machine, snap->Apps, extraApps);
  deduplicateApps(snap->Apps);
  return snap;
}

void backgroundSnapshot(Machine& machine) {
  runAnalysis([&machine] { return createSnapshot(machine, false, false, false); });
}

void runAnalysis(const std::function<Result<std::shared_ptr<SnapshotData>>()>& make) {
  logLine("Starting Portavex for Windows, please wait...");
  setProgress(3, 0, "Starting Analysis", false);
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
    setProgress(3, 1, "Analysis error", false);
    {
      std::lock_guard lock(globalProgress.Mutex);
      globalProgress.Error = line;
    }
    logLine("Background Analysis ended (error)");
    return;
  }
  logLine("Portavex for Windows started successfully, storing in globalAppState");
  setProgress(3, 1, "Storing Analysis...", false);
  {
    std::lock_guard lock(globalAppState.Mutex);
    globalAppState.Snapshot = std::move(*snap);
  }
  logLine("Marking progress staging indicators as done");
  setProgress(3, 3, "All done!", true);
  logLine("Portavex for Windows is ready");
}

void handleProgress(ResponseWriter& w, const Request&) {
  std::lock_guard lock(globalProgress.Mutex);
  OrderedJson reply;
  reply["totalSteps"] = globalProgress.TotalSteps;
  reply["currentStep"] = globalProgress.CurrentStep;
  reply["currentStage"] = globalProgress.CurrentStage;
  reply["done"] = globalProgress.Done;
  if (!globalProgress.Error.empty()) reply["error"] = globalProgress.Error;
  writeJsonReply(w, toJsonLine(reply));
}

std::shared_ptr<const SnapshotData> publishedSnapshot() {
  std::lock_guard lock(globalAppState.Mutex);
  return globalAppState.Snapshot;
}

}  // namespace pvx
