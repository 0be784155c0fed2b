#pragma once
// The restore of a service from the loaded archive, best effort as every item's.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "restore/restore_context.h"
#include "zip/zip_reader.h"

namespace pvx {

// The start type a service gets on restore: 2, 3 and 4 stay, anything else
// (boot or system start) becomes 3, start on demand.
uint32_t mapServiceStartType(uint32_t winStartType);

// A service: its registry export, its program folder, then the Service Control
// Manager: created when missing, else its start type, command line and display
// name replaced and every other setting kept. Never started or stopped. A
// failed import, file or reconfiguration goes to rc's observer. Fails
// with "failed to connect to Service Control Manager: %v",
// "failed to create service %s: %v" or "failed to query service config for %s: %v",
// and with what was refused (entries that would leave the program folder, a
// program path naming a device), each after the manager's step was tried.
Status restoreService(const RestoreContext& rc, const ZipReader& zip, const std::string& svcName,
                      const std::string& subFolder);

}  // namespace pvx
