/*
 * Takes a restore back from its journal and reports what became of each item. The journal's
 * entries are split into one group per item; the groups are walked last to first, and a fresh
 * ItemUndo walks the entries of each one backwards too. Files and registry values that no longer
 * hold what the journal says the restore left there are kept and noted instead of overwritten. The
 * groups share two things: the last written state of each value, and the paths that undoing a task
 * makes the scheduler rewrite. The journal is marked as undone only when no item had a problem.
 */
#include "restore/undo.h"

#include <chrono>
#include <map>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "fingerprint/regfile.h"
#include "platform/file_system.h"
#include "platform/temp_file.h"
#include "restore/reg_import.h"
#include "restore/restore_context.h"
#include "restore/restore_report.h"
#include "restore/task_restore.h"

namespace pvx {
namespace fs = std::filesystem;

namespace {

// Asks for the 64-bit view of the registry, so that a 32-bit build is not redirected to
// WOW6432Node.
constexpr uint32_t kRead64 = kKeyRead | kKeyWow64_64Key;

// The changes of one item of the restore, in journal order.
struct Group {
  std::string kind, name;
  // Points into the journal's own entries, so the journal must outlive the groups and stay
  // unchanged meanwhile.
  std::vector<const nlohmann::json*> entries;
};

// An "item" entry opens a group and the entries after it belong to that group. Changes before the
// first item go into a group named after the journal: folder, item A, file, value, item B, key
// gives Restore with the folder, A with the file and the value, and B with the key.
std::vector<Group> groupsOf(const JournalRecord& journal) {
  std::vector<Group> groups;
  for (const auto& entry : journal.entries) {
    const std::string op = entry.op();
    if (op == "item") {
      groups.push_back({entry.data.value("kind", ""), entry.data.value("name", ""), {}});
      continue;
    }
    if (groups.empty()) groups.push_back({"Restore", journal.id, {}});
    groups.back().entries.push_back(&entry.data);
  }
  return groups;
}

// Folded because Windows ignores case in key and value names; without it a value recorded in two
// spellings would not be found again.
std::string valueId(const std::string& key, const std::string& name) { return foldCase(key) + "|" + foldCase(name); }

// A value as the journal holds it; nothing for one it records as missing.
std::optional<RawRegistryValue> journalValue(const nlohmann::json& e) {
  if (e.value("created", false) || e.value("missing", false) || !e.contains("type")) return std::nullopt;
  RawRegistryValue v;
  v.type = e.value("type", 0u);
  v.data = hexToBytes(e.value("data", "")).value_or(Bytes{});
  return v;
}

// Two missing values are equal, but a missing value differs from one that exists with empty data.
bool sameValue(const std::optional<RawRegistryValue>& a, const std::optional<RawRegistryValue>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->type == b->type && a->data == b->data);
}

// The undo of one item: its changes given back, last first, its outcome told.
class ItemUndo {
 public:
  // Keeps references only, so the arguments must outlive this object. Problems and notes are
  // written straight into result while run is working.
  ItemUndo(Machine& machine, const JournalRecord& journal, const std::map<std::string, nlohmann::json>& written,
           std::set<std::string>& rewrittenByUndo, ItemResult& result)
      : machine_(machine), journal_(journal), written_(written), rewrittenByUndo_(rewrittenByUndo), result_(result) {}

