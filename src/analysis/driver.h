#pragma once
// The analysis of the source machine: run once in the background, its progress
// and then its snapshot published in the store it is given.

#include <functional>
#include <memory>

#include "analysis/analysis_store.h"
#include "base/error.h"
#include "inventory/records.h"
#include "platform/machine.h"

namespace pvx {

// Runs the inventories one after another into a new snapshot.
Result<std::shared_ptr<SnapshotData>> createSnapshot(Machine& machine, bool extraServices, bool extraTasks,
                                                     bool extraApps);

// The analysis worker's body: logs, steps the progress, publishes the snapshot.
void backgroundSnapshot(Machine& machine, AnalysisStore& store);

// The same with the snapshot made by `make`. A failure, returned or thrown,
// ends the analysis in its failed state, with the log line in the progress.
void runAnalysis(AnalysisStore& store, const std::function<Result<std::shared_ptr<SnapshotData>>()>& make);

}  // namespace pvx
