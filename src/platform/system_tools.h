#pragma once
// The system's own tools, each started by its full path in the system folder,
// never through the search path or the working directory, with arguments
// quoted by the Windows rules and no shell.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace pvx {

struct ToolRun {
  int exitCode = 0;
  std::string output;          // standard output alone
  std::string combinedOutput;  // standard output and standard error together
};

class SystemTools {
 public:
  virtual ~SystemTools() = default;

  // Runs a tool of the system folder ("reg.exe", "schtasks.exe") with the given
  // arguments and waits for it. Fails only when it cannot be started; the exit
  // status is in the result.
  virtual Result<ToolRun> runTool(const std::string& exeName, const std::vector<std::string>& args) = 0;

  // Opens the address in the user's default browser and returns at once.
  virtual Status openBrowser(const std::string& url) = 0;

  // The system folder (GetSystemDirectoryW on Windows).
  virtual std::filesystem::path systemFolder() = 0;

  // This program's own file (GetModuleFileNameW on Windows); empty when it
  // cannot be told.
  virtual std::filesystem::path programFile() { return {}; }
};

}  // namespace pvx
