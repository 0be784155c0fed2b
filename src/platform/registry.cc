#include "platform/registry.h"

namespace pvx {

const char* hiveName(Hive hive) {
  return hive == Hive::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

Result<uint64_t> readRegistryInteger(RegistryKey& key, const std::string& name) {
  auto v = key.queryValue(name);
  if (!v) return fail(v.error());
  if (v->type == kRegDword && v->data.size() == 4) {
    uint64_t n = 0;
    for (int i = 3; i >= 0; --i) n = n << 8 | v->data[i];
    return n;
  }
  if (v->type == kRegQword && v->data.size() == 8) {
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = n << 8 | v->data[i];
    return n;
  }
  return fail("value is not an integer");
}

Result<std::string> readRegistryString(RegistryKey& key, const std::string& name) {
  auto v = key.queryValue(name);
  if (!v) return fail(v.error());
  if (v->type != kRegSz && v->type != kRegExpandSz) return fail("value is not a string");
  return utf16ToUtf8(utf16leUnitsUntilZero(v->data.data(), v->data.size()));
}

Result<std::vector<std::string>> readRegistryMultiString(RegistryKey& key, const std::string& name) {
  auto v = key.queryValue(name);
  if (!v) return fail(v.error());
  if (v->type != kRegMultiSz) return fail("value is not a multi-string");
  std::vector<std::string> out;
  std::u16string current;
  for (size_t i = 0; i + 1 < v->data.size(); i += 2) {
    char16_t u = static_cast<char16_t>(v->data[i] | (v->data[i + 1] << 8));
    if (u != 0) {
      current.push_back(u);
      continue;
    }
    if (current.empty()) break;  // the empty element ends the list
    out.push_back(utf16ToUtf8(current));
    current.clear();
  }
  if (!current.empty()) out.push_back(utf16ToUtf8(current));
  return out;
}

Result<Bytes> readRegistryBinary(RegistryKey& key, const std::string& name) {
  auto v = key.queryValue(name);
  if (!v) return fail(v.error());
  if (v->type != kRegBinary) return fail("value is not binary");
  return std::move(v->data);
}

}  // namespace pvx
