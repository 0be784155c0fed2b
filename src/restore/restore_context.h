#pragma once
// What every restore works on besides the archive: the target machine and the
// folders it writes to outside the items' own places.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/machine.h"

namespace pvx {

// The all-users Start Menu programs folder, with this drive letter whatever the
// system drive is.
inline const char* const kSystemStartMenuPrograms = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";

struct RestoreContext {
  Machine& machine;
  // Where application shortcuts go; tests point it elsewhere.
  std::filesystem::path startMenuPrograms = kSystemStartMenuPrograms;
};

// The outcome of a system tool run: its status (failed when the tool cannot be
// started or ends with a non-zero exit status, "exit status N") and its
// standard output and standard error together.
struct ToolOutcome {
  Status status;
  std::string output;
};

// Runs a tool of the system folder by its full path ("reg.exe", "schtasks.exe").
ToolOutcome runSystemTool(Machine& machine, const std::string& exeName, const std::vector<std::string>& args);

}  // namespace pvx
