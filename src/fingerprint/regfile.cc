#include "fingerprint/regfile.h"

#include <cstdio>
#include <map>

#include "base/text.h"

namespace pvx {
namespace {

constexpr char kHeader[] = "Windows Registry Editor Version 5.00\n\n";

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// "hex:" or "hex(N):" followed by the bytes as comma-separated pairs. Data that
// is not valid hexadecimal is written empty: it has no bytes to recreate, and
// its characters must never reach the file.
std::string hexLine(const std::string& namePart, uint32_t type, std::string_view valueHex) {
  char tag[32];
  if (type == 3)
    std::snprintf(tag, sizeof tag, "=hex:");
  else
    std::snprintf(tag, sizeof tag, "=hex(%x):", type);
  std::string line = namePart + tag;
  auto bytes = hexToBytes(valueHex);
  if (!bytes) return line;
  std::string hex = bytesToHex(*bytes);
  line.reserve(line.size() + hex.size() * 3 / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) line.push_back(',');
    line.append(hex, i, 2);
  }
  return line;
}

// The text of string data when writing it quoted gives back exactly the same
// bytes on import: UTF-16LE ending in its one zero unit, no zero before it,
// every unit decodable, and no line break (which would end the line and let
// the rest be read as keys and values of their own).
bool quotableString(const Bytes& data, std::string& text) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  std::u16string units = utf16leUnitsUntilZero(data.data(), data.size());
  if ((units.size() + 1) * 2 != data.size()) return false;
  text = utf16ToUtf8(units);
  if (hasLineBreak(text)) return false;
  return encodeUTF16LE(text) == data;
}

}  // namespace

std::string normalizeRegistryString(const std::string& text) {
  size_t begin = text.find_first_not_of('"');
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of('"');
  return text.substr(begin, end - begin + 1);
}

std::string escapeRegString(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string convertToRegLine(const std::string& name, const RegistryValueEntry& entry) {
  std::string namePart = "@";
  if (!name.empty()) {
    namePart = "\"";
    namePart += escapeRegString(name);
    namePart += '"';
  }
  switch (entry.ValueType) {
    case 1: {
      auto bytes = hexToBytes(entry.ValueHex);
      // Not hexadecimal at all: nothing to recreate, an empty string stands in.
      if (!bytes) return namePart + "=\"\"";
      std::string text;
      if (quotableString(*bytes, text)) return namePart + "=\"" + escapeRegString(text) + "\"";
      return hexLine(namePart, 1, entry.ValueHex);
    }
    case 4: {
      auto bytes = hexToBytes(entry.ValueHex);
      if (bytes && bytes->size() == 4) {
        uint32_t v = static_cast<uint32_t>((*bytes)[0]) | (static_cast<uint32_t>((*bytes)[1]) << 8) |
                     (static_cast<uint32_t>((*bytes)[2]) << 16) | (static_cast<uint32_t>((*bytes)[3]) << 24);
        char number[16];
        std::snprintf(number, sizeof number, "%08x", v);
        return namePart + "=dword:" + number;
      }
      return hexLine(namePart, 4, entry.ValueHex);
    }
    default:
      return hexLine(namePart, entry.ValueType, entry.ValueHex);
  }
}

RegFile buildRegFile(const ValueMap& changes) {
  RegFile out;
  // Key, then value name, both by bytes: the value key "K|name" sorts
  // differently once a key name holds a character below "|".
  std::map<std::string_view, std::map<std::string_view, const RegistryValueEntry*>> tree;
  for (const auto& [valueKey, entry] : changes) {
    auto split = splitValueKey(valueKey, entry);
    if (!split || hasLineBreak(valueKey)) {
      out.skipped.push_back(valueKey);
      continue;
    }
    tree[split->first][split->second] = &entry;
  }
  out.text = kHeader;
  for (const auto& [key, values] : tree) {
    out.text += "[";
    out.text += key;
    out.text += "]\n";
    for (const auto& [name, entry] : values) {
      out.text += convertToRegLine(std::string(name), *entry);
      out.text += '\n';
    }
    out.text += '\n';
  }
  return out;
}

}  // namespace pvx
