#include "restore/service_restore.h"

#include "base/log.h"
#include "inventory/item_names.h"
#include "inventory/records.h"
#include "restore/extraction.h"
#include "restore/reg_import.h"
#include "restore/target_rules.h"

namespace pvx {

namespace {

// What the manager reports for a service, everything a reconfiguration writes back.
struct FullServiceConfig {
  ServiceConfig config;
  std::string description;
  bool delayedAutoStart = false;
  uint32_t sidType = 0;
};

// A level the system does not offer (delayed start and SID type on Wine) reads
// as its default; any other failure is a failure.
template <class T>
Status readLevel(Result<T> value, T& out) {
  if (value) {
    out = *value;
    return ok();
  }
  if (value.error().isUnsupported()) return ok();
  return fail(value.error());
}

Result<FullServiceConfig> queryFullConfig(Service& service) {
  FullServiceConfig full;
  auto config = service.queryConfig();
  if (!config) return fail(config.error());
  full.config = std::move(*config);
  auto description = service.queryDescription();
  if (!description) return fail(description.error());
  full.description = std::move(*description);
  if (auto s = readLevel(service.queryDelayedAutoStart(), full.delayedAutoStart); !s) return fail(s.error());
  if (auto s = readLevel(service.querySidType(), full.sidType); !s) return fail(s.error());
  return full;
}

// Writes the configuration back with start type, command line and display name
// replaced. The delayed-start flag and the SID type are written only when they
// differ from their defaults: a system without those levels reports the
// defaults and would refuse the call.
Status applyConfig(Service& service, const FullServiceConfig& full, const ServiceInfo& info) {
  const ServiceConfig& c = full.config;
  ServiceChangeParams p;
  p.serviceType = c.serviceType;
  p.startType = mapServiceStartType(info.StartType);
  p.errorControl = c.errorControl;
  p.binaryPathName = info.BinaryPath;  // empty: unchanged
  p.loadOrderGroup = c.loadOrderGroup;
  p.dependencies = c.dependencies;
  p.serviceStartName = c.serviceStartName;
  p.displayName = info.DisplayName;  // empty: unchanged
  if (auto s = service.changeConfig(p); !s) return s;
  if (full.sidType != 0)
    if (auto s = service.changeSidType(full.sidType); !s) return s;
  if (full.delayedAutoStart)
    if (auto s = service.changeDelayedAutoStart(true); !s) return s;
  return service.changeDescription(full.description);
}

// Makes the Service Control Manager know the service: created when missing,
// else reconfigured.
Status configureService(const RestoreContext& rc, const std::string& svcName, const ServiceInfo& info) {
  auto manager = rc.machine.services->connect(kScManagerAllAccess);
  if (!manager) return fail("failed to connect to Service Control Manager: " + manager.error().message);

  auto existing = (*manager)->openService(svcName, kServiceAllAccess);
  // Only a service that is not there is created; one this program may not
  // open (access denied, marked for deletion) is left alone.
  if (!existing && !existing.error().isNotFound())
    return fail("failed to open service " + svcName + ": " + existing.error().message);
  if (!existing) {
    ServiceCreateParams p;
    p.serviceName = svcName;
    p.displayName = info.DisplayName;
    p.desiredAccess = kServiceAllAccess;
    p.serviceType = kServiceWin32OwnProcess;
    p.startType = mapServiceStartType(info.StartType);
    p.errorControl = kServiceErrorIgnore;
    p.binaryPathName = info.BinaryPath;
    auto created = (*manager)->createService(p);
    if (!created) return fail("failed to create service " + svcName + ": " + created.error().message);
    logLine("Created new service " + svcName);
    return ok();
  }

  auto full = queryFullConfig(**existing);
  if (!full) return fail("failed to query service config for " + svcName + ": " + full.error().message);
  if (auto s = applyConfig(**existing, *full, info); !s) {
    logLine("Failed to update service config for " + svcName + ": " + s.error().message);
    rc.problem("its configuration could not be updated: " + s.error().message);
  } else
    logLine("Updated existing service " + svcName);
  return ok();
}

}  // namespace

uint32_t mapServiceStartType(uint32_t winStartType) {
  switch (winStartType) {
    case 2:
    case 3:
    case 4:
      return winStartType;
    default:
      return 3;
  }
}

Status restoreService(const RestoreContext& rc, const ZipReader& zip, const std::string& svcName,
                      const std::string& subFolder) {
  Refusals refused;
  const RegScope scope{RegScope::Kind::Service, svcName};
  if (auto s = importRegFileFromZip(rc.machine, zip, joinZipName(subFolder, "service.reg"), scope, refused); !s) {
    logLine("Failed to import .reg for service " + svcName + ": " + s.error().message);
    rc.problem("its registry settings could not be imported: " + regImportReason(s.error()));
  }
  ServiceInfo info;
  if (auto s = readJsonFromZip(zip, joinZipName(subFolder, "metadata.json"), info); !s)
    logLine("No service metadata for " + svcName + ": " + s.error().message);

  std::string binPath = parseBinaryPath(info.BinaryPath);
  if (!binPath.empty()) {
    // A program path that is not absolute ("%SystemRoot%\\..." or a bare file
    // name) would put the files below the working directory instead.
    if (auto program = recordedPlace(binPath); !program) {
      if (pathFromUtf8(binPath).is_absolute()) {
        logLine("Files of service " + svcName + " not restored: " + program.error().message);
        refused.add(program.error().message);
      }
    } else if (auto s = restoreFolderFromZip(zip, joinZipName(subFolder, "files/"), program->parent_path(), rc.observer,
                                             rc.existingFiles);
               !s) {
      refused.add(s.error().message);
    }
  }
  Status manager = configureService(rc, svcName, info);
  if (!manager) refused.add(manager.error().message);
  return refused.status();
}

}  // namespace pvx
