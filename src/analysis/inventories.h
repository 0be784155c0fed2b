#pragma once
// The inventories of the analysis, one per kind of item. Each fills the map it
// is given, skips what it cannot read and reports nothing.

#include <map>
#include <string>
#include <vector>

#include "inventory/records.h"
#include "platform/machine.h"

namespace pvx {

void snapServices(Machine& machine, std::map<std::string, ServiceInfo>& services, bool includeExtra);
void snapScheduledTasks(Machine& machine, std::map<std::string, ScheduledTaskInfo>& tasks, bool includeExtra);
// Fills the variables' texts and, under the same keys, the registry values they were read from.
void snapEnvVars(Machine& machine, std::map<std::string, std::string>& envVars,
                 std::map<std::string, RegistryValueEntry>& envVarValues);
void snapInstalledApps(Machine& machine, std::map<std::string, InstalledApp>& apps, bool includeExtraReg);
void deduplicateApps(std::map<std::string, InstalledApp>& apps);

// Drive roots that exist, in letter order ("/" on systems without drive letters).
std::vector<std::string> getMountedDrives(Machine& machine);

// The folder tokens ("%ProgramFiles%", ...) with this machine's folders, built once at start.
const std::map<std::string, std::string>& commonEnvVars();
void initCommonEnvVars(Environment& environment);

}  // namespace pvx
