/*
 * Carries out one parsed command and returns its exit code. Backup and restore first read the
 * selection file and passphrase, then match the rules against what the machine or the fingerprint
 * holds, and do the work on the calling thread while a second thread prints progress; that thread
 * is joined before the results are gathered. These two and undo collect their results in a
 * RunRecord and end through finishRun(), which prints the summary and writes the JSON report if
 * one was asked for. Listings go to ctx.out, progress and errors to ctx.err.
 */
#include "cli/cli.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "analysis/analysis_store.h"
#include "analysis/driver.h"
#include "backup/backup_job.h"
#include "backup/fingerprint_run.h"
#include "backup/selection_items.h"
#include "backup/sizes.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "cli/selection_file.h"
#include "fingerprint/crypto.h"
#include "fingerprint/layout.h"
#include "inventory/item_names.h"
#include "inventory/user_folders.h"
#include "platform/console.h"
#include "platform/file_io.h"
#include "platform/file_system.h"
#include "restore/extraction.h"
#include "restore/fingerprint_open.h"
#include "restore/journal.h"
#include "restore/listing_facts.h"
#include "restore/restore_context.h"
#include "restore/restore_job.h"
#include "restore/restore_run.h"
#include "restore/restore_state.h"
#include "restore/restorer.h"
#include "restore/undo.h"
#include "zip/zip_reader.h"

