#pragma once
// Undoing a restore from its journal alone: the journal walked backwards,
// replaced files, values, service configurations and task definitions given
// back, created ones removed. What changed after the restore (its content no
// longer what the restore wrote) stays as it is and is named.

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "restore/journal.h"
#include "restore/restore_run.h"

namespace pvx {

// What an undo says of something it left as it was because it changed after
// the restore.
inline const char* const kChangedSinceRestore = "changed since the restore, kept";

// What an undo left: one result per item of the restore, the last item first
// (Restored: back as it was before the restore; Kept: some of it changed
// since and was kept; Failed: some of it could not be given back), and where
// its report went.
struct UndoOutcome {
  std::vector<ItemResult> results;
  std::string reportFile;   // "" when it was not saved
  std::string reportError;  // why it was not
};

// Undoes the journal's restore, item after item from the last one, each
// item's changes from the last one; a stopped restore is undone as far as it
// went. Every change is tried whatever happened to the others. The lines
// logged meanwhile make the report ("portavex-undo-...log" in reportDir). When
// nothing failed the journal is marked undone. itemFinished hears of each item
// as it ends.
UndoOutcome undoRestore(Machine& machine, const JournalRecord& journal, const std::filesystem::path& reportDir,
                        const std::function<void(const ItemResult&)>& itemFinished = {});

}  // namespace pvx
