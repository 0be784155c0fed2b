#include "web/backup_handlers.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <utility>

#include "analysis/analysis_store.h"
#include "backup/backup_report.h"
#include "backup/builder.h"
#include "backup/sizes.h"
#include "base/json.h"
#include "base/log.h"
#include "base/thread_pool.h"
#include "base/utf8_path.h"
#include "fingerprint/container.h"
#include "web/settings.h"
#include "zip/parallel_zip_writer.h"

namespace pvx {

namespace {

// Archive bytes on their way to the browser. Nothing reaches the response
// until start(): the sealer may write its first bytes while it is set up, and
// a failure there must still be answered with a plain error.
class ResponseSink : public OutputSink {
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
    if (sent_) sent_->fetch_add(size, std::memory_order_relaxed);
    return ok();
  }

  // Sends the status and headers at once, so the browser sees the download
  // (and its cookie) while the archive is still being packed.
  Status start() {
    started_ = true;
    w_.writeHeader(200);
    if (!w_.flush()) return gone();
    std::string pending = std::move(pending_);
    return write(pending.data(), pending.size());
  }

  // Sends the response's end: once this returns, the browser has been handed
  // every byte.
  Status finish() {
    if (!w_.flush() || !w_.complete()) return gone();
    return ok();
  }

  bool browserGone() const { return browserGone_; }

 private:
  std::unexpected<Error> gone() {
    browserGone_ = true;
    return fail("the browser closed the connection");
  }

  ResponseWriter& w_;
  std::atomic<uint64_t>* sent_;
  bool started_ = false;
  bool browserGone_ = false;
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
  // A passphrase is only taken from the posted body, never from the address.
  auto [posted, postedStatus] = r.parseBodyForm();
  (void)postedStatus;
  if (auto given = formValues(posted, "passphrase"); !given.empty()) selection.Passphrase = std::move(given.front());
  return selection;
}

namespace {

const char* fileNameOf(bool encrypt) { return encrypt ? "fingerprint.dat" : "fingerprint.zip"; }

// Packs the selection and streams the fingerprint as the response, telling the
// job (when there is one) what it does and how it ends.
void streamFingerprint(const AppContext& ctx, ResponseWriter& w, BackupSelection selection, BackupJob* job) {
  ThreadLogCapture capture;
  const auto startedAt = std::chrono::steady_clock::now();
  BackupReport report;
  report.Started = logPrefix(static_cast<long long>(std::time(nullptr)));
  report.Started.pop_back();  // the blank before a log line's text
  // Counted for the report whether or not a job watches.
  std::atomic<uint64_t> ownRead{0}, ownSent{0};
  std::atomic<uint64_t>& readCounter = job ? job->bytesRead() : ownRead;
  std::atomic<uint64_t>& sentCounter = job ? job->sentBytes() : ownSent;
  auto failed = [&](int status, const std::string& message) {
    if (job) job->fail(message);
    writePlainError(w, status, message);
  };

  // Before the analysis is published there is nothing to look keys up in:
  // only files are packed.
  std::shared_ptr<const SnapshotData> snap = ctx.analysis->snapshot();

  BackupSelection estimated = selection;
  estimated.Passphrase.clear();
  ContainerSecret secret{ctx.settings->encryptionKey, std::move(selection.Passphrase)};
  // A passphrase asks for a sealed fingerprint whatever the setting says.
  const bool encrypt = ctx.settings->useFingerprintEncryption || !secret.passphrase.empty();
  report.FileName = fileNameOf(encrypt);
  if (job) job->setFileName(report.FileName);
  ResponseSink sink(w, &sentCounter);
  std::unique_ptr<ChunkSealer> sealer;
  if (encrypt) {
    auto created = ChunkSealer::create(secret, sink, ScryptCost{ctx.settings->passphraseScryptLog2N, 1});
    wipe(secret.passphrase.data(), secret.passphrase.size());
    if (!created) {
      failed(500, "Encryption error: " + created.error().message);
      return;
    }
    sealer = std::move(*created);
  }
  ZipWriter zip(encrypt ? static_cast<OutputSink&>(*sealer) : sink);
  auto zw = ParallelZipWriter::create(zip, ThreadPool::hardwareThreads());
  if (!zw) {
    failed(500, "Could not start packing: " + zw.error().message);
    return;
  }

  w.setHeader("Content-Disposition", std::string("attachment; filename=\"") + fileNameOf(encrypt) + "\"");
  w.setHeader("Content-Type", "application/octet-stream");
  Status status = sink.start();
  // Measured once the browser has the download in hand: it costs a walk of
  // the folders' sizes, far less than packing them.
  if (job && status) job->setEstimate(estimateSelection(*ctx.machine, ctx.folders, snap.get(), ctx.sizes, estimated));

  PackedSelection packed =
      packSelection({*ctx.machine, ctx.folders, snap.get()}, selection, **zw, readCounter, job, std::move(status));
  report.Items = std::move(packed.Items);
  status = std::move(packed.status);
  if (status) status = zip.close();
  if (status && sealer) status = sealer->finish();
  if (status) status = sink.finish();

  report.BytesRead = readCounter.load();
  report.SentBytes = sentCounter.load();
  report.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
  if (status) {
    report.Outcome = "complete";
  } else {
    logLine("The fingerprint download ended early: " + status.error().message);
    w.abort();
    report.Outcome = sink.browserGone() ? "abandoned" : "failed";
    report.Reason = sink.browserGone() ? "The browser stopped taking the download: " + status.error().message
                                       : "Packing failed: " + status.error().message;
  }
  std::string reportPath;
  if (!ctx.reportDir.empty()) {
    report.LogLines = capture.lines();
    auto saved =
        saveBackupReport(*ctx.machine->files, ctx.reportDir, reportStamp(report.Started), backupReportText(report));
    if (saved) {
      reportPath = utf8FromPath(*saved);
      logLine("The backup report is in " + reportPath);
    } else {
      logLine("Could not save the backup report: " + saved.error().message);
    }
  }
  if (!job) return;
  job->setReport(std::move(report.Items), reportPath);
  if (status) {
    job->finish();
  } else if (sink.browserGone()) {
    job->abandon(report.Reason);
  } else {
    job->fail(report.Reason);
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