  // Works in three steps: tasks first, then the backward walk over the other entries, and last the
  // services whose configuration was changed. Walking backwards removes a file before the folder
  // that was made for it, so the folder can be empty when its turn comes.
  void run(const Group& group) {
    // Walking backwards, the latest rewrite of a path is met before the file
    // entry it belongs to.
    std::map<std::string, std::pair<uint32_t, uint64_t>> expected;
    // A service gets its configuration back after its key's values: the
    // manager then writes the key as it does for any configuration.
    std::vector<const nlohmann::json*> services;
    // A task is registered again first: the scheduler then rewrites its file
    // in the task folder, which the walk below puts back as it was.
    for (auto it = group.entries.rbegin(); it != group.entries.rend(); ++it)
      if ((*it)->value("op", "") == "task") undoTask(**it);
    for (auto it = group.entries.rbegin(); it != group.entries.rend(); ++it) {
      const nlohmann::json& e = **it;
      const std::string op = e.value("op", "");
      // Registry changes are gathered while value and key entries follow each other, and are
      // imported before an entry with another op is handled. This keeps them in order with the
      // file and service changes around them. Entries that have no branch below, such as
      // "valueWritten", also end a batch.
      if (op != "value" && op != "key") applyRegistry();
      if (op == "rewrite") {
        // try_emplace keeps what is already there, so the latest rewrite wins. For a file written
        // with checksum 1 and rewritten with 2 and then 3, the walk meets 3 first, ignores 2, and
        // compares the file on disk with 3.
        expected.try_emplace(foldCase(e.value("path", "")), e.value("crc", 0u), e.value("size", uint64_t{0}));
      } else if (op == "file") {
        const std::string folded = foldCase(e.value("path", ""));
        std::pair<uint32_t, uint64_t> wrote{e.value("crc", 0u), e.value("size", uint64_t{0})};
        if (auto x = expected.find(folded); x != expected.end()) {
          wrote = x->second;
          // Used up here, so that an earlier "file" entry for the same path is compared with its
          // own checksum and not with a rewrite that came after it.
          expected.erase(x);
        }
        undoFile(e, wrote);
      } else if (op == "folder") {
        undoFolder(e);
      } else if (op == "value") {
        undoValue(e);
      } else if (op == "key") {
        undoKey(e);
      } else if (op == "serviceCreated") {
        undoServiceCreated(e);
      } else if (op == "serviceChanged") {
        services.push_back(&e);
      }
    }
    applyRegistry();
    // Still latest first: if one service was changed twice, the configuration from before the
    // first change is applied last and stays.
    for (const auto* e : services) undoServiceChanged(*e);
  }

 private:
  // One problem is enough to make the item count as failed and to leave the journal unmarked,
  // whereas something kept does neither.
  void problem(const std::string& text) {
    logLine("Undo: " + text);
    result_.problems.push_back(text);
  }
  void kept(const std::string& what) {
    logLine("Undo: " + what + ": " + kChangedSinceRestore);
    result_.notes.push_back(what + ": " + kChangedSinceRestore);
    keptAny_ = true;
  }

 public:
  bool keptAny() const { return keptAny_; }

 private:
  // ---- files and folders

  // A restore cut off while writing a file leaves the new data in a
  // temporary file beside it, which nothing else will take away.
  void removeLeftoversBeside(const fs::path& target) {
    const fs::path folder = target.parent_path();
    // Each folder is searched once per item, however many of its files are undone. It is noted
    // before it is listed, so a folder that cannot be listed is not tried again.
    if (!foldersCleaned_.insert(foldCase(utf8FromPath(folder))).second) return;
    auto entries = listFolder(folder);
    if (!entries) return;
    for (const auto& entry : *entries)
      if (entry.kind == FileKind::File && entry.name.starts_with(".portavex-") && entry.name.ends_with(".tmp"))
        if (removeFile(folder / pathFromUtf8(entry.name)))
          logLine("Removed " + utf8FromPath(folder / pathFromUtf8(entry.name)));
  }

  // An entry with "saved" stands for a file that replaced an older one, which is moved back from
  // the journal's folder. An entry without it stands for a new file, which is removed. The pair
  // wrote holds the checksum and size the file must still have to count as unchanged.
  void undoFile(const nlohmann::json& e, std::pair<uint32_t, uint64_t> wrote) {
    const std::string where = e.value("path", "");
    const fs::path target = pathFromUtf8(where);
    removeLeftoversBeside(target);
    const bool ours = rewrittenByUndo_.contains(foldCase(where));
    auto present = fileStatus(target);
    // A missing file is an ordinary case handled below. After any other error it is unknown
    // whether a file is there, so nothing is touched.
    if (!present && !present.error().isNotFound()) return problem(where + ": " + present.error().message);
    const bool there = present.has_value();
    auto unchanged = [&] {
      if (ours) return true;
      // A file whose checksum cannot be read counts as changed and is kept.
      auto sum = fileChecksum(target);
      return sum && *sum == wrote;
    };
    if (e.contains("saved")) {
      const fs::path saved = journal_.folder / pathFromUtf8(e.value("saved", ""));
      // Without its copy in the journal the old file never left its place.
      if (auto s = fileStatus(saved); !s) return;
      if (there) {
        if (!unchanged()) {
          // A restore stopped between keeping the old file and replacing it
          // left the old file in place: nothing to give back.
          auto now = fileChecksum(target);
          auto before = fileChecksum(saved);
          if (now && before && *now == *before) return;
          return kept(where);
        }
        if (auto s = removeFile(target); !s)
          return problem(where + ": could not be removed (" + s.error().message + ")");
      }
      (void)createFolders(target.parent_path());
      // The copy is moved, not duplicated, so a second undo finds no saved file and leaves this
      // path alone.
      if (auto s = moveFile(saved, target); !s)
        return problem(where + ": the file it replaced could not be put back (" + s.error().message + ")");
      logLine("Put back " + where);
      return;
    }
    // The new file is already gone, which is what the undo wants, so this is no problem.
    if (!there) return;
    if (!unchanged()) return kept(where);
    if (auto s = removeFile(target); !s) return problem(where + ": could not be removed (" + s.error().message + ")");
    logLine("Removed " + where);
  }

