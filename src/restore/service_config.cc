/*
 * Reads a service's settings through several separate queries into one value, and writes such a
 * value back through several separate calls. The optional levels, delayed start and SID type, get
 * special treatment both ways, so that a value read on a system without them can be written back
 * there. The writes are not one transaction: when a later call fails, the earlier ones stay in
 * effect.
 */
#include "restore/service_config.h"

namespace pvx {
namespace {

// An unsupported level counts as success and leaves out untouched, so the default already in the
// field stands.
template <class T>
Status readLevel(Result<T> value, T& out) {
  if (value) {
    out = *value;
    return ok();
  }
  if (value.error().isUnsupported()) return ok();
  return fail(value.error());
}

}  // namespace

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

Status applyFullConfig(Service& service, const FullServiceConfig& full, const FullServiceConfig& was) {
  const ServiceConfig& c = full.config;
  ServiceChangeParams p;
  p.serviceType = c.serviceType;
  p.startType = c.startType;
  p.errorControl = c.errorControl;
  p.binaryPathName = c.binaryPathName;  // empty: unchanged
  p.loadOrderGroup = c.loadOrderGroup;
  p.dependencies = c.dependencies;
  p.serviceStartName = c.serviceStartName;
  p.displayName = c.displayName;  // empty: unchanged
  if (auto s = service.changeConfig(p); !s) return s;
  // Comparing both sides lets a setting be cleared: with 1 in was and 0 wanted, 0 is written. With
  // 0 on both sides the call is skipped.
  if (full.sidType != 0 || was.sidType != 0)
    if (auto s = service.changeSidType(full.sidType); !s) return s;
  if (full.delayedAutoStart || was.delayedAutoStart)
    if (auto s = service.changeDelayedAutoStart(full.delayedAutoStart); !s) return s;
  return service.changeDescription(full.description);
}

}  // namespace pvx
