// Inventories whose readers have not landed yet: they find nothing.
#include "analysis/inventories.h"

namespace pvx {

// The inventory functions here have empty bodies, so a map passed to them comes back unchanged.
// Beside them, getMountedDrives passes on the environment's drive roots, and a table of folder
// tokens shared by the whole process is filled by initCommonEnvVars and read through
// commonEnvVars.
void snapServices(Machine&, std::map<std::string, ServiceInfo>&, bool) {}
void snapScheduledTasks(Machine&, std::map<std::string, ScheduledTaskInfo>&, bool) {}
void snapEnvVars(Machine&, std::map<std::string, std::string>&, std::map<std::string, RegistryValueEntry>&) {}
void snapInstalledApps(Machine&, std::map<std::string, InstalledApp>&, bool) {}
void deduplicateApps(std::map<std::string, InstalledApp>&) {}

std::vector<std::string> getMountedDrives(Machine& machine) { return machine.environment->driveRoots(); }

namespace {
std::map<std::string, std::string> globalCommonEnvVars;
}
// Hands out the shared table itself, not a copy: it is empty until initCommonEnvVars has run, and
// a later run shows through references already held.
const std::map<std::string, std::string>& commonEnvVars() { return globalCommonEnvVars; }
void initCommonEnvVars(Environment& env) {
  const std::pair<const char*, const char*> tokens[] = {{"%ProgramFiles%", "ProgramFiles"},
                                                        {"%ProgramFiles(x86)%", "ProgramFiles(x86)"},
                                                        {"%UserProfile%", "USERPROFILE"},
                                                        {"%AppData%", "APPDATA"},
                                                        {"%LocalAppData%", "LOCALAPPDATA"}};
  for (auto [token, name] : tokens) globalCommonEnvVars[token] = env.get(name).value_or("");
}

}  // namespace pvx