  void undoFolder(const nlohmann::json& e) {
    const std::string where = e.value("path", "");
    // Only an empty folder is removed, and one that is already gone counts as done. If it still
    // has content it is kept; if it is empty but cannot be removed, or cannot be listed, that is a
    // problem.
    auto s = removeEmptyFolder(pathFromUtf8(where));
    if (s || s.error().isNotFound()) {
      if (s) logLine("Removed the folder " + where);
      return;
    }
    auto entries = listFolder(pathFromUtf8(where));
    if (entries && !entries->empty()) return kept(where);
    problem(where + ": could not be removed (" + s.error().message + ")");
  }

  // ---- registry: changes gathered into one export, imported at once

  std::optional<RawRegistryValue> currentValue(const std::string& key, const std::string& name, bool& failed) {
    // Tells two empty results apart: failed stays false when the key or value does not exist, and
    // becomes true when it could not be read. Without this, an unreadable value would pass for a
    // missing one.
    failed = false;
    auto split = splitRegistryKey(key);
    if (!split) return std::nullopt;
    auto open = machine_.registry->openKey(split->first, split->second, kRead64);
    if (!open) {
      failed = !open.error().isNotFound();
      return std::nullopt;
    }
    auto value = (*open)->queryValue(name);
    if (!value) {
      failed = !value.error().isNotFound();
      return std::nullopt;
    }
    return *value;
  }

  void undoValue(const nlohmann::json& e) {
    const std::string key = e.value("key", ""), name = e.value("name", "");
    const std::string what = key + (name.empty() ? " (default value)" : " " + name);
    bool failed = false;
    const auto now = currentValue(key, name, failed);
    if (failed) return problem(what + ": could not be read");
    const auto old = journalValue(e);
    // Comes before the test for later changes, so a value that already has its old state is
    // neither imported nor reported as kept.
    if (sameValue(now, old)) return;
    // With old data 1 and written data 2, a value that now holds 3 is kept, and one that holds 2
    // gets 1 back. Without a "valueWritten" record there is nothing to compare with, and the old
    // state is imported.
    if (auto w = written_.find(valueId(key, name)); w != written_.end() && !sameValue(now, journalValue(w->second)))
      return kept(what);
    std::string line;
    if (old) {
      RegistryValueEntry entry;
      entry.ValueType = old->type;
      entry.ValueHex = bytesToHex(old->data);
      line = convertToRegLine(name, entry);
    } else {
      // Appended piece by piece: GCC 12 at -O3 warns falsely on the one-line form.
      if (name.empty()) {
        line = "@";
      } else {
        line = "\"";
        line += escapeRegString(name);
        line += '"';
      }
      // In a .reg file "=-" after the name deletes the value, and "@" stands for the key's default
      // value.
      line += "=-";
    }
    regText_ += "[" + key + "]\n" + line + "\n\n";
    regWhat_.push_back(what);
  }

  void undoKey(const nlohmann::json& e) {
    const std::string key = e.value("key", "");
    auto split = splitRegistryKey(key);
    if (!split) return;
    auto open = machine_.registry->openKey(split->first, split->second, kRead64);
    // Only a key known to be missing is skipped. After any other error the deletion is still
    // tried, and the import reports the failure.
    if (!open && open.error().isNotFound()) return;
    // The minus before the key deletes it together with its values and subkeys.
    regText_ += "[-" + key + "]\n\n";
    regWhat_.push_back(key);
  }

