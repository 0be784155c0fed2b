#include "web/restore_handlers.h"

#include <chrono>
#include <cstdio>

#include "analysis/inventories.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "fingerprint/chunked_container.h"
#include "fingerprint/container.h"
#include "fingerprint/settings.h"
#include "platform/file_io.h"
#include "restore/extraction.h"
#include "restore/fingerprint_open.h"
#include "restore/listing_facts.h"
#include "restore/restorer.h"
#include "web/restore_pages.h"
#include "web/restores_handlers.h"
#include "zip/zip_reader.h"

namespace pvx {
namespace fs = std::filesystem;

namespace {

// What the listing page says when the fingerprint cannot be listed.
const char* const kCannotRead = "The fingerprint could not be read";
const char* const kDamagedOrForeign = "The fingerprint is incomplete or was made with another key; copy it again";
const char* const kNeedsPassphrase = "This fingerprint is protected by a passphrase; enter it to open the fingerprint";
const char* const kWrongPassphrase = "The passphrase does not open this fingerprint; enter it again";

// The fingerprint the listing reads: "fingerprint.dat" when it exists, else "fingerprint.zip".
fs::path fingerprintPath(const AppContext& ctx) {
  fs::path encrypted = ctx.workDir / "fingerprint.dat";
  return ctx.machine->files->status(encrypted) ? encrypted : ctx.workDir / "fingerprint.zip";
}

std::optional<FingerprintStamp> stampOf(const AppContext& ctx, const fs::path& path) {
  auto status = ctx.machine->files->status(path);
  if (!status) return std::nullopt;
  // Times are kept in whole seconds: a file replaced by one of the same size
  // within the same second would look unchanged. A file written in the last
  // few seconds gets no stamp, so it is read again.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (std::chrono::duration_cast<std::chrono::seconds>(now).count() - status->modTime < 3) return std::nullopt;
  return FingerprintStamp{path, status->size, status->modTime};
}

// The plain archive of the fingerprint in a scratch file, or the page telling
// why not. Nothing is left on disk after a failure.
std::expected<OpenedFingerprint, RestoreListingError> openForListing(const AppContext& ctx, const fs::path& path,
                                                                     const std::string& passphrase) {
  auto opened = openFingerprint(path, *ctx.settings, passphrase);
  if (opened) return std::move(*opened);
  const OpenError& e = opened.error();
  switch (e.kind) {
    case OpenFailure::Unreadable:
      return std::unexpected(RestoreListingError{kCannotRead, e.detail});
    case OpenFailure::NeedsPassphrase:
    case OpenFailure::WrongPassphrase: {
      RestoreListingError error{e.kind == OpenFailure::NeedsPassphrase ? kNeedsPassphrase : kWrongPassphrase, e.detail};
      error.AskPassphrase = true;
      return std::unexpected(error);
    }
    case OpenFailure::DamagedOrForeign:
      break;
  }
  return std::unexpected(RestoreListingError{kDamagedOrForeign, e.detail});
}

void writeErrorPage(const PageSet& pages, ResponseWriter& w, const RestoreListingError& error) {
  auto page = renderRestoreError(pages, error);
  if (!page) {
    writePlainError(w, 500, error.Detail);
    return;
  }
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(500);
  w.write(*page);
}

}  // namespace

void restoreIndex(RestoreState& state, const AppContext& ctx, ResponseWriter& w, const std::string& passphrase) {
  const fs::path path = fingerprintPath(ctx);
  const auto stamp = stampOf(ctx, path);
  // No file beside the program: a fingerprint received from the old machine
  // is the one to list, and without one the page offers to receive it.
  const bool noFile = !ctx.machine->files->status(path);
  bool loaded = false;
  {
    std::lock_guard lock(state.mutex);
    loaded = (stamp && state.Manifest && state.LoadedFrom == stamp) || (noFile && state.Manifest && state.Received);
  }
  // Opening a fingerprint decrypts and checks all of it: once per file, not per visit.
  if (!loaded) {
    auto opened = openForListing(ctx, path, passphrase);
    if (!opened) {
      RestoreListingError error = opened.error();
      error.Restores = restoresNotice(ctx, std::nullopt);
      error.OfferReceive = noFile && ctx.receiving != nullptr;
      writeErrorPage(*ctx.pages, w, error);
      return;
    }
    if (auto s = loadBackupArchive(state, std::move(opened->archive), opened->protection, stamp); !s) {
      RestoreListingError error{kDamagedOrForeign, "Could not load backup: " + s.error().message};
      error.Restores = restoresNotice(ctx, std::nullopt);
      writeErrorPage(*ctx.pages, w, error);
      return;
    }
  }
  std::shared_ptr<const BackupManifest> manifest;
  std::shared_ptr<PositionedFile> archive;
  RestoreListing listing;
  {
    std::lock_guard lock(state.mutex);
    manifest = state.Manifest;
    archive = state.Archive;
    listing.Unprotected = state.Protection == FingerprintProtection::BuiltInKey;
    listing.Received = state.Received;
  }
  // The facts are read afresh on each visit: the machine may have changed since.
  if (auto zip = ZipReader::open(archive)) listing.Facts = describeItems(*ctx.machine, *manifest, *zip);
  listing.MadeOn = manifest->MachineName;
  listing.MadeAt = createdText(manifest->Created);
  listing.MadeHere = !listing.MadeOn.empty() && equalFold(listing.MadeOn, computerName(*ctx.machine));
  listing.AppNames = mapsKeysSorted(manifest->Apps);
  listing.SvcNames = mapsKeysSorted(manifest->Services);
  listing.TaskNames = mapsKeysSorted(manifest->Tasks);
  listing.EnvVarKeys = mapsKeysSorted(manifest->EnvVars);
  listing.FilePaths = mapsKeysSorted(manifest->Files);
  listing.UserFolders = mapsKeysSorted(manifest->UserFolders);
  listing.Restores = restoresNotice(ctx, std::make_pair(manifest->MachineName, manifest->Created));
  auto page = renderRestoreListing(*ctx.pages, listing);
  if (!page) {
    writePlainError(w, 500, "template error: " + page.error().message);
    return;
  }
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(*page);
}

void handleRestoreIndex(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  auto [posted, status] = r.parseBodyForm();
  (void)status;  // a form that does not parse carries no passphrase
  auto passphrase = formValues(posted, "passphrase");
  restoreIndex(*ctx.restore, ctx, w, passphrase.empty() ? std::string() : passphrase.front());
}

namespace {

std::string secondsText(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

// The job named by the request's "job" value, or nothing.
std::shared_ptr<RestoreJob> requestedJob(RestoreJobs& jobs, const Request& r) {
  auto value = r.queryValue("job");
  if (!value || value->empty() || value->size() > 18 || value->find_first_not_of("0123456789") != std::string::npos)
    return nullptr;
  return jobs.find(std::stoull(*value));
}

const char* const kUnknownJob =
    "This restore is not known: the program was started again since. Open the restore list to start a new one.";

// The restore itself, on the job's thread, its progress and outcome told to the job.
void runJob(RestoreJob& job, const RestoreContext& rc, const ZipReader& zip, const RestorePlan& plan,
            const std::filesystem::path& reportDir) {
  RunHooks hooks;
  hooks.itemStarted = [&](size_t i) { job.itemStarted(i); };
  hooks.wrote = [&](uint64_t bytes) { job.wrote(bytes); };
  RestoreOutcome outcome = restoreFromPlan(rc, zip, plan, reportDir, hooks);
  job.setReport(std::move(outcome.reportFile), std::move(outcome.reportError));
  job.setJournal(std::move(outcome.journal));
  job.finished(std::move(outcome.results));
}

// A problem of a file item names the item's own path first; the page shows
// that name already.
std::string shownProblem(const ItemResult& item, const std::string& problem) {
  const std::string own = item.name + ": ";
  return problem.starts_with(own) ? problem.substr(own.size()) : problem;
}

RestoreResult resultOf(const JobSnapshot& s) {
  RestoreResult result;
  result.JobId = std::to_string(s.id);
  result.Running = s.state == RestoreJobState::Queued || s.state == RestoreJobState::Running;
  if (result.Running) return result;
  for (const auto& item : s.results) {
    std::vector<std::string> problems;
    for (const auto& problem : item.problems) {
      problems.push_back(shownProblem(item, problem));
      result.Errors.push_back(item.kind + " " + item.name + ": " + problems.back());
    }
    result.Items.push_back({item.kind, item.name, outcomeText(item.outcome), formatSize(item.bytes),
                            secondsText(item.seconds), std::move(problems), item.notes});
  }
  if (s.state == RestoreJobState::Failed) result.Errors.push_back("The restore stopped: " + s.failure);
  // An undo of a restore stopped before its first change has nothing to give back.
  result.NothingSelected = s.kind == JobKind::Restore && s.state == RestoreJobState::Done && s.results.empty();
  result.Undo = s.kind == JobKind::Undo;
  if (result.Undo) {
    for (const auto& item : s.results) result.KeptSome = result.KeptSome || item.outcome == ItemOutcome::Kept;
    result.Title = !result.Errors.empty() ? "The restore was undone in part:"
                   : result.KeptSome      ? "The restore was undone, except what changed since"
                                          : "The restore was undone";
  } else
    result.Title = result.Errors.empty() ? "Restore completed successfully!" : "Restore completed with errors:";
  result.ReportFile = s.reportFile;
  result.ReportError = s.reportError;
  if (result.Undo) {
    result.Journal = "Undone from the journal " + s.journal.id + ".";
  } else if (!s.journal.id.empty()) {
    result.Journal = "What this restore changed is recorded in its journal " + s.journal.id + " (" +
                     formatSize(s.journal.bytes) + "), from which it can be undone.";
    result.JournalId = s.journal.id;
    result.Existing = s.journal.existing;
    for (const auto& item : s.results)
      if (item.outcome == ItemOutcome::Failed)
        if (auto field = formFieldOfKind(item.kind); !field.empty()) result.RetryFields.emplace_back(field, item.name);
  } else if (!s.journal.error.empty()) {
    result.Journal = "This restore kept no journal: " + s.journal.error;
  }
  return result;
}

}  // namespace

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
  RestoreContext runContext = rc;
  runContext.existingFiles = *existing;
  std::shared_ptr<const BackupManifest> manifest;
  std::shared_ptr<PositionedFile> archive;
  {
    std::lock_guard lock(state.mutex);
    manifest = state.Manifest;
    archive = state.Archive;
    if (state.LoadedFrom) runContext.fingerprintName = utf8FromPath(state.LoadedFrom->path);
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
  auto zip = std::make_shared<const ZipReader>(std::move(*opened));
  auto plan = std::make_shared<const RestorePlan>(planRestore(*manifest, *zip, form));
  std::vector<std::string> names;
  for (const auto& item : plan->items) names.push_back(item.name);
  // Finishing a stopped restore: once this one has its own journal, the
  // stopped one's gets its end mark and is no longer offered to finish.
  // Trying again what a restore failed to do: recorded in its journal, so
  // that one undo takes back both.
  std::optional<fs::path> finishes;
  auto finishIds = formValues(form, "finishes");
  auto retryIds = formValues(form, "journal");
  if ((finishIds.size() == 1 || retryIds.size() == 1) && rc.machine.environment)
    if (auto root = journalRoot(*rc.machine.environment))
      for (const auto& j : listJournals(*root)) {
        if (finishIds.size() == 1 && j.id == finishIds.front() && !j.ended) finishes = j.folder;
        if (retryIds.size() == 1 && j.id == retryIds.front() && j.ended && !j.undone)
          runContext.resumeJournal = j.folder;
      }
  auto started =
      jobs.start(std::move(names), plan->totalBytes, [runContext, zip, plan, reportDir, finishes](RestoreJob& job) {
        runJob(job, runContext, *zip, *plan, reportDir);
        const JobSnapshot s = job.snapshot();
        if (finishes && !s.journal.id.empty()) {
          if (auto marked = markFinished(*finishes, s.journal.id); !marked)
            logLine("The stopped restore " + utf8FromPath(finishes->filename()) +
                    " could not be marked finished: " + marked.error().message);
        }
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
  json["currentItem"] = s.itemNumber > 0 ? s.itemNames[s.itemNumber - 1] : "";
  json["itemNumber"] = s.itemNumber;
  json["itemCount"] = s.itemNames.size();
  json["bytesWritten"] = s.bytesWritten;
  json["bytesTotal"] = s.bytesTotal;
  json["elapsedSeconds"] = s.elapsedSeconds;
  json["secondsLeft"] = s.secondsLeft ? OrderedJson(*s.secondsLeft) : OrderedJson(nullptr);
  w.setHeader("Cache-Control", "no-store");
  writeJsonReply(w, toJsonLine(json));
}

void handlePerformRestore(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  RestoreContext rc{*ctx.machine};
  performRestore(*ctx.restore, *ctx.restoreJobs, rc, ctx.workDir, w, r);
}

void handleRestoreJob(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  restoreJobPage(*ctx.restoreJobs, *ctx.pages, w, r);
}

void handleRestoreStatus(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  restoreJobStatus(*ctx.restoreJobs, w, r);
}

}  // namespace pvx
