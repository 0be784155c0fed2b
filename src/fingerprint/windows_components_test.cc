/*
 * Checks how services, tasks and variables are classified, using one table of items with their
 * expected answers, judged against the Windows folder C:\Windows. Near misses stand beside the
 * matches, so a comparison that grows too loose fails as surely as one that grows too strict. A
 * second test leaves the Windows folder empty.
 */
#include "fingerprint/windows_components.h"

#include <gtest/gtest.h>

namespace pvx {
namespace {

// The kind decides which text counts: a service is judged by detail alone, its command line, and a
// task by name alone. A variable needs both, as some are known by name and others only by their
// value.
struct Case {
  ItemKind kind;
  const char* name;
  const char* detail;
  bool component;
};

// "system32\msiexec.exe /V" counts because it is first completed to
// "C:\Windows\system32\msiexec.exe /V". "C:\WindowsApps\svchost.exe" does not, as the folder is
// compared with its closing separator.
TEST(WindowsComponents, ClassifiesServicesTasksAndVariables) {
  // Machine variables count by name whatever they hold, so a user's own ComSpec is still a
  // component. TMP as "C:\windows\temp" matches once the default "%SystemRoot%\TEMP" is written
  // out, while PATHEXT with ".PY" added is no longer a default. "PROCESSORS_WANTED" misses the
  // prefix "PROCESSOR_" by its underscore.
  const Case cases[] = {
      // Services: a Windows host program in the Windows folder, however written.
      {ItemKind::Service, "RpcSs", "C:\\Windows\\system32\\svchost.exe -k rpcss -p", true},
      {ItemKind::Service, "Eventlog", "%SystemRoot%\\System32\\svchost.exe -k LocalServiceNetworkRestricted -p", true},
      {ItemKind::Service, "Spooler", "\"%windir%\\System32\\spoolsv.exe\"", true},
      {ItemKind::Service, "SamSs", "\\SystemRoot\\System32\\lsass.exe", true},
      {ItemKind::Service, "PlugPlay", "c:\\windows\\system32\\plugplay.exe", true},
      {ItemKind::Service, "msiserver", "system32\\msiexec.exe /V", true},
      {ItemKind::Service, "RpcSs", "C:/Windows/System32/rpcss.exe", true},
      // ... not a Windows program, or not in the Windows folder.
      {ItemKind::Service, "PvxSpooler", "C:\\Windows\\spool.exe", false},
      {ItemKind::Service, "ContosoSync", "\"C:\\Program Files\\Contoso\\svchost.exe\" -run", false},
      {ItemKind::Service, "Sneaky", "C:\\WindowsApps\\svchost.exe", false},
      {ItemKind::Service, "Empty", "", false},
      // Tasks below \Microsoft\ only.
      {ItemKind::Task, "Microsoft/Windows/Defrag/ScheduledDefrag", "", true},
      {ItemKind::Task, "\\Microsoft\\Office\\Telemetry", "", true},
      {ItemKind::Task, "microsoft/Windows/Update", "", true},
      {ItemKind::Task, "MicrosoftEdgeUpdateTaskMachineCore", "", false},
      {ItemKind::Task, "Contoso/Microsoft/Sync", "", false},
      {ItemKind::Task, "Backup 'Nightly' & Co", "", false},
      // Variables that describe the machine, in either scope and any case.
      {ItemKind::Variable, "NUMBER_OF_PROCESSORS", "16", true},
      {ItemKind::Variable, "PROCESSOR_ARCHITECTURE", "AMD64", true},
      {ItemKind::Variable, "PROCESSOR_IDENTIFIER", "Intel64 Family 6", true},
      {ItemKind::Variable, "OS", "Windows_NT", true},
      {ItemKind::Variable, "windir", "%SystemRoot%", true},
      {ItemKind::Variable, "ComSpec", "%SystemRoot%\\system32\\cmd.exe", true},
      {ItemKind::Variable, "HKCU:ComSpec", "C:\\tools\\tcc.exe", true},
      {ItemKind::Variable, "DriverData", "C:\\Windows\\System32\\Drivers\\DriverData", true},
      {ItemKind::Variable, "ProgramFiles", "C:\\Program Files", true},
      // ... or hold Windows's own default.
      {ItemKind::Variable, "PATHEXT", ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC", true},
      {ItemKind::Variable, "PATHEXT", ".com;.exe;.bat;.cmd;.vbs;.vbe;.js;.jse;.wsf;.wsh;.msc", true},
      {ItemKind::Variable, "PATHEXT", ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC;.PY", false},
      {ItemKind::Variable, "TEMP", "%SystemRoot%\\TEMP", true},
      {ItemKind::Variable, "TMP", "C:\\windows\\temp", true},
      {ItemKind::Variable, "HKCU:TEMP", "%USERPROFILE%\\AppData\\Local\\Temp", true},
      {ItemKind::Variable, "HKCU:TEMP", "C:\\Users\\tester\\Temp", false},
      {ItemKind::Variable, "TEMP", "D:\\scratch", false},
      {ItemKind::Variable, "USERNAME", "SYSTEM", true},
      // The user's own choices, and lists that a restore merges.
      {ItemKind::Variable, "Path", "%SystemRoot%\\system32;C:\\tools", false},
      {ItemKind::Variable, "PSModulePath", "%ProgramFiles%\\WindowsPowerShell\\Modules", false},
      {ItemKind::Variable, "JAVA_HOME", "C:\\jdk", false},
      {ItemKind::Variable, "HKCU:OSCAR", "grouch", false},
      {ItemKind::Variable, "PROCESSORS_WANTED", "4", false},
  };
  // The message prints name and detail, since several rows share a name such as PATHEXT or TEMP.
  for (const Case& c : cases)
    EXPECT_EQ(isWindowsComponent(c.kind, c.name, c.detail, "C:\\Windows"), c.component) << c.name << " " << c.detail;
}

// The same program counts when the folder is known; without one the service check answers false
// before it looks at the command line.
TEST(WindowsComponents, WithoutAWindowsFolderNoServiceIsWindows) {
  EXPECT_FALSE(isWindowsComponent(ItemKind::Service, "RpcSs", "C:\\Windows\\system32\\svchost.exe -k rpcss", ""));
}

}  // namespace
}  // namespace pvx