namespace pvx {
namespace fs = std::filesystem;

namespace {

// Serves as outcome, as reason and as the sink's failure message.
constexpr char kStoppedByUser[] = "stopped by the user";
// An outcome that the dry run also compares against, so both places must use this constant.
constexpr char kNotOnThisMachine[] = "not on this machine";

// Splits the time into whole days and the rest of the day with chrono arithmetic, so no shared
// calendar buffer is involved and the threads here cannot disturb it. Fractions of a second are
// dropped, not rounded.
std::string utcNow() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string secondsText(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

// Rounds to the nearest second before choosing the form, so 59.4 gives "59 s" and 59.6 gives "1
// min 0 s" instead of "60 s". Minutes are not carried into hours: 3725 gives "62 min 5 s". Expects
// a value that is not negative.
std::string durationText(double s) {
  const long long whole = static_cast<long long>(s + 0.5);
  if (whole < 60) return std::to_string(whole) + " s";
  return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
}

// What a command was given besides its options: the selection file's rules
// and the passphrase. Both are read before anything is read from the machine.
struct Inputs {
  // Empty when no selection file was given, which means the default choice: a backup takes what is
  // not part of Windows, a restore takes everything the fingerprint holds.
  std::optional<SelectionRules> rules;
  // Empty when no passphrase file was given; a file whose first line is empty is refused, so the
  // two cases do not mix.
  std::string passphrase;
};

// Binary mode keeps line ends and the byte-order mark as they are in the file. An empty file comes
// back as empty text, not as an error: inserting an empty buffer marks the string stream as
// failed, not the input that is tested.
std::expected<std::string, std::string> readWholeFile(const std::string& path) {
  std::ifstream in(pathFromUtf8(path), std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path);
  return text.str();
}

// Stops at the first problem and returns its text for the usage message. The selection file goes
// first, so with two bad files only that one is reported.
std::expected<Inputs, std::string> readInputs(const Command& c) {
  Inputs inputs;
  if (c.select) {
    auto text = readWholeFile(*c.select);
    if (!text) return std::unexpected("selection file: " + text.error());
    auto rules = parseSelectionFile(*text);
    if (!rules) return std::unexpected(rules.error());
    inputs.rules = std::move(*rules);
  }
  if (c.passphraseFile) {
    auto text = readWholeFile(*c.passphraseFile);
    if (!text) return std::unexpected("passphrase file: " + text.error());
    // The first line is the passphrase; a byte-order mark and the line end are not part of it.
    std::string& p = *text;
    if (p.starts_with("\xEF\xBB\xBF")) p.erase(0, 3);
    // Runs after the mark is removed. Without a line end the search gives npos and the whole text
    // is kept. Spaces are kept as well, so "my key \r\nnote" yields "my key " with its trailing
    // space.
    p = p.substr(0, p.find_first_of("\r\n"));
    if (p.empty()) return std::unexpected("passphrase file: " + *c.passphraseFile + " holds no passphrase");
    inputs.passphrase = std::move(p);
  }
  return inputs;
}

// The returned function refers to the machine and must not outlive it.
std::function<std::optional<std::string>(const std::string&)> envLookup(Machine& machine) {
  return [&machine](const std::string& name) { return machine.environment->get(name); };
}

// One item of a report.
struct RunItem {
  // Items are built by position in this file, so the order of these fields is part of how they are
  // used: swapping bytes and files, which share a type, would compile and report wrong figures.
  std::string kind, name, outcome, reason;
  uint64_t bytes = 0;
  double seconds = 0;
  uint64_t files = 0;
  std::vector<std::string> log{};
};

// What the JSON report and the summary line are made from.
struct RunRecord {
  std::string command;
  std::string started, ended;
  std::string fingerprintPath;
  // Stays empty when the size is not known; the report then says null, which differs from a size
  // of 0.
  std::optional<uint64_t> fingerprintSize;
  // A backup fills these from its own start and machine, a restore from the manifest, an undo from
  // the journal's header.
  std::string fingerprintCreated, fingerprintMadeOn;
  std::string outcome;  // "complete", "partial", "failed", "stopped by the user"
  std::string reason;
  std::string textReport;
  std::vector<RunItem> items;
  std::vector<std::string> notes;
  std::vector<std::string> log;
  int exitCode = 0;
  std::optional<RunJournal> journal;  // the journal the restore kept, or the one undone
};

// Keys appear in the report in the order they are set here. An existing file at the path is
// replaced.
Status writeJsonReport(const CliContext& ctx, const std::string& path, const RunRecord& r) {
  OrderedJson j;
  j["program"] = "Portavex";
  j["version"] = ctx.version;
  j["command"] = r.command;
  j["machine"] = computerName(ctx.machine);
  j["user"] = ctx.machine.environment->get("USERNAME").value_or("");
  j["started"] = r.started;
  j["ended"] = r.ended;
  j["outcome"] = r.outcome;
  j["reason"] = r.reason;
  j["exitCode"] = r.exitCode;
  OrderedJson fp;
  fp["path"] = r.fingerprintPath;
  fp["size"] = r.fingerprintSize ? OrderedJson(*r.fingerprintSize) : OrderedJson(nullptr);
  fp["created"] = r.fingerprintCreated;
  fp["madeOn"] = r.fingerprintMadeOn;
  j["fingerprint"] = fp;
  j["textReport"] = r.textReport;
  // The key is absent, not null, for a run that ended before it had a journal, so readers have to
  // test for it.
  if (r.journal) {
    OrderedJson journal;
    journal["id"] = r.journal->id;
    journal["folder"] = r.journal->folder;
    journal["bytes"] = r.journal->bytes;
    journal["error"] = r.journal->error;
    j["journal"] = journal;
  }
  OrderedJson items = OrderedJson::array();
  for (const auto& item : r.items) {
    OrderedJson i;
    i["kind"] = item.kind;
    i["name"] = item.name;
    i["outcome"] = item.outcome;
    i["reason"] = item.reason;
    i["bytes"] = item.bytes;
    i["files"] = item.files;
    i["seconds"] = item.seconds;
    i["log"] = item.log;
    items.push_back(std::move(i));
  }
  j["items"] = std::move(items);
  j["notes"] = r.notes;
  j["log"] = r.log;
  const std::string text = toJsonIndented(j) + "\n";
  std::ofstream out(pathFromUtf8(path), std::ios::binary | std::ios::trunc);
  out << text;
  // Closing comes before the check because it flushes the buffer: a full disk may show up only
  // here.
  out.close();
  if (!out) return fail("cannot write the report " + path);
  return ok();
}

// Ends a run: the summary line, the JSON report when asked for, the exit code.
int finishRun(const CliContext& ctx, const Command& c, RunRecord& r, double seconds, uint64_t bytes) {
  r.ended = utcNow();
  // A sorted map, so the counts come in alphabetical order of outcome. One failed and two moved
  // items give "Done: partial; 1 failed, 2 moved, 12.0 MB in 1 min 5 s"; each count brings its own
  // comma, and the size follows the last one.
  std::map<std::string, size_t> counts;
  for (const auto& item : r.items) ++counts[item.outcome];
  std::string line = "Done: " + r.outcome + ";";
  for (const auto& [outcome, n] : counts) line += " " + std::to_string(n) + " " + outcome + ",";
  line += " " + formatSize(bytes) + " in " + durationText(seconds);
  if (!r.reason.empty()) line += "; " + r.reason;
  ctx.err << line << std::endl;
  if (c.report) {
    if (auto s = writeJsonReport(ctx, *c.report, r); !s) {
      ctx.err << "portavex: " << s.error().message << std::endl;
      // The run's own outcome stands; a missing report is told but does not hide it.
      if (r.exitCode == kExitDone) r.exitCode = kExitPartial;
    }
  }
  // Read after the report attempt, since a failed write turns a full success into a partial one.
  // The other codes are left alone, so a failed or stopped run keeps its own.
  return r.exitCode;
}

// ---- list -------------------------------------------------------------------

Result<std::shared_ptr<const SnapshotData>> analyse(CliContext& ctx) {
  // The store lives only for this call, while the snapshot is shared and stays valid for the
  // caller. It is read straight after the analysis call with no waiting, and a null snapshot
  // counts as failure, with the store's own error as the reason if there is one.
  AnalysisStore store;
  backgroundSnapshot(ctx.machine, store);
  auto snap = store.snapshot();
  if (!snap) {
    std::string why = store.progress().Error;
    return fail("the analysis failed" + (why.empty() ? std::string() : ": " + why));
  }
  return snap;
}

// Prints to ctx.out as JSON or as indented text from the same tabs and sizes. It does not pass
// through finishRun(), so there is no summary line and no run report.
int runList(const Command& c, CliContext& ctx) {
  auto snap = analyse(ctx);
  if (!snap) {
    ctx.err << "portavex: " << snap.error().message << std::endl;
    return kExitNothingDone;
  }
  SizeTable sizes;
  measureSnapshot(ctx.machine, ctx.folders, **snap, sizes);
  const auto tabs = selectionTabs(*ctx.machine.files, **snap, windowsFolderOf(ctx.machine));
  if (c.json) {
    OrderedJson items = OrderedJson::array();
    for (size_t k = 0; k < tabs.size(); ++k) {
      const SelectionTab& tab = tabs[k];
      for (const auto& row : tab.Rows) {
        OrderedJson i;
        // The kind as the selection file names it.
        i["kind"] = selectionKindName(static_cast<SelectionKind>(k));
        i["field"] = tab.Field;
        i["name"] = row.Value;
        i["label"] = row.Name;
        OrderedJson facts = OrderedJson::object();
        // Facts are keyed by label, so if two facts of a row share one, the later text replaces
        // the earlier. The text form below prints both.
        for (const auto& f : row.Facts) facts[f.Label] = f.Text;
        i["facts"] = std::move(facts);
        if (!row.List.empty()) i["list"] = row.List;
        i["windowsComponent"] = row.System;
        auto size = sizes.get(tab.Field, row.Value);
        // Null means the size was not measured; an item measured as empty has 0.
        i["bytes"] = size ? OrderedJson(*size) : OrderedJson(nullptr);
        items.push_back(std::move(i));
      }
    }
    OrderedJson doc;
    doc["machine"] = computerName(ctx.machine);
    doc["items"] = std::move(items);
    ctx.out << toJsonIndented(doc) << "\n";
    return kExitDone;
  }
  for (const auto& tab : tabs) {
    ctx.out << tab.Label << " (" << tab.Rows.size() << ")\n";
    for (const auto& row : tab.Rows) {
      ctx.out << "  " << row.Value;
      if (row.Name != row.Value) ctx.out << "  [" << row.Name << "]";
      if (auto size = sizes.get(tab.Field, row.Value)) ctx.out << "  " << formatSize(*size);
      if (row.System) ctx.out << "  (Windows component)";
      ctx.out << "\n";
      for (const auto& f : row.Facts) ctx.out << "      " << f.Label << ": " << f.Text << "\n";
      for (const auto& e : row.List) ctx.out << "      - " << e << "\n";
    }
  }
  return kExitDone;
}

// ---- selection ----------------------------------------------------------------

void noteUnmatched(const MatchedSelection& m, RunRecord& r, CliContext& ctx) {
  // Indexed by the numeric value of the kind, so the order must follow SelectionKind.
  static const char* const kKinds[kSelectionKinds] = {"Application", "Service",        "Task",
                                                      "Variable",    "File or folder", "User folder"};
  for (const auto& u : m.unmatched) {
    const char* kind = kKinds[static_cast<size_t>(u.kind)];
    // An entry that names one thing becomes an item, and its outcome later keeps the run from
    // counting as complete. An entry that is not such a name only leaves a note and does not
    // change the exit code.
    if (u.named) {
      r.items.push_back({kind, u.entry, kNotOnThisMachine, "the selection file names it; this machine has none", 0, 0});
      ctx.err << kNotOnThisMachine << ": " << kind << " " << u.entry << std::endl;
    } else {
      r.notes.push_back(std::string(selectionKindName(u.kind)) + " entry " + quote(u.entry) + " matched nothing");
    }
  }
}

// ---- backup -------------------------------------------------------------------

// The fingerprint on its way to a file beside its final place.
class FileSink : public FingerprintSink {
 public:
  // Keeps a reference, so the file must stay open until packing is over.
  explicit FileSink(PrivateFile& file) : file_(file) {}
  Status write(const void* data, size_t size) override {
    // Checked at each write, so a stop takes effect in the middle of a large item: the failed
    // status travels back through the packing.
    if (stopRequested()) return fail(kStoppedByUser);
    if (auto s = file_.write(data, size); !s) return s;
    // Counted after the write succeeded, so the total is what the file received; it becomes the
    // reported fingerprint size.
    sent_ += size;
    return ok();
  }
  Status start(const std::string&) override { return ok(); }
  // Passes on the status of the close, so an error that surfaces only then still fails the run.
  Status finish() override { return file_.close(); }
  uint64_t sentBytes() const override { return sent_; }

 private:
  PrivateFile& file_;
  uint64_t sent_ = 0;
};

// Checks the written fingerprint the way a restore opens it: every chunk
// authenticated and the archive's directory read (for the plain zip, the
// directory alone).
Status verifyFingerprint(const fs::path& path, const Settings& settings, const std::string& passphrase, bool sealed) {
  std::shared_ptr<PositionedFile> archive;
  if (sealed) {
    auto opened = openFingerprint(path, settings, passphrase, FingerprintForm::Sealed);
    if (!opened) return fail(opened.error().detail);
    archive = std::move(opened->archive);
  } else {
    auto file = openPositionedFile(path);
    if (!file) return fail(file.error().message);
    archive = std::move(*file);
  }
  auto zip = ZipReader::open(archive);
  if (!zip) return fail("the archive does not read back: " + zip.error().message);
  return ok();
}

// Packs into a temporary file beside the target, reads that back, and only then renames it into
// place. Until the rename, whatever is at the target path stays untouched, and failures after the
// file is created remove it. The order matters: verification needs the finished file, and the
// rename must come after verification.
int runBackup(const Command& c, CliContext& ctx, Inputs inputs) {
  RunRecord r;
  r.command = "backup";
  r.started = utcNow();
  const auto began = std::chrono::steady_clock::now();
  ThreadLogCapture capture;
  // Fills in the end of the record and hands it to finishRun(), so the returns below all give a
  // summary and a log. Elapsed time comes from the steady clock, which a change of the system time
  // does not move.
  auto ended = [&](int code, std::string outcome, std::string reason, uint64_t bytes) {
    r.exitCode = code;
    r.outcome = std::move(outcome);
    r.reason = std::move(reason);
    r.log = capture.lines();
    return finishRun(ctx, c, r, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), bytes);
  };
  const fs::path outPath = pathFromUtf8(c.out);
  r.fingerprintPath = c.out;

  auto snap = analyse(ctx);
  if (!snap) return ended(kExitNothingDone, "failed", snap.error().message, 0);
  if (stopRequested()) return ended(kExitStopped, kStoppedByUser, kStoppedByUser, 0);
  const auto tabs = selectionTabs(*ctx.machine.files, **snap, windowsFolderOf(ctx.machine));

  BackupSelection selection;
  // Pointers in the order of SelectionKind, so that index k means the same kind here, in the tabs
  // and in the matched values.
  std::vector<std::string>* lists[] = {&selection.Apps,    &selection.Services, &selection.Tasks,
                                       &selection.EnvVars, &selection.Files,    &selection.UserFolders};
  if (!inputs.rules) {
    // Everything the page offers that is not part of Windows.
    for (size_t k = 0; k < tabs.size() && k < 4; ++k)
      for (const auto& row : tabs[k].Rows)
        if (!row.System) lists[k]->push_back(row.Value);
  } else {
    // The first four kinds are matched against the tabs and user folders against the environment.
    // Files get no candidates; the lookup passed to the matcher tells whether a path exists on
    // this machine.
    std::array<std::vector<SelectionCandidate>, kSelectionKinds> candidates;
    for (size_t k = 0; k < tabs.size() && k < 4; ++k) {
      for (const auto& row : tabs[k].Rows) {
        // The value is what gets selected; value and display name are both offered for matching,
        // so a rule may use either.
        SelectionCandidate cand{row.Value, {row.Value, row.Name}, ""};
        for (const auto& f : row.Facts)
          if (f.Label == "Publisher") cand.publisher = f.Text;
        candidates[k].push_back(std::move(cand));
      }
    }
    // The user's own folders this user has, by name or by place.
    for (const UserFolder& folder : findUserFolders(*ctx.machine.environment))
      candidates[static_cast<size_t>(SelectionKind::KnownFolders)].push_back(
          {folder.Name, {folder.Name, folder.Path}, ""});
    MatchedSelection m = matchSelection(*inputs.rules, candidates, envLookup(ctx.machine), [&](const std::string& p) {
      return static_cast<bool>(ctx.machine.files->status(pathFromUtf8(p)));
    });
    // Comes before the check for an empty selection, which looks at the items noted here.
    noteUnmatched(m, r, ctx);
    for (size_t k = 0; k < kSelectionKinds; ++k) *lists[k] = std::move(m.values[k]);
  }
  // If the file named something this machine lacks, that item is already recorded and the exit
  // code is the partial one; if the rules merely matched nothing, it says that nothing was done.
  if (selection.empty())
    return ended(r.items.empty() ? kExitNothingDone : kExitPartial, "failed", "nothing on this machine to pack", 0);
  // Copied before the original moves into the selection, because the job takes the selection away
  // and the finished file still has to be opened for verification.
  const std::string passphrase = inputs.passphrase;
  selection.Passphrase = std::move(inputs.passphrase);

  // Beside the target means in the same folder, so the final rename does not have to cross
  // volumes.
  auto temp = createFileBeside(outPath);
  if (!temp) return ended(kExitNothingDone, "failed", "cannot write beside " + c.out + ": " + temp.error().message, 0);
  auto& [tempPath, file] = *temp;
  // The handle is released first, since Windows may refuse to delete an open file. The error code
  // form keeps a failed removal from throwing over the real reason for ending.
  auto dropTemp = [&] {
    file.reset();
    std::error_code ec;
    fs::remove(tempPath, ec);
  };

  BackupJob job("cli", std::move(selection), std::chrono::steady_clock::now);
  auto handed = job.start();
  FileSink sink(*file);
  // Guards the flag that ends the progress thread.
  std::mutex mutex;
  std::condition_variable wake;
  bool over = false;
  // Progress on standard error: each finished item, and at most once a second
  // the item at work with the same figures the page shows.
  size_t shown = 0;
  // The shown count is the position of the next item to tell. It needs no lock: the progress
  // thread alone uses it until the join, and this thread afterwards.
  auto showDone = [&] {
    for (const auto& item : job.itemsDone(shown)) {
      ++shown;
      ctx.err << item.Outcome << ": " << item.Kind << " " << item.Name << " (" << formatSize(item.BytesRead) << ", "
              << secondsText(item.Seconds) << ")" << (item.Reason.empty() ? "" : "; " + item.Reason) << std::endl;
    }
  };
  std::thread progress([&] {
    std::unique_lock lock(mutex);
    auto lastLine = std::chrono::steady_clock::now();
    // False means 200 ms passed without the end, so another round is due; true ends the loop at
    // once. Finished items are therefore told within about a fifth of a second, and the line for
    // the current item is held to one per second.
    while (!wake.wait_for(lock, std::chrono::milliseconds(200), [&] { return over; })) {
      showDone();
      const auto now = std::chrono::steady_clock::now();
      if (now - lastLine < std::chrono::seconds(1)) continue;
      lastLine = now;
      JobReport rep = job.report();
      if (rep.Item.empty()) continue;
      std::string line = "packing " + rep.Item + ": " + formatSize(rep.BytesRead);
      // Guards the division below. The share is capped because an estimate can be too low: 150
      // bytes read against an estimate of 120 would give 125%.
      if (rep.EstimatedBytes && *rep.EstimatedBytes > 0) {
        line += " of " + formatSize(*rep.EstimatedBytes) + " (" +
                std::to_string(std::min<uint64_t>(100, rep.BytesRead * 100 / *rep.EstimatedBytes)) + "%)";
      }
      if (rep.SecondsLeft) line += ", " + durationText(*rep.SecondsLeft) + " left";
      ctx.err << line << std::endl;
    }
  });
  FingerprintRun run =
      makeFingerprint({ctx.machine, ctx.folders, snap->get(), nullptr, ctx.settings, ctx.workDir, c.plain},
                      std::move(*handed), sink, &job);
  {
    // Set under the mutex so that the change cannot fall between the thread's test of the flag and
    // its going to sleep, where the notification would be lost.
    std::lock_guard lock(mutex);
    over = true;
  }
  wake.notify_all();
  progress.join();
  // Tells the items that finished after the thread's last round; calling it before the join would
  // race on the count.
  showDone();

  for (const auto& item : run.report.Items)
    r.items.push_back(
        {item.Kind, item.Name, item.Outcome, item.Reason, item.BytesRead, item.Seconds, item.Files, item.LogLines});
  r.textReport = run.reportPath;
  const uint64_t bytes = run.report.BytesRead;
  // Tested before the status, because a stop makes the sink fail and would otherwise be reported
  // as an ordinary failure.
  if (stopRequested()) {
    dropTemp();
    return ended(kExitStopped, kStoppedByUser, kStoppedByUser, bytes);
  }
  if (!run.status) {
    dropTemp();
    return ended(kExitNothingDone, "failed", run.status.error().message, bytes);
  }
  // Closes this handle before the file is opened for reading and then renamed.
  file.reset();
  // The name the run reports for its output decides whether the sealed form or the plain zip is
  // expected.
  if (auto s = verifyFingerprint(tempPath, ctx.settings, passphrase, run.report.FileName == "fingerprint.dat"); !s) {
    dropTemp();
    return ended(kExitNothingDone, "failed", "the written fingerprint does not verify: " + s.error().message, bytes);
  }
  std::error_code ec;
  // Replaces a file already at the target.
  fs::rename(tempPath, outPath, ec);
  if (ec) {
    dropTemp();
    return ended(kExitNothingDone, "failed", "cannot put the fingerprint at " + c.out + ": " + ec.message(), bytes);
  }
  r.fingerprintSize = sink.sentBytes();
  r.fingerprintCreated = r.started;
  r.fingerprintMadeOn = computerName(ctx.machine);
  // Items the selection file named in vain are in this list too, so a run that packed everything
  // it found is still partial when one of those is missing.
  const bool whole = std::all_of(r.items.begin(), r.items.end(), [](const RunItem& i) { return i.outcome == "moved"; });
  return ended(whole ? kExitDone : kExitPartial, whole ? "complete" : "partial", "", bytes);
}

// ---- restore ------------------------------------------------------------------

int runRestore(const Command& c, CliContext& ctx, Inputs inputs) {
  // A dry run takes the same path as a real one up to the plan, then prints the plan and returns,
  // so both judge the same selection.
  RunRecord r;
  r.command = c.dryRun ? "restore --dry-run" : "restore";
  r.started = utcNow();
  r.fingerprintPath = c.in;
  const auto began = std::chrono::steady_clock::now();
  ThreadLogCapture capture;
  auto ended = [&](int code, std::string outcome, std::string reason, uint64_t bytes) {
    r.exitCode = code;
    r.outcome = std::move(outcome);
    r.reason = std::move(reason);
    r.log = capture.lines();
    return finishRun(ctx, c, r, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), bytes);
  };
  // Refused as a whole, as the page does: without administrator rights every
  // item would fail on its own.
  if (!c.dryRun && !runsElevated(ctx.machine)) return ended(kExitNotElevated, "failed", kRestoreNeedsAdministrator, 0);

