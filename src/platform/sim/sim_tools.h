#pragma once
// Simulated system tools: in-process stand-ins that act on the simulated
// machine and record every command line they receive.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/system_tools.h"

namespace pvx {

class SimTools : public SystemTools {
 public:
  using Handler = std::function<Result<ToolRun>(const std::vector<std::string>& args)>;

  Result<ToolRun> runTool(const std::string& exeName, const std::vector<std::string>& args) override;
  Status openBrowser(const std::string& url) override;
  std::filesystem::path systemFolder() override { return systemFolder_; }
  std::filesystem::path programFile() override { return systemFolder_.parent_path() / "portavex.exe"; }

  // Installs the stand-in for a tool ("reg.exe", "schtasks.exe"); a tool without
  // one cannot be started.
  void setHandler(const std::string& exeName, Handler handler);
  void setSystemFolder(std::filesystem::path folder) { systemFolder_ = std::move(folder); }
  // What openBrowser does besides recording (the native program starts xdg-open).
  void setBrowserLauncher(std::function<Status(const std::string&)> launcher);

  // Every command line run so far: the tool's full path, then its arguments.
  std::vector<std::vector<std::string>> commandLines() const;
  std::vector<std::string> openedUrls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::filesystem::path systemFolder_ = "C:\\windows\\system32";
  std::function<Status(const std::string&)> browserLauncher_;
  std::vector<std::vector<std::string>> commandLines_;
  std::vector<std::string> openedUrls_;
};

class SimIdentity : public UserIdentity {
 public:
  Result<std::string> currentUserSid() override {
    if (!sid) return fail("GetTokenInformation: Access is denied.", 5);
    return *sid;
  }
  Result<bool> isElevated() override {
    if (!elevated) return fail("GetTokenInformation: Access is denied.", 5);
    return *elevated;
  }
  std::optional<std::string> sid = "S-1-5-21-1000000000-2000000000-3000000000-1001";
  // An administrator by default; false is a standard user, none an unreadable token.
  std::optional<bool> elevated = true;
};

class SimEnvironment : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) override;
  std::vector<std::string> driveRoots() override { return drives; }
  std::optional<std::string> knownFolder(std::string_view name) override;
  std::map<std::string, std::string> variables;     // names matched ignoring case, as on Windows
  std::map<std::string, std::string> knownFolders;  // known folder name to its path
  std::vector<std::string> drives = {"/"};
};

}  // namespace pvx
