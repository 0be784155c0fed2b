/*
 * Restores a service in three steps: registry import, program files, then the Service Control
 * Manager. A failure in one step does not stop the next; refusals gather in one list that becomes
 * the result, while lesser problems go to rc. With a journal, the service's creation or old
 * configuration is recorded before the manager changes anything, and a service that cannot be
 * recorded is not changed by the manager.
 */
#include "restore/service_restore.h"

#include "base/log.h"
#include "inventory/item_names.h"
#include "inventory/records.h"
#include "restore/extraction.h"
#include "restore/journal.h"
#include "restore/reg_import.h"
#include "restore/service_config.h"
#include "restore/target_rules.h"

namespace pvx {

namespace {

// Writes the configuration back with start type, command line and display name
// replaced.
Status applyConfig(Service& service, const FullServiceConfig& full, const ServiceInfo& info) {
  // Starting from the configuration just read keeps the account, dependencies, description and
  // other settings. Leaving out the was argument is enough here: a delayed-start flag or SID type
  // that is at its default in the copy is at its default in the service too.
  FullServiceConfig changed = full;
  changed.config.startType = mapServiceStartType(info.StartType);
  changed.config.binaryPathName = info.BinaryPath;  // empty: unchanged
  changed.config.displayName = info.DisplayName;    // empty: unchanged
  return applyFullConfig(service, changed);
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
    // The record must come before createService: if the program ended between the two in the other
    // order, an undo would not know of the new service.
    if (rc.journal)
      if (auto s = rc.journal->serviceCreating(svcName); !s)
        return fail("service " + svcName + " was not created: the restore journal could not record it (" +
                    s.error().message + ")");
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

  // Read before the change because it serves twice: as the old state the journal keeps, and as the
  // base that applyConfig modifies.
  auto full = queryFullConfig(**existing);
  if (!full) return fail("failed to query service config for " + svcName + ": " + full.error().message);
  if (rc.journal)
    if (auto s = rc.journal->serviceChanging(svcName, *full); !s)
      return fail("service " + svcName + " was not reconfigured: the restore journal could not record it (" +
                  s.error().message + ")");
  // A failed update is reported as a problem but does not end the function, which still returns
  // ok. The journal step below runs in that case too, since part of the configuration may have
  // been written before the failure.
  if (auto s = applyConfig(**existing, *full, info); !s) {
    logLine("Failed to update service config for " + svcName + ": " + s.error().message);
    rc.problem("its configuration could not be updated: " + s.error().message);
  } else
    logLine("Updated existing service " + svcName);
  // The manager wrote the service's key too: the undo compares with that.
  if (rc.journal)
    if (auto s = rc.journal->registryRewritten(*rc.machine.registry,
                                               "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + svcName);
        !s)
      logLine("The restore journal could not record what the service manager wrote for " + svcName + ": " +
              s.error().message);
  return ok();
}

}  // namespace

// For example, 2 stays 2, while 0, 1 and 5 all become 3.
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
  // An import that fails as a whole is reported through rc and does not by itself make the restore
  // fail; only what lands in refused does that.
  if (auto s = importRegFileFromZip(rc.machine, zip, joinZipName(subFolder, "service.reg"), scope, refused, nullptr, {},
                                    nullptr, rc.journal);
      !s) {
    logLine("Failed to import .reg for service " + svcName + ": " + s.error().message);
    rc.problem("its registry settings could not be imported: " + regImportReason(s.error()));
  }
  // Unreadable metadata does not end the restore. With an empty BinaryPath the file step is
  // skipped, and an existing service keeps its command line.
  ServiceInfo info;
  if (auto s = readJsonFromZip(zip, joinZipName(subFolder, "metadata.json"), info); !s)
    logLine("No service metadata for " + svcName + ": " + s.error().message);

  // The parsed path only decides where the files go: for C:\Tools\agent.exe the archive's files
  // folder is unpacked into C:\Tools. The manager gets the recorded command line, not this path.
  std::string binPath = parseBinaryPath(info.BinaryPath);
  if (!binPath.empty()) {
    // A program path that is not absolute ("%SystemRoot%\\..." or a bare file
    // name) would put the files below the working directory instead.
    if (auto program = recordedPlace(binPath); !program) {
      // Only an absolute path that was turned down counts as refused. For a relative one the files
      // are left out without a message, and the service is still configured below.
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
  // Runs whatever happened to the files, so a refused file does not keep the service from being
  // registered. Coming after the import, the start type, command line and display name the manager
  // writes replace those the import brought.
  Status manager = configureService(rc, svcName, info);
  if (!manager) refused.add(manager.error().message);
  return refused.status();
}

}  // namespace pvx
