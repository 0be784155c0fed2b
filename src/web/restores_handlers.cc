/*
 * Shows the restore journals of this machine and lets an administrator undo a restore or forget
 * its journal. Nothing is cached here: every request lists the journals again through
 * journalsHere, and the code counts on them coming oldest first, since it walks them backwards to
 * get the newest. The two posting handlers share postedRestore, which checks the request and finds
 * the journal before either acts. An undo then goes on as a background job with its own copy of
 * the record, while a forget deletes the journal within the request.
 */
#include "web/restores_handlers.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "platform/machine.h"
#include "restore/listing_facts.h"
#include "restore/restore_context.h"
#include "restore/undo.h"

namespace pvx {
namespace fs = std::filesystem;

namespace {

// A machine without an environment or a journal root gives an empty list, so callers treat it as
// having no restores and need no error path.
std::vector<JournalRecord> journalsHere(const AppContext& ctx) {
  if (!ctx.machine->environment) return {};
  auto root = journalRoot(*ctx.machine->environment);
  if (!root) return {};
  return listJournals(*root);
}

// The journal the request's "id" names, or nothing.
std::optional<JournalRecord> requestedJournal(const AppContext& ctx, const FormValues& form) {
  // A repeated "id" is turned down like a missing one, because it would be unclear which restore
  // is meant.
  auto ids = formValues(form, "id");
  if (ids.size() != 1 || ids.front().empty()) return std::nullopt;
  // The posted text is compared with the listed ids and never made into a path. The list is a
  // temporary, so the match can be moved out of it.
  for (auto& j : journalsHere(ctx))
    if (j.id == ids.front()) return std::move(j);
  return std::nullopt;
}

std::string itemText(const std::string& kind, const std::string& name) { return kind + " " + name; }

// The rendered page is checked before the first header is written, so a template failure can still
// be answered with a clean 500.
void writePage(ResponseWriter& w, const Result<std::string>& page) {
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

// A restore's row on the list and the confirmation page.
PageData journalRow(const JournalRecord& j) {
  PageData row;
  row.set("Id", j.id);
  row.set("Started", j.header.started);
  row.set("Fingerprint", j.header.fingerprint.empty() ? std::string("(not named)") : j.header.fingerprint);
  row.set("MadeOn", j.header.madeOn.empty() ? std::string("an unnamed computer") : j.header.madeOn);
  row.set("Items", std::to_string(j.header.items));
  row.set("Size", formatSize(j.bytes));
  // An undone restore says so even if it was also stopped early; the text is empty for one that
  // ran to its end.
  row.set("State", j.undone ? "undone" : (j.ended ? "" : "stopped before its end"));
  row.set("CanUndo", !j.undone);
  return row;
}

// What the undo and the forget share: a post from an administrator naming a
// restore of this machine ("id"). Answers the request itself and gives
// nothing when it is not one.
struct PostedRestore {
  // Kept with the record because the forget still has to read "confirm" from it.
  FormValues form;
  JournalRecord journal;
};
// When this gives nothing the reply has been written already, so the caller must return without
// writing more. Rights are checked before the form is read, so without them a post learns nothing
// about which ids exist.
std::optional<PostedRestore> postedRestore(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    writePlainError(w, 405, "Invalid method");
    return std::nullopt;
  }
  if (!runsElevated(*ctx.machine)) {
    writePlainError(
        w, 403, "Undoing or forgetting a restore needs administrator rights; start Portavex with Run as administrator");
    return std::nullopt;
  }
  auto [form, parsed] = r.parseForm();
  if (!parsed) {
    writePlainError(w, 400, "Failed to parse form");
    return std::nullopt;
  }
  auto journal = requestedJournal(ctx, form);
  if (!journal) {
    writePlainError(w, 404, "No such restore on this machine; the list of restores names them");
    return std::nullopt;
  }
  return PostedRestore{std::move(form), std::move(*journal)};
}

}  // namespace

RestoresNotice restoresNotice(const AppContext& ctx, const std::optional<std::pair<std::string, std::string>>& loaded) {
  RestoresNotice notice;
  const auto journals = journalsHere(ctx);
  uint64_t bytes = 0;
  for (const auto& j : journals) bytes += j.bytes;
  notice.Count = journals.size();
  notice.Size = formatSize(bytes);
  // The newest stopped restore that nobody undid or finished.
  auto stopped =
      std::find_if(journals.rbegin(), journals.rend(), [](const JournalRecord& j) { return !j.ended && !j.undone; });
  // With no stopped restore the notice carries just the count and the size, and its other fields
  // keep their defaults.
  if (stopped == journals.rend()) return notice;
  const JournalRecord& j = *stopped;
  notice.Stopped = true;
  notice.StoppedId = j.id;
  notice.StoppedStarted = j.header.started;
  notice.StoppedFingerprint = j.header.fingerprint;
  // An item is listed as soon as it was begun, so the last one here may be only partly restored.
  for (const auto& [kind, name] : j.begun) notice.Done.push_back(itemText(kind, name));
  // The smaller count keeps the index inside the plan. With 5 planned and 2 begun, NotDone gets
  // indexes 2 to 4, while FinishFields below starts at 1 to repeat the item that was at work. With
  // none begun both start at 0.
  const size_t begun = std::min(j.begun.size(), j.header.planned.size());
  for (size_t i = begun; i < j.header.planned.size(); ++i)
    notice.NotDone.push_back(itemText(j.header.planned[i].kind, j.header.planned[i].name));
  // The item at work when the restore stopped is done again, with the rest.
  const bool same = loaded && loaded->first == j.header.madeOn && loaded->second == j.header.created;
  // Also true when no fingerprint is open at all; the fields to finish with are filled only for
  // the matching one.
  notice.FingerprintGone = !same;
  notice.Existing = j.header.existing.empty() ? std::string("overwrite") : j.header.existing;
  if (same)
    for (size_t i = begun > 0 ? begun - 1 : 0; i < j.header.planned.size(); ++i)
      notice.FinishFields.emplace_back(j.header.planned[i].field, j.header.planned[i].name);
  return notice;
}

void handleRestores(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  const auto journals = journalsHere(ctx);
  PageData rows{PageData::type::list};
  uint64_t bytes = 0;
  // The newest first.
  for (auto it = journals.rbegin(); it != journals.rend(); ++it) {
    rows.push_back(journalRow(*it));
    bytes += it->bytes;
  }
  PageData data;
  data.set("HasRows", !journals.empty());
  data.set("Rows", rows);
  data.set("Total", formatSize(bytes));
  // Only a journal's name is said back, nothing else a link could carry.
  auto forgotten = r.queryValue("forgotten");
  // Up to 40 digits and hyphens are accepted; a longer value or one with a letter is dropped, and
  // the page then reports nothing as forgotten.
  const bool named = forgotten && !forgotten->empty() && forgotten->size() <= 40 &&
                     forgotten->find_first_not_of("0123456789-") == std::string::npos;
  data.set("Forgotten", named ? *forgotten : std::string());
  data.set("HasForgotten", named);
  writePage(w, ctx.pages->render("restores.html", data));
}

void handleUndoRestore(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  auto posted = postedRestore(ctx, w, r);
  if (!posted) return;
  JournalRecord* journal = &posted->journal;
  if (journal->undone) {
    writePlainError(w, 409, "The restore " + journal->id + " was undone already");
    return;
  }
  // The items in the order the undo takes them: the last one first.
  std::vector<std::string> names;
  // Copied out now because the record itself is moved away below.
  for (auto it = journal->begun.rbegin(); it != journal->begun.rend(); ++it) names.push_back(it->second);
  Machine* machine = ctx.machine;
  const fs::path reportDir = ctx.workDir;
  // The job can outlive this request, so it shares ownership of the record. The journal pointer
  // refers to a moved-from record after this and must not be read again.
  auto shared = std::make_shared<const JournalRecord>(std::move(*journal));
  auto started = ctx.restoreJobs->start(
      std::move(names), 0,
      [machine, shared, reportDir](RestoreJob& job) {
        // Counts the results so far: the job is told 1 after the first item and 2 after the
        // second.
        size_t done = 0;
        UndoOutcome outcome =
            undoRestore(*machine, *shared, reportDir, [&](const ItemResult&) { job.itemStarted(++done); });
        job.setReport(std::move(outcome.reportFile), std::move(outcome.reportError));
        job.setJournal(RunJournal{shared->id, utf8FromPath(shared->folder), shared->bytes, ""});
        // Comes last, so that whoever sees the job finished also finds its report and journal set.
        job.finished(std::move(outcome.results));
      },
      JobKind::Undo);
  // The job returned is then the one already running, and the redirect leads to its page; this
  // request's undo is not queued.
  if (!started.isNew) logLine("A restore or undo is already running; showing it instead of starting another");
  writeRedirect(w, "/restore-job?job=" + std::to_string(started.job->id()), 303);
}

void handleForgetRestore(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  auto posted = postedRestore(ctx, w, r);
  if (!posted) return;
  const JournalRecord* journal = &posted->journal;
  // The confirmation page posts again, and that second post passes through all the checks of
  // postedRestore anew.
  auto confirm = formValues(posted->form, "confirm");
  if (confirm.size() != 1 || confirm.front() != "yes") {
    PageData data = journalRow(*journal);
    writePage(w, ctx.pages->render("restore_forget.html", data));
    return;
  }
  if (auto s = forgetJournal(journal->folder); !s) {
    logLine("Could not delete the journal of the restore " + journal->id + ": " + s.error().message);
    writePlainError(w, 500,
                    "The journal of the restore " + journal->id + " could not be deleted: " + s.error().message);
    return;
  }
  logLine("Deleted the journal of the restore " + journal->id + "; it can no longer be undone");
  // The id travels in the query because the redirect starts a new request; handleRestores reads it
  // back for its message.
  writeRedirect(w, "/restores?forgotten=" + journal->id, 303);
}

}  // namespace pvx
