#pragma once
// The analysis of the source machine: run once in the background, published in
// globalAppState, with its progress in globalProgress for the "/progress" endpoint.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/http.h"
#include "inventory/records.h"
#include "platform/machine.h"

namespace pvx {

struct AppState {
  std::mutex Mutex;
  std::shared_ptr<const SnapshotData> Snapshot;  // none until the analysis has finished
};

struct Progress {
  std::mutex Mutex;
  int TotalSteps = 0;
  int CurrentStep = 0;
  std::string CurrentStage;
  bool Done = false;
  std::string Error;  // the log line that says why the analysis failed; "" while it has not
};

extern AppState globalAppState;
extern Progress globalProgress;

// Replaces the four progress fields together.
void setProgress(int total, int current, const std::string& stage, bool done);

// Runs the inventories one after another into a new snapshot.
Result<std::shared_ptr<SnapshotData>> createSnapshot(Machine& machine, bool extraServices, bool extraTasks,
                                                     bool extraApps);

// The analysis worker's body: logs, steps the progress, publishes the snapshot.
void backgroundSnapshot(Machine& machine);

// The same with the snapshot made by `make`. A failure, returned or thrown,
// ends the analysis in its failed state, with the log line in the progress.
void runAnalysis(const std::function<Result<std::shared_ptr<SnapshotData>>()>& make);

// "/progress": the progress as one JSON line; the member "error" only after
// the analysis failed.
void handleProgress(ResponseWriter& w, const Request& r);

// The published snapshot, or nullptr before the analysis has finished.
std::shared_ptr<const SnapshotData> publishedSnapshot();

}  // namespace pvx
