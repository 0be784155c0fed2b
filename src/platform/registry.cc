/*
 * Turns raw registry data into integers, texts, lists and bytes, and gathers a key's contents in
 * one call. The typed readers share one course: query the value, pass on its error, check the
 * stored type, then decode. A value of another type is an error and is not converted.
 */
#include "platform/registry.h"

namespace pvx {

KeyContents RegistryKey::readContents(bool withValues) {
  KeyContents contents;
  if (withValues) {
    // A failed listing leaves valuesListed false, which tells it from a key without values. A
    // single value that cannot be read is left out, and the flag stays true.
    if (auto names = valueNames()) {
      contents.valuesListed = true;
      for (auto& name : *names)
        if (auto value = queryValue(name)) contents.values.emplace_back(std::move(name), std::move(*value));
    }
  }
  if (auto names = subKeyNames()) {
    contents.subKeysListed = true;
    contents.subKeys = std::move(*names);
  }
  return contents;
}

const char* hiveName(Hive hive) { return hive == Hive::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE"; }

Result<uint64_t> readRegistryInteger(RegistryKey& key, const std::string& name) {
  auto v = key.queryValue(name);
  if (!v) return fail(v.error());
  if (v->type == kRegDword && v->data.size() == 4) {
    uint64_t n = 0;
    // The bytes are stored lowest first, so the loop starts at the highest: 10 01 00 00 becomes
    // 0x110, which is 272.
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
  // The text ends at the first zero unit or at the end of the data. Variables in an expandable
  // string are returned as written.
  return utf16ToUtf8(utf16leUnitsUntilZero(v->data.data(), v->data.size()));
}

Result<std::vector<std::string>> readRegistryMultiString(RegistryKey& key, const std::string& name) {
  auto v = key.queryValue(name);
  if (!v) return fail(v.error());
  if (v->type != kRegMultiSz) return fail("value is not a multi-string");
  return multiStringTexts(v->data);
}

std::vector<std::string> multiStringTexts(const Bytes& data) {
  std::u16string units;
  // Units are stored low byte first; an odd byte at the end is ignored.
  for (size_t i = 0; i + 1 < data.size(); i += 2) units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  // The list closes with an empty element: the last element's zero unit and
  // one more. Empty elements before that are kept as they are.
  for (int closing = 0; closing < 2 && !units.empty() && units.back() == 0; ++closing) units.pop_back();
  std::vector<std::string> out;
  if (units.empty()) return out;
  // With "|" for a zero unit, "a|b||" has become "a|b" and gives "a" and "b", while "a|||" has
  // become "a|" and gives "a" and an empty text. The last element has no zero after it, so the
  // search running out ends the loop.
  for (size_t start = 0;;) {
    size_t end = units.find(char16_t(0), start);
    out.push_back(utf16ToUtf8(units.substr(start, end == std::u16string::npos ? end : end - start)));
    if (end == std::u16string::npos) return out;
    start = end + 1;
  }
}

Result<Bytes> readRegistryBinary(RegistryKey& key, const std::string& name) {
  auto v = key.queryValue(name);
  if (!v) return fail(v.error());
  if (v->type != kRegBinary) return fail("value is not binary");
  return std::move(v->data);
}

}  // namespace pvx
