#pragma once
// The record of what a restore changed, so that it can be undone. Before each
// change the restore adds an entry and waits until it is on the disk: a file
// put in place (the file it replaces kept in the journal's folder), a
// folder made, a registry value or key set (the old data with its type), a
// service created or reconfigured (its old configuration), a task registered
// (its old definition). An end mark follows when the restore ends; a journal
// without one belongs to a restore that was stopped. Undo needs nothing but
// the journal (see undo.h).
//
// A journal is a folder below %ProgramData%\Portavex\Restores named after the
// UTC time the restore started, holding "journal.jsonl" (one JSON object a
// line) and the saved copies.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/file_io.h"
#include "platform/machine.h"
#include "restore/service_config.h"

namespace pvx {

// The journal file inside a journal's folder.
inline constexpr char kJournalFileName[] = "journal.jsonl";

// Where the journals of this machine are kept: %ProgramData%\Portavex\Restores.
// Fails when the machine names no ProgramData folder.
Result<std::filesystem::path> journalRoot(Environment& environment);

// What a journal says about its restore, written first.
struct JournalHeader {
  std::string started;      // UTC, "2026-12-18T07:40:00Z"
  std::string fingerprint;  // the fingerprint's file
  std::string madeOn;       // the computer the fingerprint was made on
  std::string created;      // when the fingerprint was made
  size_t items = 0;         // the items the restore was asked for
  struct Item {
    std::string kind;   // "App", "Service", ...
    std::string field;  // as the restore form names the kind: "app", "svc", ...
    std::string name;
  };
  // Those items, in the order the restore takes them.
  std::vector<Item> planned{};
  std::string existing{};  // the choice for existing files, as the form gives it: "overwrite", "newer", "skip"
};

// The journal a restore writes. Every recording call adds an entry and returns
// once it is on the disk; when it fails, the change it announces must not be
// made. Several threads may record at once.
class Journal {
 public:
  // Starts a journal in a new folder below root (made when missing, and
  // restricted to administrators and the system), named after the UTC time
  // ("2026-12-18-074000", "-2" added when taken), with the header as its first
  // entry. Fails with the system's reason; nothing is left then.
  static Result<std::unique_ptr<Journal>> start(const std::filesystem::path& root, const JournalHeader& header);

  // Goes on with the journal in folder, for a restore that tries again what
  // an earlier one failed to do: its entries follow the earlier ones, and one
  // undo then takes back both. Fails when the journal cannot be read or written.
  static Result<std::unique_ptr<Journal>> resume(const std::filesystem::path& folder);

  const std::filesystem::path& folder() const { return folder_; }
  // The folder's name, which names the restore.
  std::string id() const;

  // The entries after this belong to the item ("App", "Service", ... and its name).
  Status beginItem(const std::string& kind, const std::string& name);

  // A file is about to be put at target, its data checked by crc and size.
  // When a file is there (replacing), the journal keeps it under a second
  // name (a hard link, so its data is not copied; a copy with its times and
  // attributes where no link can be made), and it stays in place until the
  // new file takes its place. Fails when the entry cannot be written or the
  // file not kept; nothing may replace it then.
  Status fileWriting(const std::filesystem::path& target, bool replacing, uint32_t crc, uint64_t size);
  // The new file could not be put in place after fileWriting: the journal's
  // copy of the old one, which never left its place, is removed. Fails when it
  // cannot; the undo then finds the old file in place and leaves it.
  Status fileNotWritten(const std::filesystem::path& target);
  // A file the restore wrote is about to be written again (paths moved in it):
  // the undo compares with this content from now on.
  Status fileRewriting(const std::filesystem::path& target, uint32_t crc, uint64_t size);
  // A folder is about to be made, with the missing folders above it.
  Status folderCreating(const std::filesystem::path& folder);

  // A registry export is about to be imported: every key it names that is not
  // there is recorded as created (the highest missing key), every value of an
  // existing key with its current type and data, or as created. Values and
  // keys recorded before are not recorded again: the first entry holds the
  // state before the restore.
  Status registryChanging(Registry& registry, const std::string& filteredText);
  // After the import: what the values recorded by the last registryChanging
  // hold now, which the undo compares with.
  Status registryWritten(Registry& registry);

