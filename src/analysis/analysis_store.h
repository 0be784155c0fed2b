#pragma once
// Where the analysis leaves what it found: its progress while it runs and the
// snapshot once it is done. The program's entry owns one and hands it to the
// analysis worker and to the pages that read it.

#include <memory>
#include <mutex>
#include <string>

#include "inventory/records.h"

namespace pvx {

// The analysis's progress at one moment.
struct AnalysisProgress {
  int TotalSteps = 0;
  int CurrentStep = 0;
  std::string CurrentStage;
  bool Done = false;
  std::string Error;  // the log line that says why the analysis failed; "" while it has not
};

// Thread-safe. The progress and the snapshot each have their own lock, held
// only to copy or replace them, never both at once.
class AnalysisStore {
 public:
  // Replaces the four progress fields together and clears the error.
  void setProgress(int total, int current, const std::string& stage, bool done);
  // Marks the analysis failed with the line that says why.
  void setError(const std::string& line);
  AnalysisProgress progress() const;

  // Publishes a snapshot; nullptr forgets the published one.
  void publish(std::shared_ptr<const SnapshotData> snapshot);
  // The published snapshot, or nullptr before the analysis has finished.
  std::shared_ptr<const SnapshotData> snapshot() const;

 private:
  mutable std::mutex progressMutex_;
  AnalysisProgress progress_;
  mutable std::mutex snapshotMutex_;
  std::shared_ptr<const SnapshotData> snapshot_;
};

}  // namespace pvx
