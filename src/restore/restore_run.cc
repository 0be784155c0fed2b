/*
 * Plans a restore from a selection and then carries it out. planRestore looks the chosen items up
 * in the manifest and adds up their sizes; runRestore checks the free space, opens the journal and
 * only then calls each item's restore function. Both work from the kKinds table, whose row index a
 * planned item carries. An observer made for each item gathers its problems, notes and sizes, from
 * which the item's outcome is decided. Every way out of runRestore puts the plan's skipped items
 * at the end of the results.
 */
#include "restore/restore_run.h"

#include <chrono>
#include <iterator>

#include "base/log.h"
#include "base/utf8_path.h"
#include "platform/console.h"
#include "restore/app_restore.h"
#include "restore/env_var_restore.h"
#include "restore/extraction.h"
#include "restore/journal.h"
#include "restore/profile_rewrite.h"
#include "restore/service_restore.h"
#include "restore/space_budget.h"
#include "restore/task_restore.h"
#include "restore/user_folder_restore.h"

namespace pvx {
namespace {

using RestoreFn = Status (*)(const RestoreContext&, const ZipReader&, const std::string& key,
                             const std::string& subFolder);

// One kind of item: its form field, its manifest map, the word before its
// name on the results page, and its restore.
struct Kind {
  const char* field;
  std::map<std::string, std::string> BackupManifest::*items;
  const char* label;
  RestoreFn restore;
};

// planRestore walks the rows from top to bottom, so their order is the order of restoring:
// applications first, user folders last. Planned items refer to rows by index.
const Kind kKinds[] = {
    {"app", &BackupManifest::Apps, "App", restoreApp},
    {"svc", &BackupManifest::Services, "Service", restoreService},
    {"task", &BackupManifest::Tasks, "Task", restoreTask},
    {"env", &BackupManifest::EnvVars, "Env var", restoreEnvVar},
    {"file", &BackupManifest::Files, "File",
     [](const RestoreContext& rc, const ZipReader& z, const std::string& k, const std::string& f) {
       // A file in the old user's profile goes to the same place in this user's.
       auto moved = rc.profile.apply(std::string_view(k));
       if (moved) logLine("File " + k + " goes to " + *moved + " in this user's profile");
       // Only the destination moves; f still names the item's folder in the archive. A path that
       // the rewrite leaves alone is used as it stands.
       return restoreSingleFile(z, moved.value_or(k), f, rc.observer, rc.existingFiles);
     }},
    {"known", &BackupManifest::UserFolders, "User folder", restoreUserFolder},
};

}  // namespace

// Goes from the label that results carry back to the form field; a label that no row has gives an
// empty string.
std::string formFieldOfKind(const std::string& kind) {
  for (const auto& k : kKinds)
    if (kind == k.label) return k.field;
  return "";
}

namespace {

// The entry names below an item folder begin with this.
std::string folderPrefix(const std::string& subFolder) {
  // The closing slash keeps similar names apart: without it "files/1" would also match the entries
  // of "files/10". planRestore skips items with an empty folder before it asks for a prefix.
  std::string prefix = joinZipName(subFolder, "");
  return prefix.empty() || prefix.back() == '/' ? prefix : prefix + '/';
}

// Collects one item's problems and passes its bytes on.
class ItemObserver : public RestoreObserver {
 public:
  ItemObserver(ItemResult& result, const RunHooks& hooks, Journal* journal)
      : result_(result), hooks_(hooks), journal_(journal) {}
  Journal* journal() override { return journal_; }
  void wrote(uint64_t bytes) override {
    // These bytes feed the progress only. The result's own size grows in restoredFile, so a file
    // that fails halfway shows in the progress but not in the result.
    if (hooks_.wrote) hooks_.wrote(bytes);
  }
  void restoredFile(uint64_t size) override {
    result_.bytes += size;
    ++result_.files;
  }
  // A single problem is enough for runRestore to mark the item failed; a note leaves the outcome
  // alone.
  void problem(const std::string& text) override { result_.problems.push_back(text); }
  void note(const std::string& text) override { result_.notes.push_back(text); }
  void kept(const std::string& text) override {
    // The flag, not the note, makes the outcome Kept, and only when the item has no problems.
    kept_ = true;
    result_.notes.push_back(text);
  }
  bool keptAsHere() const { return kept_; }

