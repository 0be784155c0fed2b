#pragma once
// The restore side's two pages, rendered from their records.

#include <string>
#include <vector>

#include "base/error.h"
#include "web/pages.h"

namespace pvx {

// What "restore.html" lists: the fingerprint's items, each list sorted.
struct RestoreListing {
  std::vector<std::string> AppNames;
  std::vector<std::string> SvcNames;
  std::vector<std::string> TaskNames;
  std::vector<std::string> EnvVarKeys;
  std::vector<std::string> FilePaths;
  // Sealed only with the built-in key: its contents are open to anyone who
  // has the program, and anyone could have made or changed it.
  bool Unprotected = false;
};

// What "restore_complete.html" shows: one line per failed item.
struct RestoreResult {
  std::string Title;
  std::vector<std::string> Errors;
};

// Render the pages; fail with the page engine's error.
Result<std::string> renderRestoreListing(const PageSet& pages, const RestoreListing& listing);
Result<std::string> renderRestoreComplete(const PageSet& pages, const RestoreResult& result);

}  // namespace pvx
