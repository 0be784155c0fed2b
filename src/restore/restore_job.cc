/*
 * Keeps each job's state behind its own mutex and runs the jobs one after another on a worker
 * thread. The worker moves a job from queued to running and on to done or failed, while readers
 * take copies through snapshot(). The calls that move the state check it first, so one that comes
 * too late has no effect.
 */
#include "restore/restore_job.h"

#include "base/log.h"

namespace pvx {

const char* jobStateText(RestoreJobState state) {
  switch (state) {
    case RestoreJobState::Queued:
      return "queued";
    case RestoreJobState::Running:
      return "running";
    case RestoreJobState::Done:
      return "done";
    case RestoreJobState::Failed:
      return "failed";
  }
  return "";
}

RestoreJob::RestoreJob(uint64_t id, std::vector<std::string> itemNames, uint64_t bytesTotal, Clock::time_point now,
                       JobKind kind)
    : id_(id), kind_(kind), itemNames_(std::move(itemNames)), bytesTotal_(bytesTotal), created_(now) {}

void RestoreJob::started(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (state_ != RestoreJobState::Queued) return;
  state_ = RestoreJobState::Running;
  started_ = now;
}

// The index counts from 0 and the stored number from 1, which leaves 0 to mean that no item has
// begun.
void RestoreJob::itemStarted(size_t index) {
  std::lock_guard lock(mutex_);
  if (state_ != RestoreJobState::Running || index >= itemNames_.size()) return;
  itemNumber_ = index + 1;
}

void RestoreJob::wrote(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (state_ != RestoreJobState::Running) return;
  bytesWritten_ += bytes;
}

void RestoreJob::finished(std::vector<ItemResult> results, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (state_ != RestoreJobState::Running) return;
  state_ = RestoreJobState::Done;
  results_ = std::move(results);
  ended_ = now;
}

// Also accepted from Queued, for a job whose thread could not start; started_ then stays empty and
// the elapsed time 0.
void RestoreJob::failed(std::string reason, std::vector<ItemResult> resultsSoFar, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (state_ == RestoreJobState::Done || state_ == RestoreJobState::Failed) return;
  state_ = RestoreJobState::Failed;
  failure_ = std::move(reason);
  results_ = std::move(resultsSoFar);
  ended_ = now;
}

void RestoreJob::setJournal(RunJournal journal) {
  std::lock_guard lock(mutex_);
  journal_ = std::move(journal);
}

// Like setJournal, this does not look at the state, so it may come before or after the job's end.
void RestoreJob::setReport(std::string file, std::string error) {
  std::lock_guard lock(mutex_);
  reportFile_ = std::move(file);
  reportError_ = std::move(error);
}

bool RestoreJob::finishedOrFailed() const {
  std::lock_guard lock(mutex_);
  return state_ == RestoreJobState::Done || state_ == RestoreJobState::Failed;
}

JobSnapshot RestoreJob::snapshot(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  JobSnapshot s;
  s.id = id_;
  s.kind = kind_;
  s.state = state_;
  s.itemNames = itemNames_;
  s.itemNumber = itemNumber_;
  s.bytesWritten = bytesWritten_;
  s.bytesTotal = bytesTotal_;
  if (started_) {
    // An ended job is measured to its end, so the figure stops growing. The estimate below is
    // elapsed time times bytes left over bytes written: 250 of 1000 bytes in 2 s gives 2 * 750 /
    // 250 = 6 s. Writing more than the total counts as nothing left, where a plain unsigned
    // difference would wrap.
    s.elapsedSeconds = std::chrono::duration<double>(ended_.value_or(now) - *started_).count();
    // The pace so far, once it means something: a second in and some bytes written.
    if (state_ == RestoreJobState::Running && s.elapsedSeconds >= 1 && bytesWritten_ > 0)
      s.secondsLeft = s.elapsedSeconds * static_cast<double>(bytesTotal_ - std::min(bytesTotal_, bytesWritten_)) /
                      static_cast<double>(bytesWritten_);
  }
  s.results = results_;
  s.failure = failure_;
  s.reportFile = reportFile_;
  s.reportError = reportError_;
  s.journal = journal_;
  return s;
}

RestoreJobs::~RestoreJobs() {
  // Destroying a thread that is still joinable ends the process, so this is needed even after the
  // job is over.
  if (worker_.joinable()) worker_.join();
}

RestoreJobs::Start RestoreJobs::start(std::vector<std::string> itemNames, uint64_t bytesTotal,
                                      std::function<void(RestoreJob&)> work, JobKind kind) {
  // Held through the join below, so work must not call back into this object once it has ended its
  // job.
  std::lock_guard lock(mutex_);
  if (current_ && !current_->finishedOrFailed()) return {current_, false};
  // The last job has ended; its thread is about to return, if it has not.
  if (worker_.joinable()) worker_.join();
  auto job = std::make_shared<RestoreJob>(nextId_++, std::move(itemNames), bytesTotal, RestoreJob::Clock::now(), kind);
  // Nothing here removes a job, which is what lets find() return ended ones.
  jobs_[job->id()] = job;
  current_ = job;
  try {
    worker_ = std::thread([job, work = std::move(work)] {
      job->started();
      work(*job);
      // A worker that forgot to end its job must not leave the page waiting forever.
      job->failed("the restore ended without a result", {});
    });
  } catch (const std::system_error& e) {
    logLine(std::string("Could not start the restore: ") + e.what());
    job->failed(std::string("the restore could not be started: ") + e.what(), {});
  }
  return {job, true};
}

std::shared_ptr<RestoreJob> RestoreJobs::find(uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

}  // namespace pvx
