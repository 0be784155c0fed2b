#include "backup/pack_rules.h"

#include <algorithm>
#include <system_error>

#include "analysis/inventories.h"
#include "backup/file_capture.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8_path.h"

namespace pvx {

namespace fs = std::filesystem;

namespace {

std::string toLowerWithoutTrailingSeparators(std::string_view text) {
  while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.remove_suffix(1);
  return toLowerAscii(text);
}

}  // namespace

PackRules::PackRules(Machine& machine) {
  // The fixed Windows folders, and this machine's own where Windows lives
  // elsewhere (another drive, or the simulated machine's folders).
  windowsFolder_ = "c:\\windows";
  systemFolder_ = "c:\\windows\\system32";
  fs::path system = machine.tools->systemFolder();
  machineSystemFolder_ = toLowerWithoutTrailingSeparators(utf8FromPath(system));
  machineWindowsFolder_ = toLowerWithoutTrailingSeparators(utf8FromPath(system.parent_path()));
  for (const char* token : {"%ProgramFiles%", "%ProgramFiles(x86)%"}) {
    auto it = commonEnvVars().find(token);
    if (it != commonEnvVars().end() && !it->second.empty())
      programFilesFolders_.push_back(toLowerWithoutTrailingSeparators(it->second));
  }
}

std::optional<std::string> PackRules::appFolderToCopy(const InstalledApp& app, bool log) const {
  auto mainFolder = findMainFolder(app);
  if (!mainFolder) return std::nullopt;
  const std::string lower = toLowerWithoutTrailingSeparators(*mainFolder);
  if (isTooBroad(*mainFolder, lower)) {
    if (log) logLine("Skipping folder " + *mainFolder + " because it's too broad");
    return std::nullopt;
  }
  if (isBelowWindowsFolder(lower)) return std::nullopt;
  return mainFolder;
}

std::optional<fs::path> PackRules::serviceFolderToCopy(const ServiceInfo& service) const {
  const std::string bin = parseBinaryPath(service.BinaryPath);
  if (bin.empty()) return std::nullopt;
  const fs::path binDir = pathFromUtf8(bin).parent_path();
  // A program with no folder of its own (a bare name) names no folder to copy.
  if (binDir.empty() || isWindowsOrSystemFolder(toLowerWithoutTrailingSeparators(utf8FromPath(binDir))))
    return std::nullopt;
  return binDir;
}

// The first candidate that is an existing folder: the install location, else
// the folder of the uninstaller, else that of the icon.
std::optional<std::string> PackRules::findMainFolder(const InstalledApp& app) const {
  auto isFolder = [](const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(fs::status(path, ec)) && !ec;
  };
  if (!app.InstallLocation.empty() && isFolder(pathFromUtf8(app.InstallLocation))) return app.InstallLocation;
  for (const std::string* cmd : {&app.UninstallString, &app.DisplayIcon}) {
    const std::string program = parseBinaryPath(*cmd);
    if (program.empty()) continue;
    // A bare program name ("MsiExec.exe") has no folder of its own; its
    // parent would be the working directory.
    const fs::path folder = pathFromUtf8(program).parent_path();
    if (isFolder(folder)) return utf8FromPath(folder);
  }
  return std::nullopt;
}

// A Program Files root, or a whole drive: folders that hold every
// application's files, not one application's.
bool PackRules::isTooBroad(const std::string& folder, const std::string& lower) const {
  if (lower == "c:\\program files" || lower == "c:\\program files (x86)") return true;
  if (std::find(programFilesFolders_.begin(), programFilesFolders_.end(), lower) != programFilesFolders_.end())
    return true;
  const fs::path path = pathFromUtf8(folder);
  return path.has_root_path() && path.relative_path().empty();
}

bool PackRules::isBelowWindowsFolder(const std::string& lower) const {
  auto below = [&lower](const std::string& windows) { return !windows.empty() && lower.starts_with(windows); };
  return below(windowsFolder_) || below(machineWindowsFolder_);
}

bool PackRules::isWindowsOrSystemFolder(const std::string& lower) const {
  for (const std::string* folder : {&windowsFolder_, &systemFolder_, &machineWindowsFolder_, &machineSystemFolder_})
    if (!folder->empty() && lower == *folder) return true;
  return false;
}

}  // namespace pvx
