// The services inventory: every Win32 service the manager lists, with its
// configuration and its registry key.
#include "analysis/inventories.h"
#include "inventory/capture.h"
#include "inventory/search.h"

namespace pvx {
namespace {

constexpr const char* kServicesPath = "SYSTEM\\CurrentControlSet\\Services";

// The delayed-start and SID-type levels are missing on Wine and older systems;
// there they count as their defaults instead of hiding every service.
template <class T>
bool readOrUnsupported(const Result<T>& result) {
  return result.has_value() || result.error().isUnsupported();
}

// Opens the service, reads all four parts of its configuration and closes it
// again before anything else is done with it.
Result<ServiceConfig> readServiceConfig(ServiceManagerConnection& scm, const std::string& name) {
  auto service = scm.openService(name, kServiceAllAccess);
  if (!service) return fail(service.error());
  auto config = (*service)->queryConfig();
  if (!config) return config;
  if (auto description = (*service)->queryDescription(); !description) return fail(description.error());
  if (auto delayed = (*service)->queryDelayedAutoStart(); !readOrUnsupported(delayed)) return fail(delayed.error());
  if (auto sidType = (*service)->querySidType(); !readOrUnsupported(sidType)) return fail(sidType.error());
  return config;
}

}  // namespace

void snapServices(Machine& machine, std::map<std::string, ServiceInfo>& services, bool includeExtra) {
  auto scm = machine.services->connect(kScManagerAllAccess);
  if (!scm) return;
  auto names = (*scm)->listServices(kServiceWin32, kServiceStateAll);
  if (!names) return;
  for (const auto& name : *names) {
    auto config = readServiceConfig(**scm, name);
    if (!config) continue;
    ServiceInfo info;
    info.DisplayName = std::move(config->displayName);
    info.BinaryPath = std::move(config->binaryPathName);
    info.StartType = config->startType;
    std::string path = std::string(kServicesPath) + "\\" + name;
    snapRegistryKeyRecursive(*machine.registry, Hive::LocalMachine, path, std::string("HKEY_LOCAL_MACHINE\\") + path,
                             info.SubKeyValues);
    if (includeExtra) {
      info.ExtraRegistry.emplace();
      searchHivesForMatches(*machine.registry, softwareRoots(), {name, info.DisplayName}, *info.ExtraRegistry);
    }
    services[name] = std::move(info);
  }
}

}  // namespace pvx