  void applyRegistry() {
    if (regText_.empty()) return;
    const std::string text = "Windows Registry Editor Version 5.00\n\n" + regText_;
    // Emptied before the import, so a batch that fails is reported once and does not slip into the
    // next one.
    regText_.clear();
    if (auto s = importRegText(machine_, text, "the undo"); !s) {
      logLine("Undo: " + s.error().message);
      // The batch goes in as one import, so its failure is reported for each change in it.
      for (const auto& what : regWhat_) result_.problems.push_back(what + ": " + regImportReason(s.error()));
    } else {
      for (const auto& what : regWhat_) logLine("Gave back " + what);
    }
    regWhat_.clear();
  }

  // ---- services

  Result<std::unique_ptr<Service>> openService(const std::string& name) {
    auto manager = machine_.services->connect(kScManagerAllAccess);
    if (!manager) return fail(manager.error());
    return (*manager)->openService(name, kServiceAllAccess);
  }

  void undoServiceCreated(const nlohmann::json& e) {
    const std::string name = e.value("name", "");
    auto service = openService(name);
    // A service that no longer exists needs no removal. In undoServiceChanged the same error is a
    // problem, because there is nothing left to give the configuration to.
    if (!service && service.error().isNotFound()) return;
    if (!service) return problem("service " + name + ": " + service.error().message);
    if (auto s = (*service)->remove(); !s)
      return problem("service " + name + " could not be removed: " + s.error().message);
    logLine("Removed the service " + name);
  }

  void undoServiceChanged(const nlohmann::json& e) {
    const std::string name = e.value("name", "");
    const nlohmann::json c = e.value("config", nlohmann::json::object());
    // Fields absent from the journal become zero, empty or false.
    FullServiceConfig old;
    old.config.serviceType = c.value("serviceType", 0u);
    old.config.startType = c.value("startType", 0u);
    old.config.errorControl = c.value("errorControl", 0u);
    old.config.binaryPathName = c.value("binaryPathName", "");
    old.config.loadOrderGroup = c.value("loadOrderGroup", "");
    old.config.dependencies = c.value("dependencies", std::vector<std::string>{});
    old.config.serviceStartName = c.value("serviceStartName", "");
    old.config.displayName = c.value("displayName", "");
    old.description = c.value("description", "");
    old.delayedAutoStart = c.value("delayedAutoStart", false);
    old.sidType = c.value("sidType", 0u);
    auto service = openService(name);
    if (!service) return problem("service " + name + ": " + service.error().message);
    auto now = queryFullConfig(**service);
    if (!now) return problem("service " + name + ": " + now.error().message);
    if (auto s = applyFullConfig(**service, old, *now); !s)
      return problem("service " + name + " could not get its configuration back: " + s.error().message);
    logLine("Gave the service " + name + " its configuration back");
  }

  // ---- tasks

  void undoTask(const nlohmann::json& e) {
    const std::string name = e.value("name", "");
    const std::string file = e.value("file", "");
    // The task folder's file is the scheduler's: what it writes there now is
    // no change of the user's.
    if (!file.empty()) rewrittenByUndo_.insert(foldCase(file));
    // Without "old" the journal knows no earlier definition, so the task is deleted instead of
    // registered again.
    if (!e.contains("old")) {
      auto run = runSystemTool(machine_, "schtasks.exe", {"/Delete", "/TN", name, "/F"});
      if (!run.status) {
        // When the deletion fails, the task's file tells whether the task was already gone: if the
        // file is not found, nothing is left to do. Without a recorded file this cannot be told,
        // and the failure stands.
        auto there = fileStatus(pathFromUtf8(file));
        if (file.empty() || there || !there.error().isNotFound())
          return problem("task " + name + " could not be removed: " + run.status.error().message);
        return;
      }
      logLine("Removed the task " + name);
      return;
    }
    const std::string old = [&] {
      // The definition is held in hex as raw bytes and may be UTF-16, so the string serves only as
      // a container for bytes.
      auto bytes = hexToBytes(e.value("old", ""));
      return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }();
    // UTF-8 is converted to the UTF-16 form for schtasks; a definition that is UTF-16 already, or
    // not valid UTF-8, goes in byte for byte.
    Bytes definition = utf16TaskDefinition(old).value_or(Bytes(old.begin(), old.end()));
    auto temp = createTempFile(kTaskTempPrefix, ".xml");
    Status written = temp ? temp->write(definition.data(), definition.size()) : fail(temp.error());
    // Closed before schtasks opens it, so that the content is written out. The file is removed
    // along with temp, which therefore has to live until the tool has returned.
    if (written) written = temp->close();
    if (!written)
      return problem("task " + name + ": its definition could not be written (" + written.error().message + ")");
    auto run =
        runSystemTool(machine_, "schtasks.exe", {"/Create", "/TN", name, "/XML", utf8FromPath(temp->path()), "/F"});
    if (!run.status)
      return problem("task " + name + " could not get its definition back: " + run.status.error().message);
    logLine("Gave the task " + name + " its definition back");
  }

