#pragma once
// A service's whole configuration as the Service Control Manager reports it:
// read before a restore changes it, and written back by an undo.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/service_manager.h"

namespace pvx {

// Everything a reconfiguration writes back.
struct FullServiceConfig {
  ServiceConfig config;
  std::string description;
  bool delayedAutoStart = false;
  uint32_t sidType = 0;
};

// Reads the configuration, the description, the delayed-start flag and the
// SID type. A level the system does not offer (delayed start and SID type on
// Wine) reads as its default; any other failure fails.
Result<FullServiceConfig> queryFullConfig(Service& service);

// Writes the whole configuration. The delayed-start flag and the SID type are
// written only when they differ from their defaults or from what the service
// has now (was): a system without those levels reports the defaults and would
// refuse the call. Fails with the manager's error.
Status applyFullConfig(Service& service, const FullServiceConfig& full, const FullServiceConfig& was = {});

}  // namespace pvx
