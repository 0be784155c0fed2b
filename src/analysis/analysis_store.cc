/*
 * Each getter copies its value under the lock that its setter takes, so a reader keeps a whole
 * value, and a snapshot that stays alive, while another thread replaces the stored one.
 */
#include "analysis/analysis_store.h"

namespace pvx {

void AnalysisStore::setProgress(int total, int current, const std::string& stage, bool done) {
  std::lock_guard lock(progressMutex_);
  progress_ = {total, current, stage, done, ""};
}

// Keeps the four progress fields as they are.
void AnalysisStore::setError(const std::string& line) {
  std::lock_guard lock(progressMutex_);
  progress_.Error = line;
}

AnalysisProgress AnalysisStore::progress() const {
  std::lock_guard lock(progressMutex_);
  return progress_;
}

void AnalysisStore::publish(std::shared_ptr<const SnapshotData> snapshot) {
  std::lock_guard lock(snapshotMutex_);
  snapshot_ = std::move(snapshot);
}

std::shared_ptr<const SnapshotData> AnalysisStore::snapshot() const {
  std::lock_guard lock(snapshotMutex_);
  return snapshot_;
}

}  // namespace pvx
