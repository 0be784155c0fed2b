#pragma once
// One restore run: the posted selection looked up in the manifest, then the
// items restored one after another, each with its own result.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fingerprint/layout.h"
#include "restore/restore_context.h"
#include "zip/zip_reader.h"

namespace pvx {

// Kept: the item was left as this machine has it on purpose (a value that
// describes the machine the fingerprint was made on).
enum class ItemOutcome { Restored, Skipped, Failed, Kept };

// How one item came back. Its name is the one the listing showed.
struct ItemResult {
  std::string kind{};  // "App", "Service", "Task", "Env var", "File" or "User folder"
  std::string name{};
  ItemOutcome outcome = ItemOutcome::Restored;
  std::vector<std::string> problems{};  // what did not come back and why, in words
  uint64_t bytes = 0;                   // the sizes of the files put in place
  double seconds = 0;
  std::vector<std::string> notes{};     // what the user should know besides: merged values, files kept
  uint64_t files = 0;                   // the files put in place
  std::vector<std::string> logLines{};  // what the program logged while restoring it
};

// What a run will do: the posted items found in the manifest, in the order
// applications, services, tasks, variables, files, user folders (each kind in posted order),
// with what the archive holds for each; and the posted items it does not hold.
struct RestorePlan {
  struct Item {
    size_t kind = 0;  // index into the run's kinds
    std::string name{};
    std::string subFolder{};
    uint64_t bytes = 0;  // the sizes of the entries below its item folder
  };
  std::vector<Item> items{};
  std::vector<ItemResult> skipped{};
  uint64_t totalBytes = 0;
  // The profile of the user the fingerprint was made for.
  UserProfileRecord sourceProfile{};
  // The computer the fingerprint was made on, and when.
  std::string madeOn{}, created{};
};

// The items a restore is asked for: (field, name) pairs in the order they
// were posted, the field one of "app", "svc", "task", "env", "file", "known"; pairs with
// any other field are not items.
using RestoreSelection = std::vector<std::pair<std::string, std::string>>;

RestorePlan planRestore(const BackupManifest& manifest, const ZipReader& zip, const RestoreSelection& selection);

// Told while a run goes: an item begins (its index in the plan's items), bytes were written.
struct RunHooks {
  std::function<void(size_t index)> itemStarted;
  std::function<void(uint64_t bytes)> wrote;
  // An item has ended (restored, failed, or skipped because the run was stopped).
  std::function<void(const ItemResult& result)> itemFinished;
};

// The journal a run kept: its name and folder, its size once the run ended;
// or why none was kept.
// The restore form's field for an item kind ("App" -> "app"); empty for none.
std::string formFieldOfKind(const std::string& kind);

struct RunJournal {
  std::string id{};
  std::string folder{};
  uint64_t bytes = 0;
  std::string error{};
  std::string existing{};  // the run's choice for existing files, as the restore form gives it
};

// Restores the plan's items one after another; a failed item never stops the
// run. With rc.journalRoot the run keeps a journal there (see journal.h),
// started once the items are known to fit and ended after the last item;
// when it cannot be started nothing is restored and every item fails with
// "nothing was restored: the restore journal could not be started: ...". When the plan records the old user's profile,
// paths below it go to the current user's (see profileRewrite), each pair logged. The results hold every planned item,
// then the skipped ones.
std::vector<ItemResult> runRestore(const RestoreContext& rc, const ZipReader& zip, const RestorePlan& plan,
                                   const RunHooks& hooks = {}, RunJournal* journal = nullptr);

// Whether every item came back: none failed or skipped, and there was at least one.
bool everythingRestored(const std::vector<ItemResult>& results);

const char* outcomeText(ItemOutcome outcome);  // "restored", "skipped", "failed", "kept"

}  // namespace pvx
