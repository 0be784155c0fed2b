#pragma once
// A restore from start to end: the planned items restored one after another,
// the run's log lines kept, and its report saved.

#include <filesystem>
#include <string>
#include <vector>

#include "restore/restore_context.h"
#include "restore/restore_run.h"
#include "zip/zip_reader.h"

namespace pvx {

// What a restore left: every item's result and where its report went.
struct RestoreOutcome {
  std::vector<ItemResult> results;  // every planned item, then the skipped ones
  std::string reportFile;           // where the report was saved; "" when it was not
  std::string reportError;          // why it was not saved; "" when it was
  RunJournal journal;               // the journal the run kept
};

// Restores the plan (see runRestore), logging its start, each item and the
// totals. The lines logged on this thread meanwhile make the report, saved in
// reportDir (see saveRestoreReport); a report that cannot be saved is logged
// and its reason returned. Never fails as a whole: each item has its outcome.
// Without rc.journalRoot the journal goes below the machine's ProgramData
// folder (see journalRoot); a machine that names none restores without one,
// which is logged.
RestoreOutcome restoreFromPlan(const RestoreContext& rc, const ZipReader& zip, const RestorePlan& plan,
                               const std::filesystem::path& reportDir, const RunHooks& hooks = {});

}  // namespace pvx
