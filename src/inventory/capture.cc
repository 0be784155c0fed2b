#include "inventory/capture.h"

#include <memory>
#include <utility>

namespace pvx {
namespace {

// String data is kept as its UTF-16 units up to the first zero unit, plus one
// zero unit, without a round trip through UTF-8: a lone surrogate survives.
// Data of an odd length is no string form; it is kept as stored.
void normalizeStringData(Bytes& data) {
  if (data.size() % 2 != 0) return;
  size_t end = 0;
  while (end < data.size() && (data[end] != 0 || data[end + 1] != 0)) end += 2;
  data.resize(end + 2);
  data[end] = 0;
  data[end + 1] = 0;
}

void snapKey(Registry& registry, Hive root, const std::string& path, uint32_t access, const std::string& fullKeyName,
             ValueMap& values) {
  auto key = registry.openKey(root, path, access);
  if (!key) return;
  if (auto names = (*key)->valueNames()) {
    for (const auto& name : *names) {
      auto entry = getRawRegistryData(**key, name);
      if (!entry) continue;
      auto [valueKey, keyed] = keyedValue(fullKeyName, name, std::move(*entry));
      values.insert_or_assign(std::move(valueKey), std::move(keyed));
    }
  }
  auto subKeys = (*key)->subKeyNames();
  if (!subKeys) return;
  for (const auto& sub : *subKeys)
    snapKey(registry, root, path.empty() ? sub : path + "\\" + sub, access, fullKeyName + "\\" + sub, values);
}

}  // namespace

Result<RegistryValueEntry> getRawRegistryData(RegistryKey& key, const std::string& valueName) {
  auto raw = key.queryValue(valueName);
  if (!raw)
    return fail(Error{raw.error().kind, "cannot read value " + quote(valueName) + ": " + raw.error().message,
                      raw.error().code});
  return capturedEntry(std::move(*raw));
}

RegistryValueEntry capturedEntry(RawRegistryValue raw) {
  if (raw.type == kRegSz || raw.type == kRegExpandSz) normalizeStringData(raw.data);
  return RegistryValueEntry{raw.type, bytesToHex(raw.data)};
}

void snapRegistryKeyRecursive(Registry& registry, Hive root, const std::string& path, const std::string& fullKeyName,
                              ValueMap& values) {
  snapKey(registry, root, path, kKeyRead, fullKeyName, values);
}

void snapRegistryKeyRecursiveVantage(Registry& registry, Hive root, const std::string& path, uint32_t viewMask,
                                     const std::string& fullKeyName, ValueMap& values) {
  snapKey(registry, root, path, kKeyRead | viewMask, fullKeyName, values);
}

}  // namespace pvx