 private:
  // Held by reference, so the result and the hooks must outlive the observer.
  ItemResult& result_;
  bool kept_ = false;
  const RunHooks& hooks_;
  Journal* journal_;
};

}  // namespace

// With the table outside and the selection inside, items come out grouped by kind whatever order
// they were chosen in, and in selection order within a kind. A field that no row knows is passed
// over without a result.
RestorePlan planRestore(const BackupManifest& manifest, const ZipReader& zip, const RestoreSelection& selection) {
  RestorePlan plan;
  plan.sourceProfile = manifest.Profile;
  plan.madeOn = manifest.MachineName;
  plan.created = manifest.Created;
  for (size_t k = 0; k < std::size(kKinds); ++k) {
    const Kind& kind = kKinds[k];
    const auto& items = manifest.*kind.items;
    for (const auto& [field, name] : selection) {
      if (field != kind.field) continue;
      auto it = items.find(name);
      // Both cases become a skipped result with its own reason, so the user sees what happened to
      // a choice that cannot be restored.
      if (it == items.end() || it->second.empty()) {
        ItemResult skipped{kind.label, name, ItemOutcome::Skipped, {}, 0, 0};
        skipped.problems.push_back(it == items.end() ? "the loaded fingerprint does not hold it"
                                                     : "the fingerprint holds nothing for it");
        plan.skipped.push_back(std::move(skipped));
        continue;
      }
      // Starts at 0 bytes and adds the unpacked size of each file below the folder: files of 300
      // and 200 bytes make 500. The plan's total is the sum over its items.
      RestorePlan::Item item{k, name, it->second, 0};
      const std::string prefix = folderPrefix(it->second);
      for (const auto& entry : zip.entries())
        if (!entry.isDirectory && entry.name.starts_with(prefix)) item.bytes += entry.uncompressedSize;
      plan.totalBytes += item.bytes;
      plan.items.push_back(std::move(item));
    }
  }
  return plan;
}

std::vector<ItemResult> runRestore(const RestoreContext& rc, const ZipReader& zip, const RestorePlan& plan,
                                   const RunHooks& hooks, RunJournal* journalInfo) {
  // A copy, since the profile rewrite and the journal are filled in for this run while the
  // caller's context stays as it was.
  RestoreContext base = rc;
  if (!plan.sourceProfile.Folder.empty() && rc.machine.environment)
    base.profile = profileRewrite(plan.sourceProfile, *rc.machine.environment);
  for (const auto& [from, to] : base.profile.folders()) logLine("Paths below " + from + " go to " + to);
  std::vector<ItemResult> results;
  results.reserve(plan.items.size() + plan.skipped.size());
  // Nothing is written when the ticked items cannot fit.
  std::vector<std::string> folders, filePaths;
  for (const auto& item : plan.items) {
    folders.push_back(item.subFolder);
    if (kKinds[item.kind].items == &BackupManifest::Files) filePaths.push_back(item.name);
    // A user folder fills the drive this user keeps it on.
    if (kKinds[item.kind].items == &BackupManifest::UserFolders && rc.machine.environment)
      if (auto place = userFolderPlace(*rc.machine.environment, item.name)) filePaths.push_back(utf8FromPath(*place));
  }
  if (auto space = checkFreeSpace(rc, zip, folders, filePaths); !space) {
    logLine("Nothing restored: " + space.error().message);
    // Each planned item still gets a result that holds the reason. The hooks are not called on
    // this way out.
    for (const auto& item : plan.items)
      results.push_back({kKinds[item.kind].label,
                         item.name,
                         ItemOutcome::Failed,
                         {"nothing was restored: " + space.error().message},
                         0,
                         0});
    results.insert(results.end(), plan.skipped.begin(), plan.skipped.end());
    return results;
  }
  // The journal starts before the first change; without it nothing changes.
  std::unique_ptr<Journal> journal;
  // With nothing planned no journal is opened, so an empty run leaves none behind.
  if ((rc.journalRoot || rc.resumeJournal) && !plan.items.empty()) {
    JournalHeader header;
    header.fingerprint = rc.fingerprintName;
    header.madeOn = plan.madeOn;
    header.created = plan.created;
    header.items = plan.items.size();
    for (const auto& item : plan.items)
      header.planned.push_back({kKinds[item.kind].label, kKinds[item.kind].field, item.name});
    header.existing = rc.existingFiles == ExistingFiles::KeepNewer ? "newer"
                      : rc.existingFiles == ExistingFiles::Skip    ? "skip"
                                                                   : "overwrite";
    // An earlier journal wins over a new one. The header goes only to a new journal, though its
    // text for existing files is reported in both cases.
    auto started = rc.resumeJournal ? Journal::resume(*rc.resumeJournal) : Journal::start(*rc.journalRoot, header);
    if (!started) {
      const std::string why = "the restore journal could not be started: " + started.error().message;
      logLine("Nothing restored: " + why);
      if (journalInfo) journalInfo->error = why;
      for (const auto& item : plan.items)
        results.push_back(
            {kKinds[item.kind].label, item.name, ItemOutcome::Failed, {"nothing was restored: " + why}, 0, 0});
      results.insert(results.end(), plan.skipped.begin(), plan.skipped.end());
      return results;
    }
    journal = std::move(*started);
    // A borrowed pointer: the unique_ptr above owns the journal and lives until this function
    // returns, longer than the item contexts copied from base.
    base.journal = journal.get();
    logLine("Recording what this restore changes in " + utf8FromPath(journal->folder()));
    if (journalInfo) {
      journalInfo->existing = header.existing;
      journalInfo->id = journal->id();
      journalInfo->folder = utf8FromPath(journal->folder());
    }
  }
  for (size_t i = 0; i < plan.items.size(); ++i) {
    const auto& item = plan.items[i];
    const Kind& kind = kKinds[item.kind];
    // Asked only between items, so this loop does not break off one at work. Each item left gets a
    // skipped result and an itemFinished call without an itemStarted before it.
    if (stopRequested()) {
      results.push_back({kind.label, item.name, ItemOutcome::Skipped, {"stopped by the user"}, 0, 0});
      if (hooks.itemFinished) hooks.itemFinished(results.back());
      continue;
    }
    ItemResult result{kind.label, item.name, ItemOutcome::Restored, {}, 0, 0};
    ItemObserver observer(result, hooks, journal.get());
    // A fresh copy for each item, so the pointer to this round's observer does not linger in base.
    RestoreContext itemContext = base;
    itemContext.observer = &observer;
    const auto start = std::chrono::steady_clock::now();
    {
      // The item's own log lines; the run's log keeps them too.
      ThreadLogCapture itemLog;
      if (hooks.itemStarted) hooks.itemStarted(i);
      // The item is announced to the journal before its restore function runs; if that fails the
      // function is not called, as its changes could not be undone.
      Status recorded = journal ? journal->beginItem(kind.label, item.name) : ok();
      if (!recorded)
        result.problems.push_back("not restored: the restore journal could not record it (" + recorded.error().message +
                                  ")");
      else if (auto s = kind.restore(itemContext, zip, item.name, item.subFolder); !s)
        result.problems.push_back(s.error().message);
      result.logLines = itemLog.lines();
    }
    // Handed on after the capture's scope has closed, and as a copy because the result keeps its
    // own lines.
    keepCapturedLines(std::vector<std::string>(result.logLines));
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Problems outrank the kept flag: an item with one value kept and another failed is Failed.
    // With neither, the Restored set at the start stands.
    if (!result.problems.empty())
      result.outcome = ItemOutcome::Failed;
    else if (observer.keptAsHere())
      result.outcome = ItemOutcome::Kept;
    results.push_back(std::move(result));
    if (hooks.itemFinished) hooks.itemFinished(results.back());
  }
  if (journal) {
    // A failure here is only logged, since the items are already restored and their results hold.
    if (auto s = journal->end(); !s) logLine("The restore journal could not record the end: " + s.error().message);
    // Measured after end(), so that whatever it adds to the folder is counted.
    const uint64_t bytes = folderBytes(journal->folder());
    logLine("The restore journal " + journal->id() + " holds " + formatSize(bytes) +
            "; the restore can be undone from it");
    if (journalInfo) journalInfo->bytes = bytes;
  }
  results.insert(results.end(), plan.skipped.begin(), plan.skipped.end());
  return results;
}

// Stricter than "nothing failed": a single skipped or kept item gives false, and so does an empty
// list.
bool everythingRestored(const std::vector<ItemResult>& results) {
  if (results.empty()) return false;
  for (const auto& r : results)
    if (r.outcome != ItemOutcome::Restored) return false;
  return true;
}

const char* outcomeText(ItemOutcome outcome) {
  switch (outcome) {
    case ItemOutcome::Restored:
      return "restored";
    case ItemOutcome::Skipped:
      return "skipped";
    case ItemOutcome::Failed:
      return "failed";
    case ItemOutcome::Kept:
      return "kept";
  }
  return "";
}

}  // namespace pvx
