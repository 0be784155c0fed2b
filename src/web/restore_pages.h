#pragma once
// The restore side's two pages, rendered from their records.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "restore/listing_facts.h"
#include "web/pages.h"

namespace pvx {

// What the restore page says first of the journals: how many restores this
// machine can undo and the space their journals take, and a restore that was
// stopped before its end, with what it did and what it did not.
struct RestoresNotice {
  size_t Count = 0;
  std::string Size{};  // "12.0 MB"
  bool Stopped = false;
  std::string StoppedId{};
  std::string StoppedStarted{};
  std::string StoppedFingerprint{};
  std::vector<std::string> Done{};     // "App Contoso Notes"
  std::vector<std::string> NotDone{};  // the last of Done may be half done too
  // The not yet done items as the restore form posts them: (field, name).
  // Empty when the fingerprint beside the program is not the stopped one's.
  std::vector<std::pair<std::string, std::string>> FinishFields{};
  std::string Existing{};        // the stopped restore's choice for existing files, as the form gives it
  bool FingerprintGone = false;  // the stopped restore's fingerprint is not the one beside the program
};

// What "restore.html" lists: the fingerprint's items, each list sorted.
struct RestoreListing {
  std::vector<std::string> AppNames;
  std::vector<std::string> SvcNames;
  std::vector<std::string> TaskNames;
  std::vector<std::string> EnvVarKeys;
  std::vector<std::string> FilePaths;
  std::vector<std::string> UserFolders{};  // by their names ("Documents")
  // Sealed only with the built-in key: its contents are open to anyone who
  // has the program, and anyone could have made or changed it.
  bool Unprotected = false;
  // By form field ("app", "svc", "task", "env", "file", "known") and listed name; an
  // item without facts shows its name alone.
  std::map<std::pair<std::string, std::string>, ItemFacts> Facts{};
  // The computer the fingerprint was made on and when, as the fingerprint
  // says (empty when it does not), and whether that computer is this one.
  std::string MadeOn{};
  std::string MadeAt{};
  bool MadeHere = false;
  RestoresNotice Restores{};
  // It came over the network: the page offers to keep a copy.
  bool Received = false;
};

// One item on the results page.
struct RestoreResultItem {
  std::string Kind{};     // "App", "Service", "Task", "Env var", "File"
  std::string Name{};     // as the listing showed it
  std::string Outcome{};  // "restored", "kept", "skipped" or "failed"
  std::string Size{};     // what was written, e.g. "1.5 MB"
  std::string Time{};     // e.g. "0.2 s"
  std::vector<std::string> Problems{};
  std::vector<std::string> Notes{};  // what came back otherwise than as stored: merged values, files kept
};

// What "restore_complete.html" shows: while the run goes, its progress view
// (filled in by the page from the job's state); then the outcome. The green
// "Success!" shows only when Errors is empty and something was selected.
struct RestoreResult {
  std::string Title{};
  std::vector<std::string> Errors{};  // one line per problem: "KIND NAME: PROBLEM"
  std::vector<RestoreResultItem> Items{};
  bool NothingSelected = false;
  bool Running = false;
  std::string JobId{};        // the run whose state the progress view polls
  std::string ReportFile{};   // where the run's report was saved
  std::string ReportError{};  // why it could not be saved
  std::string Journal{};      // the journal the run kept and its size, or why it kept none
  std::string JournalId{};    // that journal's name, when the run can be undone
  bool Undo = false;          // the run undid a restore
  bool KeptSome = false;      // an undo kept what changed after the restore
  // The failed items as the restore form posts them (field, name), to try
  // them again in the same journal, with the run's choice for existing files.
  std::vector<std::pair<std::string, std::string>> RetryFields{};
  std::string Existing{};
};

// What "restore_error.html" shows when the fingerprint cannot be listed: the
// problem in plain words, a passphrase field when one is wanted, and the
// technical detail below.
struct RestoreListingError {
  std::string Heading{};
  std::string Detail{};
  bool AskPassphrase = false;
  RestoresNotice Restores{};
  // No fingerprint lies beside the program: the page offers to receive one.
  bool OfferReceive = false;
};

// Render the pages; fail with the page engine's error.
Result<std::string> renderRestoreListing(const PageSet& pages, const RestoreListing& listing);
Result<std::string> renderRestoreComplete(const PageSet& pages, const RestoreResult& result);
Result<std::string> renderRestoreError(const PageSet& pages, const RestoreListingError& error);

// Sets the fields of "_restores_notice.html" on a page.
void setRestoresNotice(PageData& data, const RestoresNotice& notice);

}  // namespace pvx
