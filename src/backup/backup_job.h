#pragma once
// A fingerprint being made for the page: the selection posted, then the
// download the page asks for, then its end. The page polls the job's state so
// that it can say the fingerprint is complete only once the last byte has gone
// out, and say so when packing failed or the browser went away.
//
//   queued --start--> running --finish--> done
//                        |------fail----> failed
//                        '-----abandon--> gone
//
// A job is started once; its download cannot be asked for a second time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_report.h"
#include "inventory/multi_search.h"

namespace pvx {

// What the user ticked, as posted by the selection form.
struct BackupSelection {
  std::vector<std::string> Apps, Services, Tasks, EnvVars, Files;
  // The user's own folders by their names ("Documents"), form field "known".
  std::vector<std::string> UserFolders;
  std::string Passphrase;  // empty: the configured key

  bool empty() const {
    return Apps.empty() && Services.empty() && Tasks.empty() && EnvVars.empty() && Files.empty() && UserFolders.empty();
  }
};

enum class JobState { Queued, Running, Done, Failed, Gone };

// The state's name in the job's JSON answer: "queued", "running", "done",
// "failed" or "gone".
const char* jobStateName(JobState state);

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// How a job stands at one moment, as the page is told.
struct JobReport {
  JobState State = JobState::Queued;
  std::string Item;                        // the item being packed, as the page named it
  uint64_t BytesRead = 0;                  // content read from this machine so far
  std::optional<uint64_t> EstimatedBytes;  // content expected in all, when known
  double ElapsedSeconds = 0;               // since packing started
  std::optional<double> SecondsLeft;       // from the rate so far, when there is one
  uint64_t SentBytes = 0;                  // fingerprint bytes handed to the connection
  std::optional<int> RegistryPercent;      // while the registry is read for the items: the share of keys read
  std::string FileName;                    // "fingerprint.dat" or "fingerprint.zip", once running
  std::string Error;                       // why it failed or was abandoned
  std::vector<ReportItem> Items;           // once it has ended: every item and what became of it
  std::string ReportPath;                  // the report file, once saved
};

class BackupJob {
 public:
  BackupJob(std::string id, BackupSelection selection, Clock clock);

  const std::string& id() const { return id_; }

  // Queued to running: hands out the selection (the passphrase leaves the job
  // with it). Fails, changing nothing, when the job is not queued.
  std::optional<BackupSelection> start();
  // The name the browser saves the fingerprint under.
  void setFileName(std::string name);
  // The item now being packed.
  void setItem(std::string item);
  void setEstimate(uint64_t bytes);
  // An item has been packed (or not): what became of it, as the report tells it.
  void itemDone(ReportItem item);
  // The items done so far, from the index-th on, in the order they were done.
  std::vector<ReportItem> itemsDone(size_t from = 0) const;
  // The registry walk of the packing, or nullptr once it is over; the walk
  // stays alive until it is replaced here.
  void setRegistryWalk(const WalkProgress* walk);
  // Counters the packing thread adds to while it works; read by every report.
  std::atomic<uint64_t>& bytesRead() { return bytesRead_; }
  std::atomic<uint64_t>& sentBytes() { return sentBytes_; }
  // The items' account and the report file, before the job ends.
  void setReport(std::vector<ReportItem> items, std::string path);
  // Running to done, once the last byte has been handed to the connection.
  void finish();
  // Running to failed: packing or sealing went wrong.
  void fail(std::string reason);
  // Running to gone: the browser stopped taking the download.
  void abandon(std::string reason);

  JobReport report() const;

 private:
  void end(JobState state, std::string reason);

  const std::string id_;
  const Clock clock_;
  mutable std::mutex mutex_;
  JobState state_ = JobState::Queued;
  BackupSelection selection_;
  std::string item_, fileName_, error_, reportPath_;
  std::vector<ReportItem> items_, done_;
  std::optional<uint64_t> estimate_;
  const WalkProgress* walk_ = nullptr;
  std::chrono::steady_clock::time_point started_{}, ended_{};
  std::atomic<uint64_t> bytesRead_{0}, sentBytes_{0};
};

// The jobs of this run, by id. Only the most recent ones are kept: a page
// asks about its own job within seconds of posting it.
class BackupJobs {
 public:
  explicit BackupJobs(Clock clock = std::chrono::steady_clock::now, size_t keep = 32);

  // A new queued job holding the selection; its id is unguessable by another page.
  std::shared_ptr<BackupJob> create(BackupSelection selection);
  // The job of that id, or nullptr when there is none (or no longer).
  std::shared_ptr<BackupJob> find(const std::string& id) const;

 private:
  const Clock clock_;
  const size_t keep_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<BackupJob>> jobs_;
  std::vector<std::string> order_;        // oldest first
  std::atomic<uint64_t> fallbackIds_{0};  // ids made while the random source failed
};

}  // namespace pvx
