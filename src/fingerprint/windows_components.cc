#include "fingerprint/windows_components.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "inventory/item_names.h"

namespace pvx {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithIgnoreCaseAscii(a, b);
}

// The programs Windows runs its own services in. A third-party service whose
// program merely sits in the Windows folder is not among them.
constexpr std::string_view kWindowsServicePrograms[] = {
    "svchost.exe",
    "lsass.exe",
    "services.exe",
    "spoolsv.exe",
    "msiexec.exe",
    "SearchIndexer.exe",
    "TrustedInstaller.exe",
    "dllhost.exe",
    "alg.exe",
    "vds.exe",
    "vssvc.exe",
    "msdtc.exe",
    "sppsvc.exe",
    "wbengine.exe",
    "wmiapsrv.exe",
    "fxssvc.exe",
    "locator.exe",
    "SecurityHealthService.exe",
    "SgrmBroker.exe",
    "SensorDataService.exe",
    "snmptrap.exe",
    "PerceptionSimulationService.exe",
    "AppVClient.exe",
    "ui0detect.exe",
    // Wine's own service programs.
    "rpcss.exe",
    "plugplay.exe",
    "winedevice.exe",
};

// Variables that describe this machine's processor, system and folders: the
// target has its own, and copying ours over them misleads every program there.
constexpr std::string_view kMachineVariables[] = {
    "NUMBER_OF_PROCESSORS",
    "OS",
    "windir",
    "winsysdir",
    "ComSpec",
    "DriverData",
    "SystemRoot",
    "SystemDrive",
    "ProgramData",
    "ALLUSERSPROFILE",
    "PUBLIC",
    "ProgramFiles",
    "ProgramFiles(x86)",
    "ProgramW6432",
    "CommonProgramFiles",
    "CommonProgramFiles(x86)",
    "CommonProgramW6432",
};

// Windows's own values of variables that users change at times; only the
// default value marks the variable as Windows's.
struct DefaultValue {
  std::string_view name;
  bool user;  // set in the user's scope (else the machine's)
  std::string_view value;
};
constexpr DefaultValue kDefaultValues[] = {
    {"PATHEXT", false, ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC"},
    {"PATHEXT", false, ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC;.CPL"},
    {"TEMP", false, "%SystemRoot%\\TEMP"},
    {"TMP", false, "%SystemRoot%\\TEMP"},
    {"TEMP", true, "%USERPROFILE%\\AppData\\Local\\Temp"},
    {"TMP", true, "%USERPROFILE%\\AppData\\Local\\Temp"},
    {"USERNAME", false, "SYSTEM"},
};

// The command line with the Windows folder written out wherever the service
// manager accepts it otherwise.
std::string withWindowsFolder(std::string_view commandLine, std::string_view windowsFolder) {
  std::string text(commandLine);
  for (std::string_view token : {"%SystemRoot%", "%windir%"}) {
    for (size_t at = toLowerAscii(text).find(toLowerAscii(token)); at != std::string::npos;
         at = toLowerAscii(text).find(toLowerAscii(token), at + windowsFolder.size()))
      text.replace(at, token.size(), windowsFolder);
  }
  if (startsWithIgnoreCaseAscii(text, "\\SystemRoot\\")) text.replace(0, 11, windowsFolder);
  if (text.starts_with("\\??\\")) text.erase(0, 4);
  // "system32\drivers\x.sys": relative to the Windows folder.
  if (startsWithIgnoreCaseAscii(text, "system32\\")) text = std::string(windowsFolder) + "\\" + text;
  return text;
}

bool isWindowsService(std::string_view commandLine, std::string_view windowsFolder) {
  if (windowsFolder.empty()) return false;
  std::string program = parseBinaryPath(withWindowsFolder(commandLine, windowsFolder));
  std::replace(program.begin(), program.end(), '/', '\\');
  std::string folder(windowsFolder);
  std::replace(folder.begin(), folder.end(), '/', '\\');
  if (!folder.ends_with('\\')) folder += '\\';
  if (!startsWithIgnoreCaseAscii(program, folder)) return false;
  std::string_view fileName = std::string_view(program).substr(program.rfind('\\') + 1);
  return std::ranges::any_of(kWindowsServicePrograms,
                             [&](std::string_view p) { return equalsIgnoreCase(p, fileName); });
}

bool isWindowsTask(std::string_view name) {
  std::string path(name);
  std::replace(path.begin(), path.end(), '/', '\\');
  if (!path.starts_with('\\')) path.insert(0, 1, '\\');
  return startsWithIgnoreCaseAscii(path, "\\Microsoft\\");
}

bool isWindowsVariable(std::string_view key, std::string_view value, std::string_view windowsFolder) {
  constexpr std::string_view kUserPrefix = "HKCU:";
  const bool user = key.starts_with(kUserPrefix);
  std::string_view name = user ? key.substr(kUserPrefix.size()) : key;
  if (startsWithIgnoreCaseAscii(name, "PROCESSOR_")) return true;
  if (std::ranges::any_of(kMachineVariables, [&](std::string_view v) { return equalsIgnoreCase(v, name); }))
    return true;
  std::string expanded = withWindowsFolder(value, windowsFolder);
  return std::ranges::any_of(kDefaultValues, [&](const DefaultValue& d) {
    return d.user == user && equalsIgnoreCase(d.name, name) &&
           (equalsIgnoreCase(d.value, value) || equalsIgnoreCase(withWindowsFolder(d.value, windowsFolder), expanded));
  });
}

}  // namespace

bool isWindowsComponent(ItemKind kind, std::string_view name, std::string_view detail, std::string_view windowsFolder) {
  switch (kind) {
    case ItemKind::Service:
      return isWindowsService(detail, windowsFolder);
    case ItemKind::Task:
      return isWindowsTask(name);
    case ItemKind::Variable:
      return isWindowsVariable(name, detail, windowsFolder);
  }
  return false;
}

}  // namespace pvx