  const fs::path inPath = pathFromUtf8(c.in);
  // Wanted for the report alone. A failure is passed over here because opening the file next gives
  // the reason.
  if (auto st = ctx.machine.files->status(inPath); st) r.fingerprintSize = st->size;
  auto opened = openFingerprint(inPath, ctx.settings, inputs.passphrase);
  // Overwritten right after its use and before the result is tested, so the failing path clears
  // this buffer as well.
  wipe(inputs.passphrase.data(), inputs.passphrase.size());
  if (!opened) return ended(kExitNothingDone, "failed", opened.error().detail, 0);
  RestoreState state;
  if (auto s = loadBackupArchive(state, opened->archive, opened->protection); !s)
    return ended(kExitNothingDone, "failed", "Could not load backup: " + s.error().message, 0);
  const BackupManifest& manifest = *state.Manifest;
  r.fingerprintCreated = manifest.Created;
  r.fingerprintMadeOn = manifest.MachineName;
  auto zipOpened = ZipReader::open(state.Archive);
  if (!zipOpened)
    return ended(kExitNothingDone, "failed", "the archive cannot be read: " + zipOpened.error().message, 0);
  const ZipReader& zip = *zipOpened;

  // What the fingerprint holds, by kind, under the names the listing shows.
  const std::map<std::string, std::string>* maps[] = {&manifest.Apps,    &manifest.Services, &manifest.Tasks,
                                                      &manifest.EnvVars, &manifest.Files,    &manifest.UserFolders};
  // Pairs of field and name, the form in which planRestore() takes its choice.
  RestoreSelection selection;
  if (!inputs.rules) {
    for (size_t k = 0; k < kSelectionKinds; ++k)
      for (const auto& name : mapsKeysSorted(*maps[k]))
        selection.emplace_back(selectionKindField(static_cast<SelectionKind>(k)), name);
  } else {
    std::array<std::vector<SelectionCandidate>, kSelectionKinds> candidates;
    for (size_t k = 0; k < kSelectionKinds; ++k) {
      for (const auto& name : mapsKeysSorted(*maps[k])) {
        SelectionCandidate cand{name, {name}, ""};
        // A rule can give the application without the key's prefix. The key itself stays the
        // selected value, as the manifest is looked up by it.
        if (name.starts_with(kUserAppKeyPrefix)) cand.names.push_back(name.substr(kUserAppKeyPrefix.size()));
        // Tasks also match by their full name, besides the key the manifest uses.
        if (k == static_cast<size_t>(SelectionKind::Tasks)) cand.names.push_back(fullTaskName(name));
        candidates[k].push_back(std::move(cand));
      }
    }
    // Files are matched against the fingerprint's paths, not this machine's.
    MatchedSelection m = matchSelection(*inputs.rules, candidates, envLookup(ctx.machine), [&](const std::string& p) {
      // Compared without regard to case, so c:\data\a.txt in the rules finds C:\Data\A.txt; the
      // loop below then puts the manifest's spelling in its place.
      return std::any_of(manifest.Files.begin(), manifest.Files.end(),
                         [&](const auto& f) { return equalFold(f.first, p); });
    });
    // A file entry names the path as the fingerprint holds it.
    for (auto& path : m.values[static_cast<size_t>(SelectionKind::Files)]) {
      for (const auto& f : manifest.Files)
        if (equalFold(f.first, path)) path = f.first;
    }
    noteUnmatched(m, r, ctx);
    for (size_t k = 0; k < kSelectionKinds; ++k)
      for (const auto& v : m.values[k]) selection.emplace_back(selectionKindField(static_cast<SelectionKind>(k)), v);
  }
  // Splits the selection into items to restore and skipped ones with their problems. The real run
  // and the dry run both work from this result.
  const RestorePlan plan = planRestore(manifest, zip, selection);