  Machine& machine_;
  const JournalRecord& journal_;
  const std::map<std::string, nlohmann::json>& written_;
  // Folded paths of task files, shared by the groups: a file listed here is put back or removed
  // without comparing its checksum.
  std::set<std::string>& rewrittenByUndo_;
  ItemResult& result_;
  std::string regText_;
  // Names the changes waiting in regText_, one for each block of text; both are emptied together
  // by applyRegistry.
  std::vector<std::string> regWhat_;
  bool keptAny_ = false;
  std::set<std::string> foldersCleaned_;
};

}  // namespace

UndoOutcome undoRestore(Machine& machine, const JournalRecord& journal, const fs::path& reportDir,
                        const std::function<void(const ItemResult&)>& itemFinished) {
  const std::time_t startedAt = std::time(nullptr);
  // The wall clock dates the report, while the steady clock measures durations, which a change of
  // the system time must not distort.
  const auto start = std::chrono::steady_clock::now();
  UndoOutcome outcome;
  std::vector<std::string> logLines;
  // What the restore left in each value: the last record of it counts.
  std::map<std::string, nlohmann::json> written;
  for (const auto& entry : journal.entries)
    if (entry.op() == "valueWritten")
      written[valueId(entry.data.value("key", ""), entry.data.value("name", ""))] = entry.data;
  std::set<std::string> rewrittenByUndo;
  bool failed = false;
  {
    ThreadLogCapture capture;
    logLine("Undoing the restore " + journal.id + (journal.ended ? "" : " (it was stopped before its end)"));
    const auto groups = groupsOf(journal);
    for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
      ItemResult result{g->kind, g->name, ItemOutcome::Restored, {}, 0, 0};
      const auto itemStart = std::chrono::steady_clock::now();
      bool keptAny = false;
      {
        ThreadLogCapture itemLog;
        ItemUndo undo(machine, journal, written, rewrittenByUndo, result);
        undo.run(*g);
        keptAny = undo.keptAny();
        result.logLines = itemLog.lines();
      }
      // The inner capture took these lines, so a copy is handed on for the log of the whole undo;
      // the item keeps its own.
      keepCapturedLines(std::vector<std::string>(result.logLines));
      result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - itemStart).count();
      // Problems outrank kept changes: an item with both counts as failed.
      if (!result.problems.empty()) {
        result.outcome = ItemOutcome::Failed;
        failed = true;
      } else if (keptAny) {
        result.outcome = ItemOutcome::Kept;
      }
      outcome.results.push_back(std::move(result));
      // The reference points into a vector that may move its elements when the next item is added,
      // so the callback must not hold on to it.
      if (itemFinished) itemFinished(outcome.results.back());
    }
    // Kept changes do not prevent the mark, but a single failed item does.
    if (!failed) {
      if (auto s = markUndone(journal.folder); !s)
        logLine("Could not mark the restore " + journal.id + " as undone: " + s.error().message);
    }
    logLine(std::string("Undo finished: ") +
            (failed ? "some changes could not be given back" : "every change was given back or kept"));
    // Taken before the report is saved, since the report contains these lines; what is logged
    // about the saving itself is not in it.
    logLines = capture.lines();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto saved = saveRestoreReport(*machine.files, reportDir, startedAt,
                                 restoreReportText(startedAt, seconds, outcome.results, logLines, "undo"), "undo");
  if (saved) {
    logLine("Saved the undo report as " + utf8FromPath(*saved));
    outcome.reportFile = utf8FromPath(*saved);
  } else {
    logLine("Could not save the undo report: " + saved.error().message);
    // A report that cannot be saved does not alter the results of the undo; the caller learns of
    // it here.
    outcome.reportError = saved.error().message;
  }
  return outcome;
}

}  // namespace pvx
