#pragma once
// What the HTTP handlers need beyond the request: the machine, the parsed
// pages, the settings, the state the program keeps between requests and the
// folder in which fingerprints are looked for. The program's entry owns all
// of it and hands the context to the route table.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "analysis/inventories.h"
#include "base/error.h"

namespace pvx {

class AnalysisStore;
class BackupJobs;
struct Machine;
class PageSet;
class ReceiveDesk;
class RestoreJobs;
struct RestoreState;
struct Settings;
class SizeTable;

struct AppContext {
  Machine* machine = nullptr;
  const PageSet* pages = nullptr;
  const Settings* settings = nullptr;
  AnalysisStore* analysis = nullptr;    // the analysis's progress and snapshot
  BackupJobs* backupJobs = nullptr;     // the fingerprints the page asked for
  SizeTable* sizes = nullptr;           // the analysed items' sizes, filled in the background
  RestoreState* restore = nullptr;      // the fingerprint the restore listing loaded
  RestoreJobs* restoreJobs = nullptr;   // the restores this process started
  ReceiveDesk* receiving = nullptr;     // the fingerprint awaited from the old machine
  FolderTokens folders;                 // the machine's folder tokens, for packing and sizes
  std::filesystem::path workDir = ".";  // the process's working directory
  std::filesystem::path reportDir;      // where backup reports are saved; none when empty
};

}  // namespace pvx