  if (c.dryRun) {
    // What the restore listing shows of each selected item; nothing is changed.
    const auto facts = describeItems(ctx.machine, manifest, zip);
    ctx.out << "Fingerprint " << c.in << (manifest.MachineName.empty() ? "" : ", made on " + manifest.MachineName)
            << (manifest.Created.empty() ? "" : " at " + createdText(manifest.Created)) << "\n";
    for (const auto& item : plan.items) {
      static const char* const kLabels[kSelectionKinds] = {"Application", "Service",        "Task",
                                                           "Variable",    "File or folder", "User folder"};
      const char* field = selectionKindField(static_cast<SelectionKind>(item.kind));
      ctx.out << kLabels[item.kind] << " " << item.name << " (" << formatSize(item.bytes) << ")\n";
      // An item without facts still gets its heading line and its place in the report.
      if (auto it = facts.find({field, item.name}); it != facts.end()) {
        for (const auto& w : it->second.Writes) ctx.out << "    writes: " << w << "\n";
        for (const auto& w : it->second.Warnings) ctx.out << "    warning: " << w << "\n";
      }
      r.items.push_back({kLabels[item.kind], item.name, "would be restored", "", item.bytes, 0});
    }
    for (const auto& s : plan.skipped) {
      ctx.out << "refused: " << s.kind << " " << s.name;
      for (const auto& p : s.problems) ctx.out << "; " << p;
      ctx.out << "\n";
      r.items.push_back({s.kind, s.name, outcomeText(s.outcome), s.problems.empty() ? "" : s.problems.front(), 0, 0});
    }
    ctx.out.flush();
    // Here complete means that nothing was refused and nothing named was missing; warnings do not
    // count against it.
    const bool whole = plan.skipped.empty() && std::none_of(r.items.begin(), r.items.end(), [](const RunItem& i) {
                         return i.outcome == kNotOnThisMachine;
                       });
    return ended(whole ? kExitDone : kExitPartial, whole ? "complete" : "partial", "nothing was changed (dry run)", 0);
  }

