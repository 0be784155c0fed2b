#include "web/backup_handlers.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <utility>

#include "analysis/analysis_store.h"
#include "backup/backup_report.h"
#include "backup/fingerprint_run.h"
#include "backup/sizes.h"
#include "base/json.h"
#include "base/log.h"
#include "base/thread_pool.h"
#include "base/utf8_path.h"
#include "fingerprint/container.h"
#include "fingerprint/settings.h"
#include "zip/parallel_zip_writer.h"

namespace pvx {

namespace {

// Archive bytes on their way to the browser. Nothing reaches the response
// until start(): the sealer may write its first bytes while it is set up, and
// a failure there must still be answered with a plain error.
class ResponseSink : public FingerprintSink {
 public:
  ResponseSink(ResponseWriter& w, std::atomic<uint64_t>* sent) : w_(w), sent_(sent) {}

  Status write(const void* data, size_t size) override {
    std::string_view bytes(static_cast<const char*>(data), size);
    if (!started_) {
      pending_.append(bytes);
      return ok();
    }
    // The writer sends a chunk whenever it holds enough, so memory stays flat.
    if (!w_.write(bytes)) return gone();
    sentBytes_ += size;
    if (sent_) sent_->fetch_add(size, std::memory_order_relaxed);
    return ok();
  }

  // Sends the status and headers at once, so the browser sees the download
  // (and its cookie) while the archive is still being packed.
  Status start(const std::string& fileName) override {
    started_ = true;
    w_.setHeader("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
    w_.setHeader("Content-Type", "application/octet-stream");
    w_.writeHeader(200);
    if (!w_.flush()) return gone();
    std::string pending = std::move(pending_);
    return write(pending.data(), pending.size());
  }

  // Sends the response's end: once this returns, the browser has been handed
  // every byte.
  Status finish() override {
    if (!w_.flush() || !w_.complete()) return gone();
    return ok();
  }

  bool receiverGone() const override { return browserGone_; }
  uint64_t sentBytes() const override { return sentBytes_; }

 private:
  std::unexpected<Error> gone() {
    browserGone_ = true;
    return fail("the browser closed the connection");
  }

  ResponseWriter& w_;
  std::atomic<uint64_t>* sent_;
  bool started_ = false;
  bool browserGone_ = false;
  uint64_t sentBytes_ = 0;
  std::string pending_;
};

}  // namespace

BackupSelection selectionOf(const Request& r) {
  auto [form, parseStatus] = r.parseForm();
  (void)parseStatus;  // packing goes on with whatever was parsed
  BackupSelection selection;
  selection.Apps = formValues(form, "app");
  selection.Services = formValues(form, "svc");
  selection.Tasks = formValues(form, "task");
  selection.EnvVars = formValues(form, "env");
  selection.Files = formValues(form, "file");
  selection.UserFolders = formValues(form, "known");
  // A passphrase is only taken from the posted body, never from the address.
  auto [posted, postedStatus] = r.parseBodyForm();
  (void)postedStatus;
  if (auto given = formValues(posted, "passphrase"); !given.empty()) selection.Passphrase = std::move(given.front());
  return selection;
}

namespace {

// Packs the selection and streams the fingerprint as the response, telling the
// job (when there is one) what it does and how it ends.
void streamFingerprint(const AppContext& ctx, ResponseWriter& w, BackupSelection selection, BackupJob* job) {
  // Before the analysis is published there is nothing to look keys up in:
  // only files are packed.
  std::shared_ptr<const SnapshotData> snap = ctx.analysis->snapshot();
  ResponseSink sink(w, job ? &job->sentBytes() : nullptr);
  FingerprintRun run = makeFingerprint({*ctx.machine, ctx.folders, snap.get(), ctx.sizes, *ctx.settings, ctx.reportDir},
                                       std::move(selection), sink, job);
  if (run.status) return;
  if (!run.started) {
    writePlainError(w, 500, run.status.error().message);
  } else {
    w.abort();
  }
}

constexpr char kNothingToPack[] =
    "Nothing to pack: tick at least one application, service, task, variable, file or folder";

}  // namespace

void handleDownload(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    writePlainError(w, 405, "Invalid method");
    return;
  }
  w.addHeader("Set-Cookie", "fileDownload=true; path=/");
  BackupSelection selection = selectionOf(r);
  if (selection.empty()) {
    writePlainError(w, 400, kNothingToPack);
    return;
  }
  streamFingerprint(ctx, w, std::move(selection), nullptr);
}

void handleBackupStart(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    writePlainError(w, 405, "Invalid method");
    return;
  }
  BackupSelection selection = selectionOf(r);
  if (selection.empty()) {
    writePlainError(w, 400, kNothingToPack);
    return;
  }
  std::shared_ptr<BackupJob> job = ctx.backupJobs->create(std::move(selection));
  OrderedJson reply;
  reply["job"] = job->id();
  writeJsonReply(w, toJsonLine(reply));
}

namespace {

// The job the request names with "?job=", or a 404 answer and nullptr.
std::shared_ptr<BackupJob> namedJob(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  auto id = r.queryValue("job");
  std::shared_ptr<BackupJob> job = id ? ctx.backupJobs->find(*id) : nullptr;
  if (!job) writePlainError(w, 404, "No such fingerprint job; make the fingerprint again from the selection page");
  return job;
}

}  // namespace

void handleBackupState(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  std::shared_ptr<BackupJob> job = namedJob(ctx, w, r);
  if (!job) return;
  writeJsonReply(w, toJsonLine(jobReportJson(job->report())));
}

void handleBackupFingerprint(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  std::shared_ptr<BackupJob> job = namedJob(ctx, w, r);
  if (!job) return;
  auto selection = job->start();
  if (!selection) {
    writePlainError(w, 409, "This fingerprint has been handed out already; make a new one from the selection page");
    return;
  }
  streamFingerprint(ctx, w, std::move(*selection), job.get());
}

OrderedJson jobReportJson(const JobReport& report) {
  OrderedJson j;
  j["state"] = jobStateName(report.State);
  j["item"] = report.Item;
  j["bytesRead"] = report.BytesRead;
  j["estimatedBytes"] = report.EstimatedBytes ? OrderedJson(*report.EstimatedBytes) : OrderedJson(nullptr);
  j["elapsedSeconds"] = report.ElapsedSeconds;
  j["secondsLeft"] = report.SecondsLeft ? OrderedJson(*report.SecondsLeft) : OrderedJson(nullptr);
  j["sentBytes"] = report.SentBytes;
  j["registryPercent"] = report.RegistryPercent ? OrderedJson(*report.RegistryPercent) : OrderedJson(nullptr);
  j["fileName"] = report.FileName;
  j["error"] = report.Error;
  j["reportPath"] = report.ReportPath;
  OrderedJson items = OrderedJson::array();
  for (const auto& item : report.Items) {
    OrderedJson i;
    i["kind"] = item.Kind;
    i["name"] = item.Name;
    i["outcome"] = item.Outcome;
    i["reason"] = item.Reason;
    i["bytesRead"] = item.BytesRead;
    i["seconds"] = item.Seconds;
    items.push_back(std::move(i));
  }
  j["items"] = std::move(items);
  return j;
}

}  // namespace pvx
