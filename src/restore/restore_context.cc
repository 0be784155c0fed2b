/*
 * Clears temporary files left by earlier runs, tells whether the process is elevated, and folds a
 * tool's exit status and output into one outcome.
 */
#include "restore/restore_context.h"

#include "platform/temp_file.h"

namespace pvx {

// One time serves both sweeps, so they share the same cutoff.
size_t removeRestoreLeftovers() {
  const auto now = std::filesystem::file_time_type::clock::now();
  return removeTempLeftovers(kRegTempPrefix, ".reg", now) + removeTempLeftovers(kTaskTempPrefix, ".xml", now);
}

bool runsElevated(Machine& machine) { return machine.identity->isElevated().value_or(false); }

ToolOutcome runSystemTool(Machine& machine, const std::string& exeName, const std::vector<std::string>& args) {
  auto run = machine.tools->runTool(exeName, args);
  if (!run) return {fail(run.error()), ""};
  if (run->exitCode != 0) return {fail("exit status " + std::to_string(run->exitCode)), run->combinedOutput};
  return {ok(), run->combinedOutput};
}

}  // namespace pvx
