/*
 * Records each tool run and each opened address, then passes the call to the function installed
 * for it. A tool without one fails as not found, while an address without one succeeds. The
 * simulated environment's lookups of variables and known folders follow.
 */
#include "platform/sim/sim_tools.h"

#include "base/text.h"

namespace pvx {

Result<ToolRun> SimTools::runTool(const std::string& exeName, const std::vector<std::string>& args) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    std::vector<std::string> line{(systemFolder_ / exeName).string()};
    line.insert(line.end(), args.begin(), args.end());
    // Logged before the handler lookup, so a tool that cannot be started is recorded too.
    commandLines_.push_back(std::move(line));
    auto it = handlers_.find(toLowerAscii(exeName));
    if (it == handlers_.end()) return fail("exec: \"" + exeName + "\": executable file not found", 2);
    handler = it->second;
  }
  // Runs a copy with the mutex released, so a handler may itself call runTool or setHandler
  // without deadlock.
  return handler(args);
}

Status SimTools::openBrowser(const std::string& url) {
  std::function<Status(const std::string&)> launcher;
  {
    std::lock_guard lock(mutex_);
    openedUrls_.push_back(url);
    launcher = browserLauncher_;
  }
  return launcher ? launcher(url) : ok();
}

void SimTools::setHandler(const std::string& exeName, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[toLowerAscii(exeName)] = std::move(handler);
}

void SimTools::setBrowserLauncher(std::function<Status(const std::string&)> launcher) {
  std::lock_guard lock(mutex_);
  browserLauncher_ = std::move(launcher);
}

std::vector<std::vector<std::string>> SimTools::commandLines() const {
  std::lock_guard lock(mutex_);
  return commandLines_;
}

std::vector<std::string> SimTools::openedUrls() const {
  std::lock_guard lock(mutex_);
  return openedUrls_;
}

std::optional<std::string> SimEnvironment::get(const std::string& name) {
  // Scans because the map orders names by exact case; of two spellings the first in map order
  // wins, PATH before Path.
  for (const auto& [k, v] : variables)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> SimEnvironment::knownFolder(std::string_view name) {
  auto it = knownFolders.find(std::string(name));
  if (it == knownFolders.end()) return std::nullopt;
  return it->second;
}

}  // namespace pvx
