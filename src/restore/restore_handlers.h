#pragma once
// The restore side's pages: the listing of the fingerprint and the restore itself.

#include "base/app_context.h"
#include "base/http.h"
#include "restore/restore_context.h"
#include "restore/restore_state.h"

namespace pvx {

class PageSet;

// "/restore": opens the fingerprint in the working folder ("fingerprint.dat",
// else "fingerprint.zip"), publishes it in globalRestoreState and lists what it
// holds. Any method; a fingerprint sealed with a passphrase opens with the
// posted field "passphrase" (taken from the body only, never the address). Errors as plain text with status 500: "Failed to read
// encrypted file", "Decryption error: %v", "Failed to read backup file: %v",
// "Could not load backup: %v", "template error: %v".
void handleRestoreIndex(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/perform-restore": restores the posted items of the loaded fingerprint in
// the order applications, services, tasks, variables, files, and shows the
// results page. Errors: 405 "Invalid method", 403 kRestoreNeedsAdministrator
// (the process runs without administrator rights; nothing is restored), 400
// "Failed to parse form", 500 "No backup data loaded", "Cannot open backup zip
// from memory: %v", "Template execution error".
void handlePerformRestore(const AppContext& ctx, ResponseWriter& w, const Request& r);

// The same over a given state and restore context.
void restoreIndex(RestoreState& state, const AppContext& ctx, ResponseWriter& w, const std::string& passphrase = "");
void performRestore(RestoreState& state, const RestoreContext& rc, const PageSet& pages, ResponseWriter& w,
                    const Request& r);

}  // namespace pvx