  // What the values recorded below the key (as an export names it) hold now,
  // after the restore changed them besides an import (a service manager
  // writes its service's key).
  Status registryRewritten(Registry& registry, const std::string& key);

  // A service is about to be created, or reconfigured from old.
  Status serviceCreating(const std::string& name);
  Status serviceChanging(const std::string& name, const FullServiceConfig& old);

  // A task ("\\Folder\\Name") is about to be registered: created, or replacing
  // the definition old. definitionFile: where the task folder keeps it, when known.
  Status taskRegistering(const std::string& name, const std::optional<std::string>& old,
                         const std::filesystem::path& definitionFile);

  // The restore ended.
  Status end();

 private:
  Journal(std::filesystem::path folder, std::unique_ptr<DurableLog> log);
  Status add(const OrderedJson& entry);
  Status addLocked(const OrderedJson& entry);
  Status appendLocked(const std::string& lines);

  std::filesystem::path folder_;
  std::mutex mutex_;
  std::unique_ptr<DurableLog> log_;
  uint64_t saved_ = 0;                                           // copies saved so far
  std::map<std::string, std::string> lastSaved_;                 // a replaced file's path to its copy in the journal
  std::set<std::string> values_;                                 // folded "hive\key|name" with an entry
  std::set<std::string> createdKeys_;                            // folded "hive\key" recorded as created
  std::vector<std::pair<std::string, std::string>> lastValues_;  // (key, name) of the last registryChanging
  std::vector<std::pair<std::string, std::string>> allValues_;   // (key, name) of every value entry
};

// One entry of a journal, as read back.
struct JournalEntry {
  nlohmann::json data;
  std::string op() const { return data.value("op", ""); }
};

// A journal read back: its header, entries and marks.
struct JournalRecord {
  std::string id;  // the folder's name
  std::filesystem::path folder;
  JournalHeader header;
  std::vector<JournalEntry> entries;  // without the header and the marks
  // The items the restore began, in order (kind, name): all of them when it
  // ended; when it was stopped, the last may be half done.
  std::vector<std::pair<std::string, std::string>> begun{};
  bool ended = false;   // the restore ended
  bool undone = false;  // an undo ran to its end
  uint64_t bytes = 0;   // the size of the folder and all it holds
  size_t changes = 0;   // entries that announce a change
};

// Reads the journal in folder. A last line cut off (a restore killed while
// writing it) is ignored. Fails when the journal file cannot be read or holds
// no header.
Result<JournalRecord> readJournal(const std::filesystem::path& folder);

// The journals below root, oldest first; folders that hold none are left out.
std::vector<JournalRecord> listJournals(const std::filesystem::path& root);

// Adds the mark that an undo ran to its end.
Status markUndone(const std::filesystem::path& folder);
// Adds the end mark to a stopped restore's journal once another restore has
// taken over the items it did not do.
Status markFinished(const std::filesystem::path& folder, const std::string& by);

// The bytes of the folder and everything below it.
uint64_t folderBytes(const std::filesystem::path& folder);

// Removes the journal's folder and everything in it. Fails with the first
// thing that could not be removed.
Status forgetJournal(const std::filesystem::path& folder);

// For the tests of stopped restores: the process ends at once, as at a power
// cut, when this many entries of a journal are on the disk; the change the
// last one announces is never made. 0, the default, never ends it.
void endProcessAfterJournalEntries(size_t count);

// The CRC-32 of a file's content and its size, as the journal records them.
Result<std::pair<uint32_t, uint64_t>> fileChecksum(const std::filesystem::path& path);

// Parses a key as an export names it: "HKEY_LOCAL_MACHINE\\..." or "HKLM\\...",
// the user's hive likewise. Nothing for any other hive.
std::optional<std::pair<Hive, std::string>> splitRegistryKey(const std::string& key);

}  // namespace pvx