  // Refused or missing items alone do not end the run here; they go on so that each is told and
  // reported.
  if (plan.items.empty() && plan.skipped.empty() && r.items.empty())
    return ended(kExitNothingDone, "failed", "nothing selected to restore", 0);

  RestoreContext rc{ctx.machine};
  rc.fingerprintName = c.in;
  if (c.existing) rc.existingFiles = *existingFilesChoice({*c.existing});
  std::vector<std::string> names;
  for (const auto& item : plan.items) names.push_back(item.name);
  // Holds the counters the two threads share: the hooks below feed it, and the progress thread
  // reads snapshots of it.
  RestoreJob job(1, names, plan.totalBytes);
  job.started();
  std::mutex mutex;
  std::condition_variable wake;
  bool over = false;
  std::thread progress([&] {
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, std::chrono::seconds(1), [&] { return over; })) {
      JobSnapshot s = job.snapshot();
      // The item number counts from one and is zero before the first item starts, when indexing
      // with it minus one would run out of range.
      if (s.itemNumber == 0) continue;
      std::string line = "restoring " + s.itemNames[s.itemNumber - 1] + ": " + formatSize(s.bytesWritten);
      if (s.bytesTotal > 0)
        line += " of " + formatSize(s.bytesTotal) + " (" +
                std::to_string(std::min<uint64_t>(100, s.bytesWritten * 100 / s.bytesTotal)) + "%)";
      if (s.secondsLeft) line += ", " + durationText(*s.secondsLeft) + " left";
      ctx.err << line << std::endl;
    }
  });
  // One line per item as it ends; the items that never started (refused, or
  // held back by the free-space check) are told once the run is over.
  size_t shown = 0;
  auto reasonOf = [](const ItemResult& item) {
    std::string reason;
    for (const auto& p : item.problems) reason += (reason.empty() ? "" : "; ") + p;
    return reason;
  };
  // Takes the same mutex the progress thread holds while it prints, so their lines do not mix. The
  // reason is put together first to keep the lock short.
  auto showDone = [&](const ItemResult& item) {
    const std::string reason = reasonOf(item);
    std::lock_guard lock(mutex);
    ++shown;
    ctx.err << outcomeText(item.outcome) << ": " << item.kind << " " << item.name << " (" << formatSize(item.bytes)
            << ", " << secondsText(item.seconds) << ")" << (reason.empty() ? "" : "; " + reason) << std::endl;
  };
  RunHooks hooks;
  hooks.itemStarted = [&](size_t i) { job.itemStarted(i); };
  hooks.wrote = [&](uint64_t n) { job.wrote(n); };
  hooks.itemFinished = showDone;
  RestoreOutcome outcome = restoreFromPlan(rc, zip, plan, ctx.workDir, hooks);
  {
    std::lock_guard lock(mutex);
    over = true;
  }
  wake.notify_all();
  progress.join();
  // Starts at the number of items already told: with five results and three told, indexes 3 and 4
  // remain. This relies on the results of items that ran coming first. The start is read once, so
  // the count growing inside showDone() does no harm.
  for (size_t i = shown; i < outcome.results.size(); ++i) showDone(outcome.results[i]);

  uint64_t bytes = 0;
  bool noSpace = false;
  for (const auto& item : outcome.results) {
    r.items.push_back({item.kind, item.name, outcomeText(item.outcome), reasonOf(item), item.bytes, item.seconds,
                       item.files, item.logLines});
    bytes += item.bytes;
    // The free-space check refuses the whole run before anything is written.
    if (item.outcome == ItemOutcome::Failed && !item.problems.empty() &&
        item.problems.front().starts_with("nothing was restored: "))
      noSpace = true;
  }
  r.textReport = outcome.reportFile;
  r.journal = outcome.journal;
  // Told before the stop check, because a stopped restore may have written items already and the
  // user needs the id to undo them.
  if (!outcome.journal.id.empty())
    ctx.err << "The restore journal " << outcome.journal.id << " holds " << formatSize(outcome.journal.bytes)
            << "; undo it with: portavex.exe undo " << outcome.journal.id << std::endl;
  if (stopRequested()) return ended(kExitStopped, kStoppedByUser, kStoppedByUser, bytes);
  if (noSpace) return ended(kExitNothingDone, "failed", "not enough free space; nothing was restored", bytes);
  // Only the outcome "restored" counts, so refused, failed or missing items each make the run
  // partial.
  const bool whole =
      std::all_of(r.items.begin(), r.items.end(), [](const RunItem& i) { return i.outcome == "restored"; });
  return ended(whole ? kExitDone : kExitPartial, whole ? "complete" : "partial", "", bytes);
}

