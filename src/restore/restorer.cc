/*
 * Wraps runRestore with what a user sees of a restore: log lines, a journal location and a saved
 * report. Captured log lines and item results flow into the report text once the run has ended.
 * The order matters: the capture opens before the first line is logged and is read before it
 * closes, and the lines about saving the report come after it, so they are not in the report.
 */
#include "restore/restorer.h"

#include <chrono>
#include <ctime>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "restore/extraction.h"
#include "restore/journal.h"
#include "restore/restore_report.h"

namespace pvx {

RestoreOutcome restoreFromPlan(const RestoreContext& rc, const ZipReader& zip, const RestorePlan& plan,
                               const std::filesystem::path& reportDir, const RunHooks& hooks) {
  const std::time_t startedAt = std::time(nullptr);
  // The wall clock dates the report; the steady clock measures the duration, which a clock change
  // during the run would otherwise distort.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> logLines;
  RestoreOutcome outcome;
  {
    // The run logs on this thread only: its lines are the report's.
    ThreadLogCapture capture;
    logLine("Restoring " + std::to_string(plan.items.size()) + " items (" + formatSize(plan.totalBytes) +
            "); files that exist already: " + existingFilesText(rc.existingFiles));
    // Only itemStarted is replaced, and it still calls the caller's hook first; the other hooks
    // pass through as given. The index must be one into plan.items.
    RunHooks logged = hooks;
    logged.itemStarted = [&](size_t i) {
      if (hooks.itemStarted) hooks.itemStarted(i);
      logLine("Restoring " + plan.items[i].name);
    };
    // rc is const, so the root is set on a copy. A root the caller has already chosen is kept.
    RestoreContext journaled = rc;
    if (!journaled.journalRoot && rc.machine.environment) {
      if (auto root = journalRoot(*rc.machine.environment))
        journaled.journalRoot = *root;
      else
        logLine("This restore keeps no journal and cannot be undone: " + root.error().message);
    }
    outcome.results = runRestore(journaled, zip, plan, logged, &outcome.journal);
    size_t failed = 0;
    // Skipped and Kept count here as well as Failed: ten results with one of each are logged as "7
    // of 10 items restored".
    for (const auto& result : outcome.results)
      if (result.outcome != ItemOutcome::Restored) ++failed;
    logLine("Restore finished: " + std::to_string(outcome.results.size() - failed) + " of " +
            std::to_string(outcome.results.size()) + " items restored");
    logLines = capture.lines();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The machine's files interface is dereferenced without a check, so it must be set.
  auto saved = saveRestoreReport(*rc.machine.files, reportDir, startedAt,
                                 restoreReportText(startedAt, seconds, outcome.results, logLines));
  if (saved) {
    logLine("Saved the restore report as " + utf8FromPath(*saved));
    outcome.reportFile = utf8FromPath(*saved);
  } else {
    logLine("Could not save the restore report: " + saved.error().message);
    outcome.reportError = saved.error().message;
  }
  return outcome;
}

}  // namespace pvx
