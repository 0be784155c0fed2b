/*
 * Makes one fingerprint and accounts for how it went. Bytes flow from packSelection through the
 * parallel writer and the zip to the sink, passing the sealer on the way when encrypting. A single
 * status follows them: a failed stage skips the closing stages after it, and the report and the
 * job's end state are drawn from that status.
 */
#include "backup/fingerprint_run.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "backup/builder.h"
#include "backup/sizes.h"
#include "base/log.h"
#include "base/thread_pool.h"
#include "base/utf8_path.h"
#include "fingerprint/container.h"
#include "zip/parallel_zip_writer.h"

namespace pvx {

FingerprintRun makeFingerprint(const FingerprintSetup& setup, BackupSelection selection, FingerprintSink& sink,
                               BackupJob* job) {
  // Lives for the whole run, because its lines go into the saved report.
  ThreadLogCapture capture;
  const auto startedAt = std::chrono::steady_clock::now();
  FingerprintRun run;
  BackupReport& report = run.report;
  report.Started = logPrefix(static_cast<long long>(std::time(nullptr)));
  report.Started.pop_back();  // the blank before a log line's text
  // Counted for the report whether or not a job watches.
  std::atomic<uint64_t> ownRead{0};
  std::atomic<uint64_t>& readCounter = job ? job->bytesRead() : ownRead;
  // For failures before the sink is started: run.started stays false and no report file is saved.
  // It moves run out, so its result must be returned at once.
  auto failedEarly = [&](const std::string& message) {
    if (job) job->fail(message);
    run.status = fail(message);
    return std::move(run);
  };

  // Copied before the passphrase is moved out of selection below.
  BackupSelection estimated = selection;
  estimated.Passphrase.clear();
  ContainerSecret secret{setup.settings.encryptionKey, std::move(selection.Passphrase)};
  // A passphrase seals even when setup.plain is true; plain only overrides the setting.
  const bool encrypt = !secret.passphrase.empty() || (setup.settings.useFingerprintEncryption && !setup.plain);
  report.FileName = encrypt ? "fingerprint.dat" : "fingerprint.zip";
  if (job) job->setFileName(report.FileName);
  std::unique_ptr<ChunkSealer> sealer;
  if (encrypt) {
    auto created = ChunkSealer::create(secret, sink, ScryptCost{setup.settings.passphraseScryptLog2N, 1});
    // Comes before the check on created, so a failed setup wipes the passphrase too.
    wipe(secret.passphrase.data(), secret.passphrase.size());
    if (!created) return failedEarly("Encryption error: " + created.error().message);
    sealer = std::move(*created);
  }
  // Declared after the sealer and before zw, so destruction runs in reverse and no writer outlives
  // what it writes to.
  ZipWriter zip(encrypt ? static_cast<OutputSink&>(*sealer) : sink);
  auto zw = ParallelZipWriter::create(zip, ThreadPool::hardwareThreads());
  if (!zw) return failedEarly("Could not start packing: " + zw.error().message);

  run.started = true;
  // Measured once the destination has taken the fingerprint in hand (it costs
  // a walk of the folders' sizes, far less than packing them), unless the
  // destination needs it first.
  std::optional<uint64_t> estimate;
  if (sink.needsEstimate()) {
    estimate = estimateSelection(setup.machine, setup.folders, setup.snapshot, setup.sizes, estimated);
    sink.setEstimate(*estimate);
  }
  Status status = sink.start(report.FileName);
  if (job && status)
    job->setEstimate(
        estimate ? *estimate : estimateSelection(setup.machine, setup.folders, setup.snapshot, setup.sizes, estimated));

  // A failed start does not return early: its status goes in here, and the report and the job are
  // still served below.
  PackedSelection packed = packSelection({setup.machine, setup.folders, setup.snapshot}, selection, **zw, readCounter,
                                         job, std::move(status));
  report.Items = std::move(packed.Items);
  status = std::move(packed.status);
  // The order matters: the zip's closing bytes must pass through the sealer before it finishes,
  // and the sealer's last bytes must reach the sink before that finishes.
  if (status) status = zip.close();
  if (status && sealer) status = sealer->finish();
  if (status) status = sink.finish();

  report.BytesRead = readCounter.load();
  report.SentBytes = sink.sentBytes();
  report.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
  // Asked only after a failure, so a receiver that leaves once everything succeeded still counts
  // as complete.
  const bool gone = !status && sink.receiverGone();
  if (status) {
    report.Outcome = "complete";
  } else {
    // Logged before capture.lines() is read, so that the saved report can include it.
    logLine("The fingerprint download ended early: " + status.error().message);
    report.Outcome = gone ? "abandoned" : "failed";
    report.Reason = gone ? "The browser stopped taking the download: " + status.error().message
                         : "Packing failed: " + status.error().message;
  }
  if (!setup.reportDir.empty()) {
    report.LogLines = capture.lines();
    auto saved =
        saveBackupReport(*setup.machine.files, setup.reportDir, reportStamp(report.Started), backupReportText(report));
    if (saved) {
      run.reportPath = utf8FromPath(*saved);
      logLine("The backup report is in " + run.reportPath);
    } else {
      // A report that cannot be saved leaves reportPath empty and does not change the run's
      // status.
      logLine("Could not save the backup report: " + saved.error().message);
    }
  }
  run.status = std::move(status);
  if (!job) return run;
  // The job gets the items and the path before it is told its end state.
  job->setReport(report.Items, run.reportPath);
  if (run.status) {
    job->finish();
  } else if (gone) {
    job->abandon(report.Reason);
  } else {
    job->fail(report.Reason);
  }
  return run;
}

}  // namespace pvx
