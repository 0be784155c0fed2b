#pragma once
// The yardstick of the registry benches: a plain single-threaded depth-first
// walk below HKEY_LOCAL_MACHINE, counting the keys it opens.

#include <string>

#include "platform/registry.h"

namespace pvx {

inline long plainWalk(Registry& registry, const std::string& path) {
  auto key = registry.openKey(Hive::LocalMachine, path, kKeyRead);
  if (!key) return 0;
  long keys = 1;
  auto subKeys = (*key)->subKeyNames();
  if (!subKeys) return keys;
  for (const auto& sub : *subKeys) keys += plainWalk(registry, path + "\\" + sub);
  return keys;
}

}  // namespace pvx