// ---- undo ---------------------------------------------------------------------

constexpr char kUndoNeedsAdministrator[] =
    "Undoing a restore needs administrator rights; start Portavex with Run as administrator";

// Lists the journals or undoes one of them. Rights are checked before either, so even the list
// needs an elevated process.
int runUndo(const Command& c, CliContext& ctx) {
  RunRecord r;
  r.command = "undo";
  r.started = utcNow();
  const auto began = std::chrono::steady_clock::now();
  ThreadLogCapture capture;
  auto ended = [&](int code, std::string outcome, std::string reason) {
    r.exitCode = code;
    r.outcome = std::move(outcome);
    r.reason = std::move(reason);
    r.log = capture.lines();
    return finishRun(ctx, c, r, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 0);
  };
  // The journals are the administrators' alone, and an undo writes where a restore did.
  if (!runsElevated(ctx.machine)) return ended(kExitNotElevated, "failed", kUndoNeedsAdministrator);
  auto root = journalRoot(*ctx.machine.environment);
  if (!root) return ended(kExitNothingDone, "failed", "no restore journals here: " + root.error().message);
  std::vector<JournalRecord> journals = listJournals(*root);

  // Returns without finishRun(), so a listing has no summary line and no JSON report. In the state
  // column undone wins over a missing end, so a restore that stopped early and was then undone
  // reads "undone".
  if (c.undoList) {
    if (journals.empty()) ctx.out << "No restores on this machine.\n";
    uint64_t total = 0;
    for (const auto& j : journals) {
      total += j.bytes;
      ctx.out << j.id << "  " << j.header.started << "  " << j.header.fingerprint
              << (j.header.madeOn.empty() ? "" : " made on " + j.header.madeOn) << "  " << j.header.items
              << (j.header.items == 1 ? " item  " : " items  ") << formatSize(j.bytes)
              << (j.undone ? "  undone" : (j.ended ? "" : "  stopped before its end")) << "\n";
    }
    if (!journals.empty()) ctx.out << "Journals take " << formatSize(total) << " in " << utf8FromPath(*root) << "\n";
    ctx.out.flush();
    return kExitDone;
  }

  // Points into the journals vector, which must not change until the undo is over.
  const JournalRecord* chosen = nullptr;
  if (c.undoLast) {
    // Walks from the back and takes the first entry not yet undone, so repeated calls work
    // backwards through the list.
    for (auto it = journals.rbegin(); it != journals.rend() && !chosen; ++it)
      if (!it->undone) chosen = &*it;
    if (!chosen) return ended(kExitNothingDone, "failed", "no restore on this machine is left to undo");
  } else {
    for (const auto& j : journals)
      if (j.id == c.undoId) chosen = &j;
    if (!chosen)
      return ended(kExitNothingDone, "failed",
                   "no restore " + c.undoId + " on this machine (portavex.exe undo --list names them)");
    // Naming an undone restore is an error, whereas the choice of the last one simply passes over
    // it.
    if (chosen->undone) return ended(kExitNothingDone, "failed", "the restore " + chosen->id + " was undone already");
  }
  r.fingerprintPath = chosen->header.fingerprint;
  r.fingerprintCreated = chosen->header.created;
  r.fingerprintMadeOn = chosen->header.madeOn;
  r.journal = RunJournal{chosen->id, utf8FromPath(chosen->folder), chosen->bytes, ""};
  ctx.err << "Undoing the restore " << chosen->id << " of " << chosen->header.started << std::endl;

  auto joined = [](const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += (text.empty() ? "" : "; ") + l;
    return text;
  };
  UndoOutcome outcome = undoRestore(ctx.machine, *chosen, ctx.workDir, [&](const ItemResult& item) {
    // Problems explain a failure; without any, the notes are shown, so an item that went well can
    // still say something.
    const std::string reason = joined(item.problems.empty() ? item.notes : item.problems);
    ctx.err << outcomeText(item.outcome) << ": " << item.kind << " " << item.name
            << (reason.empty() ? "" : "; " + reason) << std::endl;
  });
  // Bytes and files are given as 0, since an undo does not report these figures.
  for (const auto& item : outcome.results)
    r.items.push_back({item.kind, item.name, outcomeText(item.outcome),
                       joined(item.problems.empty() ? item.notes : item.problems), 0, item.seconds, 0, item.logLines});
  r.textReport = outcome.reportFile;
  const bool whole = everythingRestored(outcome.results);
  return ended(whole ? kExitDone : kExitPartial, whole ? "complete" : "partial", "");
}

}  // namespace

// Verbs that need no input files return from the switch; backup and restore leave it to read
// theirs first.
int runCommand(const Command& c, CliContext& ctx) {
  switch (c.verb) {
    case Verb::Serve:
      // Serving is not done here, so this verb counts as a usage error.
      return kExitUsage;
    case Verb::Help:
      ctx.out << usageText();
      return kExitDone;
    case Verb::Version:
      ctx.out << "Portavex " << ctx.version << "\n";
      return kExitDone;
    case Verb::List:
      return runList(c, ctx);
    case Verb::Undo:
      return runUndo(c, ctx);
    case Verb::Backup:
    case Verb::Restore:
      break;
  }
  // The selection file and the passphrase are read and checked before anything
  // is read from the machine.
  auto inputs = readInputs(c);
  // Ends before a run record exists, so bad input gives the usage text and no JSON report, even if
  // one was asked for.
  if (!inputs) {
    ctx.err << "portavex: " << inputs.error() << "\n" << usageText();
    return kExitUsage;
  }
  return c.verb == Verb::Backup ? runBackup(c, ctx, std::move(*inputs)) : runRestore(c, ctx, std::move(*inputs));
}

}  // namespace pvx
