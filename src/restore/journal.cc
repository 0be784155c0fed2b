/*
 * Keeps a durable log of what a restore changes, one JSON object per line, in a folder of its own
 * that also holds the old copies of replaced files. A journal is started with a header or resumed
 * from its folder; callers then announce each change before making it, and registry writes are
 * also read back afterwards. Every append made through a journal object passes through one locked
 * function, which also guards the copy counter and the registry bookkeeping. Free functions read
 * the lines back into a record, list and mark journals, and delete them.
 */
#include "restore/journal.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/text.h"
#include "base/utf8_path.h"
#include "platform/file_system.h"
#include "restore/reg_filter.h"

namespace pvx {
namespace fs = std::filesystem;

namespace {

// The UTC time in the header's form, and the folder name's form.
std::pair<std::string, std::string> utcStamps() {
  using namespace std::chrono;
  // The clock is read once, so the header's time and the folder name cannot disagree.
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  const int y = static_cast<int>(date.year());
  const unsigned mo = static_cast<unsigned>(date.month()), d = static_cast<unsigned>(date.day());
  const int h = static_cast<int>(time.hours().count()), mi = static_cast<int>(time.minutes().count()),
            s = static_cast<int>(time.seconds().count());
  char iso[40], name[40];
  std::snprintf(iso, sizeof iso, "%04d-%02u-%02uT%02d:%02d:%02dZ", y, mo, d, h, mi, s);
  // The time part has no colons, which Windows does not allow in file names: 07:08:09 becomes
  // 070809. Fixed widths with leading zeros keep the text order equal to the time order.
  std::snprintf(name, sizeof name, "%04d-%02u-%02u-%02d%02d%02d", y, mo, d, h, mi, s);
  return {iso, name};
}

// The hive is spelled by hiveName whichever alias the input used, so after foldCase the same key
// gives the same text and can be looked up in createdKeys_ and values_.
std::string keyText(Hive hive, const std::string& path) { return std::string(hiveName(hive)) + "\\" + path; }

// The parent of a "\" separated registry path; "" at the top.
std::string parentKey(const std::string& path) {
  const size_t cut = path.rfind('\\');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// The 64-bit view is named explicitly, so a 32-bit process reads the same keys. Reads before and
// after a change must both use it, or they would describe different places.
constexpr uint32_t kRead64 = kKeyRead | kKeyWow64_64Key;

// Flattens the nested config and the three settings kept beside it into one object.
OrderedJson configJson(const FullServiceConfig& full) {
  const ServiceConfig& c = full.config;
  OrderedJson j;
  j["serviceType"] = c.serviceType;
  j["startType"] = c.startType;
  j["errorControl"] = c.errorControl;
  j["binaryPathName"] = c.binaryPathName;
  j["loadOrderGroup"] = c.loadOrderGroup;
  j["dependencies"] = c.dependencies;
  j["serviceStartName"] = c.serviceStartName;
  j["displayName"] = c.displayName;
  j["description"] = full.description;
  j["delayedAutoStart"] = full.delayedAutoStart;
  j["sidType"] = full.sidType;
  return j;
}

}  // namespace

Result<fs::path> journalRoot(Environment& environment) {
  auto programData = environment.get("ProgramData");
  // An empty value is refused as well: it would leave a relative path, and the journals would land
  // below the current directory.
  if (!programData || programData->empty()) return fail("this machine names no ProgramData folder");
  return pathFromUtf8(*programData) / "Portavex" / "Restores";
}

// Splits at the first backslash: "HKLM\Software\X" gives LocalMachine and "Software\X". The hive
// matches in any case, while the path keeps its own. A bare hive gives an empty path, and any
// other hive gives nullopt, which the journal's methods here skip without an error.
std::optional<std::pair<Hive, std::string>> splitRegistryKey(const std::string& key) {
  const size_t cut = key.find('\\');
  const std::string hive = toLowerAscii(key.substr(0, cut));
  const std::string path = cut == std::string::npos ? std::string() : key.substr(cut + 1);
  if (hive == "hkey_local_machine" || hive == "hklm") return std::pair{Hive::LocalMachine, path};
  if (hive == "hkey_current_user" || hive == "hkcu") return std::pair{Hive::CurrentUser, path};
  return std::nullopt;
}

Journal::Journal(fs::path folder, std::unique_ptr<DurableLog> log) : folder_(std::move(folder)), log_(std::move(log)) {}

// Makes the root, a new folder below it and the log, then writes the header as the first line. The
// journal is handed out only once that header is appended, because readJournal rejects a folder
// without one.
Result<std::unique_ptr<Journal>> Journal::start(const fs::path& root, const JournalHeader& header) {
  if (auto s = createFolders(root); !s) return fail("cannot make " + utf8FromPath(root) + ": " + s.error().message);
  // Done before the journal's folder exists, so that the old files and registry data are only ever
  // put below a root that is already limited.
  if (auto s = restrictToAdministrators(root); !s)
    return fail("cannot limit " + utf8FromPath(root) + " to administrators: " + s.error().message);
  const auto [iso, name] = utcStamps();
  fs::path folder;
  // Two starts in the same second need different names: the first is the plain stamp, then "-2",
  // "-3" and so on up to "-100". Only a clear "not found" counts as free; any other error is
  // treated as taken and the next name is tried.
  for (int n = 1;; ++n) {
    folder = root / pathFromUtf8(n == 1 ? name : name + "-" + std::to_string(n));
    auto there = fileStatus(folder);
    if (!there && there.error().isNotFound()) break;
    if (n == 100) return fail("no free journal name below " + utf8FromPath(root));
  }
  if (auto s = createFolders(folder / "saved"); !s)
    return fail("cannot make " + utf8FromPath(folder) + ": " + s.error().message);
  auto log = openDurableLog(folder / kJournalFileName);
  if (!log) {
    // The half-made folder goes again. The removal's own error is dropped so that the caller sees
    // why the log failed.
    std::error_code ec;
    fs::remove_all(folder, ec);
    return fail("cannot write the journal in " + utf8FromPath(folder) + ": " + log.error().message);
  }
  std::unique_ptr<Journal> journal(new Journal(folder, std::move(*log)));
  OrderedJson h;
  h["op"] = "header";
  // A start time given by the caller wins in the header, but the folder name comes from the clock
  // in either case.
  h["started"] = header.started.empty() ? iso : header.started;
  h["fingerprint"] = header.fingerprint;
  h["madeOn"] = header.madeOn;
  h["created"] = header.created;
  h["items"] = header.items;
  // The planned list and the existing mode are left out when empty; readJournal yields the same
  // empty values for a missing field.
  if (!header.planned.empty()) {
    OrderedJson planned = OrderedJson::array();
    for (const auto& p : header.planned) {
      OrderedJson item;
      item["kind"] = p.kind;
      item["field"] = p.field;
      item["name"] = p.name;
      planned.push_back(item);
    }
    h["planned"] = planned;
  }
  if (!header.existing.empty()) h["existing"] = header.existing;
  if (auto s = journal->add(h); !s) {
    // The journal owns the open log, and Windows may refuse to delete a file that is still open,
    // so it is destroyed before the folder is removed.
    journal.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
    return fail("cannot write the journal in " + utf8FromPath(folder) + ": " + s.error().message);
  }
  return journal;
}

// Reads the journal first, so a folder without a header is refused before its log is opened for
// writing.
Result<std::unique_ptr<Journal>> Journal::resume(const fs::path& folder) {
  auto record = readJournal(folder);
  if (!record) return fail(record.error());
  auto log = openDurableLog(folder / kJournalFileName);
  if (!log) return fail("cannot write the journal in " + utf8FromPath(folder) + ": " + log.error().message);
  std::unique_ptr<Journal> journal(new Journal(folder, std::move(*log)));
  // The copies saved so far keep their names.
  if (auto saved = listFolder(folder / "saved")) journal->saved_ = saved->size();
  // The count of files can be too low, since fileWriting names a copy before making it and
  // fileNotWritten removes copies. With two files left but an entry naming "saved/5", the counter
  // becomes 5 and the next copy is "saved/6". At most 18 digits are accepted, which fit in 64
  // bits, so stoull cannot overflow.
  for (const auto& e : record->entries) {
    const std::string copy = e.data.value("saved", "");
    if (copy.starts_with("saved/")) {
      const std::string n = copy.substr(6);
      if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos && n.size() < 19)
        journal->saved_ = std::max<uint64_t>(journal->saved_, std::stoull(n));
    }
  }
  return journal;
}

std::string Journal::id() const { return utf8FromPath(folder_.filename()); }

// Takes the lock itself. Methods that already hold mutex_ must call addLocked or appendLocked
// instead.
Status Journal::add(const OrderedJson& entry) {
  std::lock_guard lock(mutex_);
  return addLocked(entry);
}

namespace {
// Zero switches the early exit off.
std::atomic<size_t> endAfterEntries{0};
// Shared by all journals of the process, and counted only while a limit is set.
std::atomic<size_t> entriesWritten{0};
}  // namespace

void endProcessAfterJournalEntries(size_t count) { endAfterEntries = count; }

Status Journal::addLocked(const OrderedJson& entry) { return appendLocked(toJsonLine(entry) + "\n"); }

// Appends one or more complete lines in a single call, with mutex_ held by the caller. Each entry
// ends in one newline, so counting newlines counts entries.
Status Journal::appendLocked(const std::string& lines) {
  auto s = log_->append(lines);
  if (s && endAfterEntries != 0) {
    const size_t count = static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
    // fetch_add gives the total before this batch, so only the batch that crosses the limit ends
    // the process: with a limit of 5, 3 entries before and 4 now, 3 < 5 and 7 >= 5. _Exit runs no
    // destructors or exit handlers, so the disk is left as after a sudden end, with this batch
    // already appended.
    const size_t before = entriesWritten.fetch_add(count);
    if (before < endAfterEntries && before + count >= endAfterEntries) std::_Exit(70);
  }
  return s;
}

// Marks where an item's work begins. readJournal collects these in begun and does not count them
// as changes.
Status Journal::beginItem(const std::string& kind, const std::string& name) {
  OrderedJson j;
  j["op"] = "item";
  j["kind"] = kind;
  j["name"] = name;
  return add(j);
}

// Must be called before the target is written. The lock is held from choosing the copy's number
// until the copy is made, so two threads cannot take the same name. On failure the entry may
// already be in the log, naming a copy that was not made.
Status Journal::fileWriting(const fs::path& target, bool replacing, uint32_t crc, uint64_t size) {
  std::lock_guard lock(mutex_);
  OrderedJson j;
  j["op"] = "file";
  j["path"] = utf8FromPath(target);
  std::string saved;
  if (replacing) {
    // The number is used up even if the append fails, so a name is not handed out twice.
    saved = "saved/" + std::to_string(++saved_);
    j["saved"] = saved;
  }
  j["crc"] = crc;
  j["size"] = size;
  if (auto s = addLocked(j); !s) return s;
  if (replacing) {
    // The entry is on the disk first: a copy the journal does not name would
    // be lost. The old file keeps its place until the new one takes it (a
    // file another program holds is then refused as without a journal); the
    // journal holds a second name of it, or a copy on another volume.
    if (auto s = keepFileAs(target, folder_ / pathFromUtf8(saved)); !s) return s;
    // Remembers only the latest copy for each target, for fileNotWritten to take back.
    lastSaved_[utf8FromPath(target)] = saved;
  }
  return ok();
}

// For a write announced by fileWriting that then did not happen. A target without a remembered
// copy, such as a new file, is left alone with success. The log line stays; only the copy is
// removed. Since the memory of it is erased first, a second call does nothing.
Status Journal::fileNotWritten(const fs::path& target) {
  std::lock_guard lock(mutex_);
  auto it = lastSaved_.find(utf8FromPath(target));
  if (it == lastSaved_.end()) return ok();
  const std::string saved = it->second;
  lastSaved_.erase(it);
  // The old file never left its place: the journal's copy of it goes, and
  // with it the undo's reason to put anything back.
  return removeFile(folder_ / pathFromUtf8(saved));
}

// Records a new checksum and size for a file without saving a copy, so readJournal does not count
// it as a change.
Status Journal::fileRewriting(const fs::path& target, uint32_t crc, uint64_t size) {
  OrderedJson j;
  j["op"] = "rewrite";
  j["path"] = utf8FromPath(target);
  j["crc"] = crc;
  j["size"] = size;
  return add(j);
}

Status Journal::folderCreating(const fs::path& folder) {
  OrderedJson j;
  j["op"] = "folder";
  j["path"] = utf8FromPath(folder);
  return add(j);
}

// Call before the registry text is applied, and registryWritten after. It reads the present state
// of every targeted value and appends it in one batch, so a read error part way leaves the log
// untouched. Only the first old state of a value is kept; a later change to it adds no second
// entry, because the state before it is already the restore's own work.
Status Journal::registryChanging(Registry& registry, const std::string& filteredText) {
  std::lock_guard lock(mutex_);
  std::string lines;
  lastValues_.clear();
  // The backslash test keeps siblings apart: with "A\B" created, "A\B\C" is below it but "A\BC" is
  // not.
  auto underCreated = [&](const std::string& folded) {
    for (const auto& k : createdKeys_)
      if (folded == k || (folded.size() > k.size() && folded.starts_with(k) && folded[k.size()] == '\\')) return true;
    return false;
  };
  // Held apart until the append succeeds. If they went straight into createdKeys_ and values_, a
  // retry after a failed append would skip entries that were never written.
  std::set<std::string> keysNow, valuesNow;
  for (const auto& target : regTargets(filteredText)) {
    auto split = splitRegistryKey(target.key);
    if (!split) continue;
    const auto& [hive, path] = *split;
    const std::string key = keyText(hive, path);
    const std::string folded = foldCase(key);
    // The entry for the created key already covers everything below it, so its values need no old
    // state.
    if (underCreated(folded)) continue;
    auto open = registry.openKey(hive, path, kRead64);
    if (!open && !open.error().isNotFound()) return fail("cannot read " + key + ": " + open.error().message);
    if (!open) {
      // The highest key that is missing goes; everything below it is the restore's.
      std::string top = path;
      // Climbs until a parent opens or cannot be read for another reason. For "A\B\C" with only
      // "A" present, "A\B" is missing and becomes the top, then "A" opens and the climb stops, so
      // the entry names "A\B". If even "A" is missing, the empty parent ends the loop and the
      // entry names "A".
      for (std::string up = parentKey(top); !up.empty(); up = parentKey(up)) {
        auto parent = registry.openKey(hive, up, kRead64);
        if (parent || !parent.error().isNotFound()) break;
        top = up;
      }
      OrderedJson j;
      j["op"] = "key";
      j["key"] = keyText(hive, top);
      lines += toJsonLine(j) + "\n";
      keysNow.insert(foldCase(keyText(hive, top)));
      continue;
    }
    for (const auto& name : target.values) {
      // Added even when the old state is already recorded, because registryWritten must log the
      // new content after each change.
      lastValues_.emplace_back(key, name);
      const std::string id = folded + "|" + foldCase(name);
      if (values_.contains(id) || valuesNow.contains(id)) continue;
      valuesNow.insert(id);
      allValues_.emplace_back(key, name);
      OrderedJson j;
      j["op"] = "value";
      j["key"] = key;
      j["name"] = name;
      auto value = (*open)->queryValue(name);
      if (value) {
        j["type"] = value->type;
        j["data"] = bytesToHex(value->data);
      } else if (value.error().isNotFound()) {
        // No old data exists: the mark tells that the value was absent before the restore.
        j["created"] = true;
      } else {
        return fail("cannot read " + key + " " + name + ": " + value.error().message);
      }
      lines += toJsonLine(j) + "\n";
    }
  }
  // Nothing new to record, but lastValues_ may still be filled for registryWritten.
  if (lines.empty()) return ok();
  if (auto s = appendLocked(lines); !s) return s;
  createdKeys_.insert(keysNow.begin(), keysNow.end());
  values_.insert(valuesNow.begin(), valuesNow.end());
  return ok();
}

// For a key changed again outside registryChanging: selects all values this journal object has
// noted directly in that key, not in its subkeys, and logs their present content.
Status Journal::registryRewritten(Registry& registry, const std::string& key) {
  auto split = splitRegistryKey(key);
  if (!split) return ok();
  const std::string folded = foldCase(keyText(split->first, split->second));
  {
    // The inner scope ends the lock before registryWritten takes the same mutex.
    std::lock_guard lock(mutex_);
    lastValues_.clear();
    for (const auto& [k, name] : allValues_)
      if (foldCase(k) == folded) lastValues_.emplace_back(k, name);
  }
  return registryWritten(registry);
}

// Logs what the values noted in lastValues_ hold now, read back from the registry rather than
// taken from the text that was applied. These lines follow the old states in the log and are not
// counted as changes.
Status Journal::registryWritten(Registry& registry) {
  std::lock_guard lock(mutex_);
  std::string lines;
  for (const auto& [key, name] : lastValues_) {
    auto split = splitRegistryKey(key);
    if (!split) continue;
    OrderedJson j;
    j["op"] = "valueWritten";
    j["key"] = key;
    j["name"] = name;
    auto open = registry.openKey(split->first, split->second, kRead64);
    // A failed open is passed on as the value's error, so both failures take the same branch
    // below.
    auto value = open ? (*open)->queryValue(name) : Result<RawRegistryValue>(std::unexpected(open.error()));
    if (value) {
      j["type"] = value->type;
      j["data"] = bytesToHex(value->data);
    } else {
      j["missing"] = true;
    }
    lines += toJsonLine(j) + "\n";
  }
  // Cleared before the append, so a repeated call without a new change logs nothing, whatever the
  // append returns.
  lastValues_.clear();
  if (lines.empty()) return ok();
  return appendLocked(lines);
}

Status Journal::serviceCreating(const std::string& name) {
  OrderedJson j;
  j["op"] = "serviceCreated";
  j["name"] = name;
  return add(j);
}

// The old configuration must be read before the change, since this entry is its only copy in the
// journal.
Status Journal::serviceChanging(const std::string& name, const FullServiceConfig& old) {
  OrderedJson j;
  j["op"] = "serviceChanged";
  j["name"] = name;
  j["config"] = configJson(old);
  return add(j);
}

// Without an old definition the entry has no "old" field, which keeps "none before" distinct from
// an empty one. Hex carries the definition's bytes unchanged, even where they are not valid UTF-8
// for a JSON string.
Status Journal::taskRegistering(const std::string& name, const std::optional<std::string>& old,
                                const fs::path& definitionFile) {
  OrderedJson j;
  j["op"] = "task";
  j["name"] = name;
  j["file"] = utf8FromPath(definitionFile);
  // Definitions are small: kept in the entry itself, on the disk with it.
  if (old) j["old"] = bytesToHex(*old);
  return add(j);
}

// The last entry of a completed restore; until it is there, readJournal reports ended as false.
Status Journal::end() {
  OrderedJson j;
  j["op"] = "end";
  return add(j);
}

// Rebuilds the record from the log. Complete lines that do not parse as an object are skipped, so
// one damaged line does not hide the rest; a log that cannot be read or has no header fails.
Result<JournalRecord> readJournal(const fs::path& folder) {
  auto file = openPositionedFile(folder / kJournalFileName);
  if (!file) return fail(file.error());
  std::string text((*file)->size(), '\0');
  if (!text.empty())
    if (auto s = (*file)->readAt(0, text.data(), text.size()); !s) return fail(s.error());
  JournalRecord record;
  record.id = utf8FromPath(folder.filename());
  record.folder = folder;
  bool headed = false;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // A line without its end was being written when the process ended.
    if (end == std::string::npos) break;
    auto line = parseJsonPrefix(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (!line || !line->is_object()) continue;
    const std::string op = line->value("op", "");
    if (op == "header") {
      headed = true;
      record.header.started = line->value("started", "");
      record.header.fingerprint = line->value("fingerprint", "");
      record.header.madeOn = line->value("madeOn", "");
      record.header.created = line->value("created", "");
      record.header.items = line->value("items", size_t{0});
      if (auto planned = line->find("planned"); planned != line->end() && planned->is_array())
        for (const auto& p : *planned)
          if (p.is_object())
            record.header.planned.push_back({p.value("kind", ""), p.value("field", ""), p.value("name", "")});
      record.header.existing = line->value("existing", "");
    } else if (op == "end") {
      record.ended = true;
    } else if (op == "undone") {
      record.undone = true;
    } else {
      // Items, read-back values and rewrites stay in entries but are not changes of their own:
      // item, file, rewrite, value and valueWritten give five entries and two changes. The line is
      // moved away last, after its fields have been read.
      if (op == "item") record.begun.emplace_back(line->value("kind", ""), line->value("name", ""));
      if (op != "item" && op != "valueWritten" && op != "rewrite") ++record.changes;
      record.entries.push_back({std::move(*line)});
    }
  }
  if (!headed) return fail("no journal in " + utf8FromPath(folder));
  // Covers the whole folder, the log as well as the saved copies.
  record.bytes = folderBytes(folder);
  return record;
}

// A root that cannot be listed gives an empty list, and folders without a readable journal are
// left out rather than failing the call. Links are not followed.
std::vector<JournalRecord> listJournals(const fs::path& root) {
  std::vector<JournalRecord> out;
  auto entries = listFolder(root);
  if (!entries) return out;
  for (const auto& entry : *entries) {
    if (entry.kind != FileKind::Folder || entry.isLink) continue;
    if (auto record = readJournal(root / pathFromUtf8(entry.name))) out.push_back(std::move(*record));
  }
  // Named after their start: the byte order of the names is the order of time.
  return out;
}

// Appends to the existing log without a Journal object. The literal must stay a single line whose
// "op" is the word readJournal looks for.
Status markUndone(const fs::path& folder) {
  auto log = openDurableLog(folder / kJournalFileName);
  if (!log) return fail(log.error());
  return (*log)->append("{\"op\":\"undone\"}\n");
}

// Closes a journal from outside, with the same "op" that end() writes, so readJournal treats both
// as ended; "finishedBy" stays in the log only.
Status markFinished(const fs::path& folder, const std::string& by) {
  auto log = openDurableLog(folder / kJournalFileName);
  if (!log) return fail(log.error());
  OrderedJson j;
  j["op"] = "end";
  j["finishedBy"] = by;
  return (*log)->append(toJsonLine(j) + "\n");
}

// Adds up file sizes through all subfolders. Links are skipped, so nothing outside is counted and
// no loop can arise. What cannot be listed or queried counts as zero, and a copy kept as a second
// name of a file counts at its full size.
uint64_t folderBytes(const fs::path& folder) {
  uint64_t total = 0;
  auto entries = listFolder(folder);
  if (!entries) return 0;
  for (const auto& entry : *entries) {
    const fs::path path = folder / pathFromUtf8(entry.name);
    if (entry.isLink) continue;
    if (entry.kind == FileKind::Folder)
      total += folderBytes(path);
    else if (auto status = fileStatus(path))
      total += status->size;
  }
  return total;
}

// A folder that is already gone counts as success, because remove_all reports no error for it.
Status forgetJournal(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return fail("cannot remove " + utf8FromPath(folder) + ": " + ec.message(), ec.value());
  return ok();
}

// Returns the CRC-32 and the size, reading at most 1 MiB at a time so that large files need little
// memory: 2.5 MiB takes three reads, the last of half a MiB. An empty file skips the loop and
// gives checksum 0 and size 0.
Result<std::pair<uint32_t, uint64_t>> fileChecksum(const fs::path& path) {
  auto file = openPositionedFile(path);
  if (!file) return fail(file.error());
  const uint64_t size = (*file)->size();
  std::string buffer(std::min<uint64_t>(size, 1 << 20), '\0');
  uLong crc = crc32_z(0, nullptr, 0);
  for (uint64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at));
    if (auto s = (*file)->readAt(at, buffer.data(), n); !s) return fail(s.error());
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(buffer.data()), n);
    at += n;
  }
  return std::pair{static_cast<uint32_t>(crc), size};
}

}  // namespace pvx
