/*
 * Keeps the record of each download from the posted selection to its end, so that the thread
 * packing it and the requests polling it can work at the same time. BackupJobs::create registers a
 * queued job under a fresh id, and find hands the same shared object to later requests. start()
 * gives the selection to one caller; after that the setters and the byte counters feed report(),
 * which copies the fields under the job's mutex. The counters are atomics outside that mutex, so
 * adding to them never waits for a report.
 */
#include "backup/backup_job.h"

#include <algorithm>

#include "base/text.h"
#include "platform/system_random.h"

namespace pvx {

const char* jobStateName(JobState state) {
  switch (state) {
    case JobState::Queued:
      return "queued";
    case JobState::Running:
      return "running";
    case JobState::Done:
      return "done";
    case JobState::Failed:
      return "failed";
    case JobState::Gone:
      return "gone";
  }
  return "failed";
}

BackupJob::BackupJob(std::string id, BackupSelection selection, Clock clock)
    : id_(std::move(id)), clock_(std::move(clock)), selection_(std::move(selection)) {}

std::optional<BackupSelection> BackupJob::start() {
  std::lock_guard lock(mutex_);
  if (state_ != JobState::Queued) return std::nullopt;
  state_ = JobState::Running;
  started_ = clock_();
  BackupSelection handed = std::move(selection_);
  // A moved-from selection has unspecified contents; this makes it definitely empty while the job
  // lives on.
  selection_ = {};
  return handed;
}

void BackupJob::setFileName(std::string name) {
  std::lock_guard lock(mutex_);
  fileName_ = std::move(name);
}

void BackupJob::setItem(std::string item) {
  std::lock_guard lock(mutex_);
  item_ = std::move(item);
}

void BackupJob::setEstimate(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  estimate_ = bytes;
}

void BackupJob::itemDone(ReportItem item) {
  std::lock_guard lock(mutex_);
  done_.push_back(std::move(item));
}

std::vector<ReportItem> BackupJob::itemsDone(size_t from) const {
  std::lock_guard lock(mutex_);
  // Keeps begin() + from inside the vector. With 3 items done, from = 2 gives the last one and
  // from = 3 gives none.
  if (from >= done_.size()) return {};
  return {done_.begin() + static_cast<std::ptrdiff_t>(from), done_.end()};
}

void BackupJob::setRegistryWalk(const WalkProgress* walk) {
  std::lock_guard lock(mutex_);
  // The job doesn't own the walk. report() reads it under this same mutex, so once a call with
  // nullptr has returned, no report still uses the old walk and it may be destroyed.
  walk_ = walk;
}

void BackupJob::setReport(std::vector<ReportItem> items, std::string path) {
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
  reportPath_ = std::move(path);
}

void BackupJob::finish() { end(JobState::Done, ""); }
void BackupJob::fail(std::string reason) { end(JobState::Failed, std::move(reason)); }
void BackupJob::abandon(std::string reason) { end(JobState::Gone, std::move(reason)); }

void BackupJob::end(JobState state, std::string reason) {
  std::lock_guard lock(mutex_);
  // Only a running job ends, and only once: the first account of its end stands.
  if (state_ != JobState::Running) return;
  state_ = state;
  error_ = std::move(reason);
  ended_ = clock_();
  // A failed or abandoned job keeps its item, which shows where packing stopped.
  if (state == JobState::Done) item_.clear();
}

JobReport BackupJob::report() const {
  std::lock_guard lock(mutex_);
  JobReport r;
  r.State = state_;
  r.Item = item_;
  r.BytesRead = bytesRead_.load(std::memory_order_relaxed);
  r.SentBytes = sentBytes_.load(std::memory_order_relaxed);
  r.EstimatedBytes = estimate_;
  r.FileName = fileName_;
  r.Error = error_;
  r.Items = items_;
  r.ReportPath = reportPath_;
  if (walk_ && walk_->running.load()) r.RegistryPercent = walk_->percent();
  // started_ is not set before start(), so a queued job reports zero elapsed seconds.
  if (state_ == JobState::Queued) return r;
  const auto until = state_ == JobState::Running ? clock_() : ended_;
  r.ElapsedSeconds = std::chrono::duration<double>(until - started_).count();
  // BytesRead is the divisor below, so it must not be zero. With 200 of 500 bytes read in 4 s, 4 *
  // 300 / 200 leaves 6 s.
  if (state_ == JobState::Running && estimate_ && r.BytesRead > 0 && r.ElapsedSeconds > 0) {
    // The rate so far, over what is left; an estimate that proved too small
    // leaves nothing to wait for rather than a negative time.
    const uint64_t left = *estimate_ > r.BytesRead ? *estimate_ - r.BytesRead : 0;
    r.SecondsLeft = r.ElapsedSeconds * static_cast<double>(left) / static_cast<double>(r.BytesRead);
  }
  return r;
}

// At least one job is kept; with zero, create() would drop the job it had just registered.
BackupJobs::BackupJobs(Clock clock, size_t keep) : clock_(std::move(clock)), keep_(std::max<size_t>(keep, 1)) {}

std::shared_ptr<BackupJob> BackupJobs::create(BackupSelection selection) {
  uint8_t raw[16] = {};
  // Without the random source the id is still unique, only guessable; the
  // program listens on the loopback interface alone.
  if (!systemRandom(raw, sizeof raw)) {
    const uint64_t n = ++fallbackIds_;
    std::copy_n(reinterpret_cast<const uint8_t*>(&n), sizeof n, raw);
  }
  auto job = std::make_shared<BackupJob>(bytesToHex(raw, sizeof raw), std::move(selection), clock_);
  std::lock_guard lock(mutex_);
  jobs_[job->id()] = job;
  order_.push_back(job->id());
  // Drops the oldest job whatever its state. Only the map's reference goes: a holder of the shared
  // pointer can still finish its work, but find() no longer returns the job.
  while (order_.size() > keep_) {
    jobs_.erase(order_.front());
    order_.erase(order_.begin());
  }
  return job;
}

std::shared_ptr<BackupJob> BackupJobs::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

}  // namespace pvx
