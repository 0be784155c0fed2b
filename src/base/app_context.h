#pragma once
// What the HTTP handlers need beyond the request: the machine, the parsed
// pages, the settings and the folder in which fingerprints are looked for.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/error.h"

namespace pvx {

class BackupJobs;
struct Machine;
class PageSet;
struct Settings;
class SizeTable;

struct AppContext {
  Machine* machine = nullptr;
  const PageSet* pages = nullptr;
  const Settings* settings = nullptr;
  BackupJobs* backupJobs = nullptr;  // the fingerprints the page asked for
  SizeTable* sizes = nullptr;        // the analysed items' sizes, filled in the background
  std::filesystem::path workDir = ".";  // the process's working directory
  std::filesystem::path reportDir;      // where backup reports are saved; none when empty
};

}  // namespace pvx
