#pragma once
// What every restore works on besides the archive: the target machine and the
// folders it writes to outside the items' own places.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/machine.h"
#include "restore/profile_rewrite.h"

namespace pvx {

class Journal;

// The all-users Start Menu programs folder, with this drive letter whatever the
// system drive is.
inline const char* const kSystemStartMenuPrograms = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";

// What the restore of one item tells besides its log lines: the bytes it
// writes, as it goes (also those of a file that then fails), each file put in
// place with its size, and every part of the item that did not come back, in
// words for the user (the names they know, never names inside the archive).
class RestoreObserver {
 public:
  virtual ~RestoreObserver() = default;
  virtual void wrote(uint64_t bytes) = 0;
  virtual void restoredFile(uint64_t size) = 0;
  virtual void problem(const std::string& text) = 0;
  // Something the user should know that is no failure: a value merged with
  // the one already there, a file kept by the chosen policy.
  virtual void note(const std::string& text) = 0;
  // The item was left as this machine has it, on purpose: a value that
  // describes the machine the fingerprint was made on. The text says why.
  virtual void kept(const std::string& text) { note(text); }
  // The journal the item's changes are recorded in; none: not recorded.
  virtual Journal* journal() { return nullptr; }
};

// What a restore does with a file that exists on this machine already: put the
// fingerprint's copy in its place, keep whichever of the two was changed
// last, or keep it whatever its age.
enum class ExistingFiles { Overwrite, KeepNewer, Skip };

struct RestoreContext {
  Machine& machine;
  // Where application shortcuts go; tests point it elsewhere.
  std::filesystem::path startMenuPrograms = kSystemStartMenuPrograms;
  // The old user's profile folders moved to this user's, in settings, file
  // places and shortcuts; empty when they are the same or unknown.
  PathRewrite profile{};
  // Told about the item being restored; none: problems are only logged.
  RestoreObserver* observer = nullptr;
  // What happens to the files that exist already.
  ExistingFiles existingFiles = ExistingFiles::Overwrite;
  // Where a run keeps its journal (see journal.h); none: the run keeps none.
  std::optional<std::filesystem::path> journalRoot{};
  // The journal of an earlier restore this one goes on with (trying again
  // what it failed to do), instead of a new one below journalRoot.
  std::optional<std::filesystem::path> resumeJournal{};
  // The fingerprint's file, for the journal's header.
  std::string fingerprintName{};
  // The journal of the run; every change an item makes is recorded in it
  // before it is made. None: nothing is recorded.
  Journal* journal = nullptr;

  void problem(const std::string& text) const {
    if (observer) observer->problem(text);
  }
  void note(const std::string& text) const {
    if (observer) observer->note(text);
  }
  void kept(const std::string& text) const {
    if (observer) observer->kept(text);
  }
};

// The outcome of a system tool run: its status (failed when the tool cannot be
// started or ends with a non-zero exit status, "exit status N") and its
// standard output and standard error together.
struct ToolOutcome {
  Status status;
  std::string output;
};

// What a user is told when a restore cannot start: it writes HKEY_LOCAL_MACHINE,
// the program folders and the service manager, which needs administrator rights.
inline const char* const kRestoreNeedsAdministrator =
    "Restoring needs administrator rights; start Portavex with Run as administrator";

// Whether the process runs with administrator rights; a process token that
// cannot be read counts as without.
bool runsElevated(Machine& machine);

// The restore's temporary files: registry exports handed to "reg import" and
// task definitions handed to schtasks, each removed as soon as the tool has
// read it. (Such a file cannot be deleted on close: the tool could not open a
// file we hold open for deletion.)
inline constexpr std::string_view kRegTempPrefix = "portavex-import-";
inline constexpr std::string_view kTaskTempPrefix = "portavex-task_";

// Removes the restore's temporary files that a run ended during a restore left
// in the temporary folder (those written before now). Returns how many.
size_t removeRestoreLeftovers();

// Runs a tool of the system folder by its full path ("reg.exe", "schtasks.exe").
ToolOutcome runSystemTool(Machine& machine, const std::string& exeName, const std::vector<std::string>& args);

}  // namespace pvx
