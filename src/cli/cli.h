#pragma once
// The unattended mode: list, backup and restore driven from the command line,
// over the same analysis, packing, restore and report code as the pages. No
// listener is opened and no browser started.
//
// Exit codes:
//   0  every selected item was done
//   1  stopped by the user (Ctrl+C, the console closed)
//   2  bad command line or selection file; nothing was done
//   3  the run finished, but at least one item was partial, failed, refused,
//      skipped or not on this machine (see the report)
//   4  nothing could be done: the fingerprint is unreadable or fails
//      authentication, the passphrase is wrong, not enough space, the output
//      cannot be written
//   5  not running as administrator where the command needs it (restore)

#include <filesystem>
#include <ostream>
#include <string>

#include "analysis/inventories.h"
#include "cli/command_line.h"
#include "fingerprint/settings.h"
#include "platform/machine.h"

namespace pvx {

enum ExitCode : int {
  kExitDone = 0,
  kExitStopped = 1,
  kExitUsage = 2,
  kExitPartial = 3,
  kExitNothingDone = 4,
  kExitNotElevated = 5,
};

struct CliContext {
  Machine& machine;
  const Settings& settings;
  FolderTokens folders;
  std::ostream& out;                    // what the command prints: the listing, the dry run
  std::ostream& err;                    // progress, the summary, the reason of a failure
  std::filesystem::path workDir = ".";  // where the text reports are saved
  std::string version;                  // the program's version
};

// Runs a parsed command (list, backup or restore) and returns its exit code.
int runCommand(const Command& command, CliContext& ctx);

}  // namespace pvx
