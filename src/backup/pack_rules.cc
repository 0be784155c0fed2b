#include "backup/pack_rules.h"

#include <algorithm>
#include <cctype>

#include "analysis/inventories.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "fingerprint/layout.h"
#include "inventory/item_names.h"

namespace pvx {

namespace fs = std::filesystem;

namespace {

std::string toLowerWithoutTrailingSeparators(std::string_view text) {
  while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.remove_suffix(1);
  return toLowerAscii(text);
}

bool isFolder(FileSystem& files, const fs::path& path) {
  auto status = files.status(path);
  return status && status->kind == FileKind::Folder;
}

// The shortcuts below the folder. Links to folders are not entered, as the
// walk that packs the folder does not enter them.
void collectShortcuts(FileSystem& files, const fs::path& folder, std::vector<fs::path>& links) {
  auto entries = files.list(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const fs::path path = folder / pathFromUtf8(entry.name);
    if (entry.kind == FileKind::Folder && !entry.isLink)
      collectShortcuts(files, path, links);
    else if (toLowerAscii(utf8FromPath(path.extension())) == ".lnk")
      links.push_back(path);
  }
}

}  // namespace

PackRules::PackRules(Machine& machine, const FolderTokens& folders)
    : machine_(machine), menus_(startMenuFolders(*machine.environment)) {
  // The fixed Windows folder, and this machine's own where Windows lives
  // elsewhere (another drive, or the simulated machine's folders).
  windowsFolder_ = "c:\\windows";
  fs::path system = machine.tools->systemFolder();
  machineWindowsFolder_ = toLowerWithoutTrailingSeparators(utf8FromPath(system.parent_path()));
  for (const char* token : {"%ProgramFiles%", "%ProgramFiles(x86)%"}) {
    auto it = folders.find(token);
    if (it != folders.end() && !it->second.empty())
      programFilesFolders_.push_back(toLowerWithoutTrailingSeparators(it->second));
  }
}

// The first rule that names an existing folder that is neither too broad
// nor part of Windows: the install location, the folder Windows Installer
// keeps the product's files in, the folder of the uninstaller, that of the
// icon, the folder a Start Menu shortcut of the application points into.
std::optional<PackRules::FoundFolder> PackRules::appFolderToCopy(const InstalledApp& app, bool log,
                                                                 std::vector<std::string>* tooBroad) const {
  auto usable = [this, log, tooBroad](const std::string& folder) {
    if (folder.empty() || !isFolder(*machine_.files, pathFromUtf8(folder))) return false;
    const std::string lower = toLowerWithoutTrailingSeparators(folder);
    if (isBelowWindowsFolder(lower)) return false;
    if (isTooBroad(folder, lower)) {
      if (log) logLine("Skipping folder " + folder + " because it's too broad");
      if (tooBroad && std::ranges::find(*tooBroad, folder) == tooBroad->end()) tooBroad->push_back(folder);
      return false;
    }
    return true;
  };
  // A bare program name ("MsiExec.exe") has no folder of its own; its parent
  // would be the working directory.
  auto programFolder = [](const std::string& commandLine) {
    const std::string program = parseBinaryPath(commandLine);
    return program.empty() ? std::string() : utf8FromPath(pathFromUtf8(program).parent_path());
  };

  if (usable(app.InstallLocation)) return FoundFolder{app.InstallLocation, "InstallLocation"};
  if (auto folder = installerFolder(app); folder && usable(*folder)) return FoundFolder{*folder, "Windows Installer"};
  if (auto folder = programFolder(app.UninstallString); usable(folder))
    return FoundFolder{folder, "the uninstaller's folder"};
  if (auto folder = programFolder(app.DisplayIcon); usable(folder)) return FoundFolder{folder, "the icon's folder"};
  for (const std::string& folder : shortcutFolders(app))
    if (usable(folder)) return FoundFolder{folder, "a Start Menu shortcut"};
  return std::nullopt;
}

std::vector<AppDataFolder> PackRules::dataFoldersToCopy(const InstalledApp& app,
                                                        const std::optional<FoundFolder>& programFolder) const {
  auto within = [](const std::string& inner, const std::string& outer) {
    return inner.starts_with(outer) &&
           (inner.size() == outer.size() || inner[outer.size()] == '\\' || inner[outer.size()] == '/');
  };
  const std::string program = programFolder ? toLowerWithoutTrailingSeparators(programFolder->folder) : "";
  std::vector<AppDataFolder> folders;
  for (const AppDataFolder& data : app.DataFolders) {
    if (!isFolder(*machine_.files, pathFromUtf8(data.Path))) continue;
    const std::string lower = toLowerWithoutTrailingSeparators(data.Path);
    if (!program.empty() && (within(lower, program) || within(program, lower))) continue;
    folders.push_back(data);
  }
  return folders;
}

// The product code of an application that Windows Installer registered: the
// name of its Uninstall entry's key, when that is a product code or the entry
// says WindowsInstaller=1.
std::optional<std::string> PackRules::productCodeOf(const InstalledApp& app) {
  auto isProductCode = [](std::string_view name) {
    if (name.size() != 38 || name.front() != '{' || name.back() != '}') return false;
    for (size_t i = 1; i < 37; ++i) {
      const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
      if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
  };
  for (const auto& location : app.RegistryLocations) {
    const std::string name = location.FullKeyPath.substr(location.FullKeyPath.rfind('\\') + 1);
    auto flag = location.SubKeyValues.find(location.FullKeyPath + "|WindowsInstaller");
    const bool flagged = flag != location.SubKeyValues.end() && flag->second.ValueType == kRegDword &&
                         flag->second.ValueHex == "01000000";
    if (isProductCode(name) || flagged) return name;
  }
  return std::nullopt;
}

// Where Windows Installer keeps the product's files: its InstallLocation, else
// the deepest folder common to its file components outside Windows.
std::optional<std::string> PackRules::installerFolder(const InstalledApp& app) const {
  const auto code = productCodeOf(app);
  if (!code || !machine_.installer) return std::nullopt;
  if (auto location = machine_.installer->productInfo(*code, "InstallLocation"); location && !location->empty())
    return *location;
  auto paths = machine_.installer->componentPaths(*code);
  if (!paths) return std::nullopt;
  std::optional<std::vector<fs::path>> common;  // the elements of the common folder
  for (const std::string& path : *paths) {
    // Registry key paths begin with a root number ("01:\\Software\\...").
    if (path.size() > 2 && std::isdigit(static_cast<unsigned char>(path[0])) &&
        std::isdigit(static_cast<unsigned char>(path[1])) && path[2] == ':')
      continue;
    // A key path names a file, or a folder when it ends in a separator:
    // either way its parent path is the folder.
    const fs::path folder = pathFromUtf8(path).parent_path();
    if (folder.empty() || isBelowWindowsFolder(toLowerWithoutTrailingSeparators(utf8FromPath(folder)))) continue;
    std::vector<fs::path> elements(folder.begin(), folder.end());
    if (!common) {
      common = std::move(elements);
      continue;
    }
    size_t same = 0;
    while (same < common->size() && same < elements.size() &&
           equalFold(utf8FromPath((*common)[same]), utf8FromPath(elements[same])))
      ++same;
    common->resize(same);
  }
  if (!common || common->empty()) return std::nullopt;
  fs::path folder;
  for (const auto& element : *common) folder /= element;
  return utf8FromPath(folder);
}

// The folders that the application's Start Menu shortcuts point into: the
// shortcuts in its folders of the Start Menu and one beside them named after
// it, all users' first, each menu's in name order.
std::vector<std::string> PackRules::shortcutFolders(const InstalledApp& app) const {
  std::vector<std::string> folders;
  if (!machine_.shellLinks) return folders;
  const std::string name = sanitizeFileName(app.DisplayName);
  for (const fs::path& menu : {menus_.systemMenu, menus_.userMenu}) {
    if (menu.empty()) continue;
    std::vector<fs::path> links;
    const fs::path beside = menu / pathFromUtf8(name + ".lnk");
    if (auto status = machine_.files->status(beside); status && status->kind == FileKind::File) links.push_back(beside);
    collectShortcuts(*machine_.files, menu / pathFromUtf8(name), links);
    std::sort(links.begin(), links.end());
    for (const fs::path& link : links)
      if (auto target = machine_.shellLinks->shortcutTarget(link))
        folders.push_back(utf8FromPath(pathFromUtf8(*target).parent_path()));
  }
  return folders;
}

std::optional<fs::path> PackRules::serviceFolderToCopy(const ServiceInfo& service) const {
  const std::string bin = parseBinaryPath(service.BinaryPath);
  if (bin.empty()) return std::nullopt;
  const fs::path binDir = pathFromUtf8(bin).parent_path();
  // A program with no folder of its own (a bare name) names no folder to copy.
  if (binDir.empty() || isBelowWindowsFolder(toLowerWithoutTrailingSeparators(utf8FromPath(binDir))))
    return std::nullopt;
  return binDir;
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

// The Windows folder itself or any folder below it ("c:\\windowsapps" is not).
bool PackRules::isBelowWindowsFolder(const std::string& lower) const {
  auto below = [&lower](const std::string& windows) {
    return !windows.empty() && lower.starts_with(windows) &&
           (lower.size() == windows.size() || lower[windows.size()] == '\\' || lower[windows.size()] == '/');
  };
  return below(windowsFolder_) || below(machineWindowsFolder_);
}

}  // namespace pvx
