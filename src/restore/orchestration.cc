/*
 * Turns the form posted from the restore list into a job that runs apart from the request, then
 * answers the browser's later questions about it. performRestore checks the request, takes the
 * loaded manifest and archive from the shared state, plans the restore, hands the work to the job
 * list and redirects to the job's page. runJob carries the plan out and puts report and results on
 * the job. The page and the status reply find the job by the number in the query and work from a
 * snapshot, so a fingerprint must be loaded before a restore can start, but not for these two.
 */
#include <cstdio>
#include <ctime>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "restore/extraction.h"
#include "restore/restore_handlers.h"
#include "restore/restore_report.h"
#include "restore/restore_run.h"
#include "web/restore_pages.h"
#include "zip/zip_reader.h"

namespace pvx {

namespace {

// One decimal place, so 12.34 becomes "12.3 s"; snprintf cuts a longer text at the buffer's end.
std::string secondsText(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

// The job named by the request's "job" value, or nothing.
std::shared_ptr<RestoreJob> requestedJob(RestoreJobs& jobs, const Request& r) {
  auto value = r.queryValue("job");
  // std::stoull throws on a number too large for it and accepts signs and leading spaces. Digits
  // only, and at most 18 of them, rule out both: the largest value, 999999999999999999, still fits
  // in 64 bits.
  if (!value || value->empty() || value->size() > 18 || value->find_first_not_of("0123456789") != std::string::npos)
    return nullptr;
  return jobs.find(std::stoull(*value));
}

const char* const kUnknownJob =
    "This restore is not known: the program was started again since. Open the restore list to start a new one.";

// The restore itself, on the job's thread: every item in turn, the report
// saved beside the fingerprint, then the outcome published.
void runJob(RestoreJob& job, const RestoreContext& rc, const ZipReader& zip, const RestorePlan& plan,
            const std::filesystem::path& reportDir) {
  // The wall clock dates the report; the steady clock measures the duration, since it does not
  // jump when the system time is set.
  const std::time_t startedAt = std::time(nullptr);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> logLines;
  std::vector<ItemResult> results;
  {
    // The run logs on this thread only: its lines are the report's.
    ThreadLogCapture capture;
    logLine("Restoring " + std::to_string(plan.items.size()) + " items (" + formatSize(plan.totalBytes) +
            "); files that exist already: " + existingFilesText(rc.existingFiles));
    RunHooks hooks;
    hooks.itemStarted = [&](size_t i) {
      job.itemStarted(i);
      logLine("Restoring " + plan.items[i].name);
    };
    hooks.wrote = [&](uint64_t bytes) { job.wrote(bytes); };
    results = runRestore(rc, zip, plan, hooks);
    // Any outcome but Restored counts against the total: five results with two others among them
    // are logged as "3 of 5 items restored".
    size_t failed = 0;
    for (const auto& result : results)
      if (result.outcome != ItemOutcome::Restored) ++failed;
    logLine("Restore finished: " + std::to_string(results.size() - failed) + " of " + std::to_string(results.size()) +
            " items restored");
    // Taken before the capture ends with this block. What is logged below about saving the report
    // is therefore not in the report.
    logLines = capture.lines();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A report that cannot be saved does not undo or fail the restore; the reason is logged and kept
  // on the job for the page to show.
  auto saved = saveRestoreReport(*rc.machine.files, reportDir, startedAt,
                                 restoreReportText(startedAt, seconds, results, logLines));
  if (saved) {
    logLine("Saved the restore report as " + utf8FromPath(*saved));
    job.setReport(utf8FromPath(*saved), "");
  } else {
    logLine("Could not save the restore report: " + saved.error().message);
    job.setReport("", saved.error().message);
  }
  // Comes last: the results are moved away here, after the report text was built from them, and a
  // page that sees the job finished must find the report's path or error already set.
  job.finished(std::move(results));
}

// A problem of a file item names the item's own path first; the page shows
// that name already.
std::string shownProblem(const ItemResult& item, const std::string& problem) {
  // For an item "C:\a.txt", the problem "C:\a.txt: access denied" is shown as "access denied"; a
  // problem that starts otherwise is kept whole.
  const std::string own = item.name + ": ";
  return problem.starts_with(own) ? problem.substr(own.size()) : problem;
}

// Builds what the job's page shows from one snapshot. While the job is queued or running only the
// id and the Running flag are filled in; results, errors and title follow once it has ended.
RestoreResult resultOf(const JobSnapshot& s) {
  RestoreResult result;
  result.JobId = std::to_string(s.id);
  result.Running = s.state == RestoreJobState::Queued || s.state == RestoreJobState::Running;
  if (result.Running) return result;
  for (const auto& item : s.results) {
    std::vector<std::string> problems;
    for (const auto& problem : item.problems) {
      problems.push_back(shownProblem(item, problem));
      // The flat error list stands apart from the item rows, so each line there gets the kind and
      // name back in front.
      result.Errors.push_back(item.kind + " " + item.name + ": " + problems.back());
    }
    // The problems are moved into the row, so the error lines above must have been made from them
    // first.
    result.Items.push_back({item.kind, item.name, outcomeText(item.outcome), formatSize(item.bytes),
                            secondsText(item.seconds), std::move(problems), item.notes});
  }
  if (s.state == RestoreJobState::Failed) result.Errors.push_back("The restore stopped: " + s.failure);
  // No results mean an empty selection only for a job that ran to its end; a job that failed may
  // have none either.
  result.NothingSelected = s.state == RestoreJobState::Done && s.results.empty();
  // The title depends on the errors, so it is chosen after both the items' problems and the job's
  // own failure have been added.
  result.Title = result.Errors.empty() ? "Restore completed successfully!" : "Restore completed with errors:";
  result.ReportFile = s.reportFile;
  result.ReportError = s.reportError;
  return result;
}

}  // namespace

// Each refusal returns before a job exists, so a rejected request changes nothing on the machine.
// Once all checks pass, the reply is a redirect, whether the job is new or was already running.
void performRestore(RestoreState& state, RestoreJobs& jobs, const RestoreContext& rc,
                    const std::filesystem::path& reportDir, ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    writePlainError(w, 405, "Invalid method");
    return;
  }
  // Refused as a whole: without administrator rights every item would fail on
  // its own, and whatever a user may write would be restored half.
  if (!runsElevated(rc.machine)) {
    writePlainError(w, 403, kRestoreNeedsAdministrator);
    return;
  }
  auto [form, parsed] = r.parseForm();
  if (!parsed) {
    writePlainError(w, 400, "Failed to parse form");
    return;
  }
  auto existing = existingFilesChoice(formValues(form, "existing"));
  if (!existing) {
    writePlainError(w, 400, "Unknown choice for files that exist already: give overwrite, newer or skip");
    return;
  }
  // The choice for existing files belongs to this request alone, so it is set on a copy, which the
  // job then carries with it.
  RestoreContext runContext = rc;
  runContext.existingFiles = *existing;
  std::shared_ptr<const BackupManifest> manifest;
  std::shared_ptr<PositionedFile> archive;
  {
    // Both pointers are taken under one lock so that manifest and archive come from the same
    // fingerprint. They share ownership, so the lock need not be held while planning.
    std::lock_guard lock(state.mutex);
    manifest = state.Manifest;
    archive = state.Archive;
  }
  if (!manifest || !archive) {
    writePlainError(w, 500, "No backup data loaded");
    return;
  }
  // A reader of its own over the archive this restore holds on to: a listing
  // that loads another fingerprint meanwhile does not reach it.
  auto opened = ZipReader::open(archive);
  if (!opened) {
    writePlainError(w, 500, "Cannot open backup zip from memory: " + opened.error().message);
    return;
  }
  // The job may still be running after this function has returned, so it shares ownership of the
  // reader and the plan instead of referring to locals.
  auto zip = std::make_shared<const ZipReader>(std::move(*opened));
  auto plan = std::make_shared<const RestorePlan>(planRestore(*manifest, *zip, form));
  std::vector<std::string> names;
  for (const auto& item : plan->items) names.push_back(item.name);
  // When a restore is running already, the job returned is that one, and the plan made here is not
  // carried out.
  auto started =
      jobs.start(std::move(names), plan->totalBytes, [runContext, zip, plan, reportDir](RestoreJob& job) {
        runJob(job, runContext, *zip, *plan, reportDir);
      });
  if (!started.isNew) logLine("A restore is already running; showing it instead of starting another");
  // The browser asks for the job's page with GET: reloading it or going back
  // and forth never posts the restore again.
  writeRedirect(w, "/restore-job?job=" + std::to_string(started.job->id()), 303);
}

void restoreJobPage(RestoreJobs& jobs, const PageSet& pages, ResponseWriter& w, const Request& r) {
  auto job = requestedJob(jobs, r);
  if (!job) {
    writePlainError(w, 404, kUnknownJob);
    return;
  }
  auto page = renderRestoreComplete(pages, resultOf(job->snapshot()));
  if (!page) {
    logLine("Template execution error: " + page.error().message);
    writePlainError(w, 500, "Template execution error");
    return;
  }
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  // The same address shows a running job now and its results later, so a stored copy would be out
  // of date.
  w.setHeader("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write(*page);
}

void restoreJobStatus(RestoreJobs& jobs, ResponseWriter& w, const Request& r) {
  auto job = requestedJob(jobs, r);
  if (!job) {
    writePlainError(w, 404, kUnknownJob);
    return;
  }
  JobSnapshot s = job->snapshot();
  OrderedJson json;
  json["state"] = jobStateText(s.state);
  // Item numbers count from 1 and 0 means that there is no current item: number 3 reads
  // itemNames[2], and 0 gives an empty name.
  json["currentItem"] = s.itemNumber > 0 ? s.itemNames[s.itemNumber - 1] : "";
  json["itemNumber"] = s.itemNumber;
  json["itemCount"] = s.itemNames.size();
  json["bytesWritten"] = s.bytesWritten;
  json["bytesTotal"] = s.bytesTotal;
  json["elapsedSeconds"] = s.elapsedSeconds;
  // Without an estimate the key is still present, with null as its value, so a reader can tell
  // "unknown" from 0 seconds.
  json["secondsLeft"] = s.secondsLeft ? OrderedJson(*s.secondsLeft) : OrderedJson(nullptr);
  w.setHeader("Cache-Control", "no-store");
  writeJsonReply(w, toJsonLine(json));
}

// Binds the restore to the program-wide state and job list. The report goes to the work directory,
// where the fingerprint is looked for too.
void handlePerformRestore(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  RestoreContext rc{*ctx.machine};
  performRestore(globalRestoreState, globalRestoreJobs(), rc, ctx.workDir, w, r);
}

void handleRestoreJob(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  restoreJobPage(globalRestoreJobs(), *ctx.pages, w, r);
}

// Needs nothing from the context: the job list alone answers, without page templates or the
// machine.
void handleRestoreStatus(const AppContext&, ResponseWriter& w, const Request& r) {
  restoreJobStatus(globalRestoreJobs(), w, r);
}

}  // namespace pvx
