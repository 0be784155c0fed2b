#pragma once
// Restores run as jobs: "/perform-restore" starts one on a thread of its own
// and sends the browser to the job's page, which follows the job's state.
// At most one job runs at a time; a finished job's outcome stays readable, so
// reloading its page shows it again instead of restoring again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "restore/restore_run.h"

namespace pvx {

// Queued: made, its thread not yet at work. Running: restoring. Done: every
// item was attempted (each has its outcome). Failed: the run itself could not
// go on (its reason in failure).
enum class RestoreJobState { Queued, Running, Done, Failed };

// What a job does: a restore, or the undo of one from its journal.
enum class JobKind { Restore, Undo };

const char* jobStateText(RestoreJobState state);  // "queued", "running", "done", "failed"

// A copy of a job's state at one moment.
struct JobSnapshot {
  uint64_t id = 0;
  JobKind kind = JobKind::Restore;
  RestoreJobState state = RestoreJobState::Queued;
  std::vector<std::string> itemNames{};  // the planned items, in order
  size_t itemNumber = 0;                 // 1-based number of the item at work; 0 before the first
  uint64_t bytesWritten = 0;
  uint64_t bytesTotal = 0;
  double elapsedSeconds = 0;
  std::optional<double> secondsLeft;  // once there is enough to estimate from
  std::vector<ItemResult> results{};  // Done: every item; Failed: those finished before
  std::string failure{};
  std::string reportFile{};   // where the report was saved
  std::string reportError{};  // why it was not
  RunJournal journal{};       // the journal the run kept
};

// One job's state, changed by its worker and read by the pages. Thread-safe.
class RestoreJob {
 public:
  using Clock = std::chrono::steady_clock;
  RestoreJob(uint64_t id, std::vector<std::string> itemNames, uint64_t bytesTotal, Clock::time_point now = Clock::now(),
             JobKind kind = JobKind::Restore);

  uint64_t id() const { return id_; }
  // The transitions; calls out of order are ignored (a finished job stays finished).
  void started(Clock::time_point now = Clock::now());
  void itemStarted(size_t index);
  void wrote(uint64_t bytes);
  void finished(std::vector<ItemResult> results, Clock::time_point now = Clock::now());
  void failed(std::string reason, std::vector<ItemResult> resultsSoFar, Clock::time_point now = Clock::now());
  void setReport(std::string file, std::string error);
  void setJournal(RunJournal journal);

  bool finishedOrFailed() const;
  JobSnapshot snapshot(Clock::time_point now = Clock::now()) const;

 private:
  mutable std::mutex mutex_;
  const uint64_t id_;
  const JobKind kind_;
  RestoreJobState state_ = RestoreJobState::Queued;
  std::vector<std::string> itemNames_;
  size_t itemNumber_ = 0;
  uint64_t bytesWritten_ = 0;
  uint64_t bytesTotal_ = 0;
  Clock::time_point created_;
  std::optional<Clock::time_point> started_, ended_;
  std::vector<ItemResult> results_;
  std::string failure_, reportFile_, reportError_;
  RunJournal journal_;
};

// The jobs of this process. Starting one while another is queued or running
// starts nothing and returns the running one, so a second click, a second tab
// or a repeated post never runs a second restore at the same time.
class RestoreJobs {
 public:
  RestoreJobs() = default;
  // Waits for the running job's thread: a restore is never cut off by this object going.
  ~RestoreJobs();
  RestoreJobs(const RestoreJobs&) = delete;
  RestoreJobs& operator=(const RestoreJobs&) = delete;

  struct Start {
    std::shared_ptr<RestoreJob> job;
    bool isNew = false;
  };
  // Makes a job for the planned items and runs work(job) on a thread of its
  // own; work reports through the job and must end it (finished or failed).
  // Should the thread not start, the job is failed with the reason.
  Start start(std::vector<std::string> itemNames, uint64_t bytesTotal, std::function<void(RestoreJob&)> work,
              JobKind kind = JobKind::Restore);

  std::shared_ptr<RestoreJob> find(uint64_t id) const;

 private:
  mutable std::mutex mutex_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::shared_ptr<RestoreJob>> jobs_;
  std::shared_ptr<RestoreJob> current_;
  std::thread worker_;
};

}  // namespace pvx
