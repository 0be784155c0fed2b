#pragma once
// The registry editor's export format ("Windows Registry Editor Version 5.00"),
// written from captured values so that "reg import" recreates each value with
// its type and data.

#include <string>
#include <vector>

#include "inventory/records.h"

namespace pvx {

struct RegFile {
  std::string text;  // UTF-8, "\n" line ends, no byte-order mark
  // Value keys that could not be written (a name holding a line break).
  std::vector<std::string> skipped;
};

// One section per key (sorted by bytes), value lines sorted by name, an empty
// line after every section.
RegFile buildRegFile(const ValueMap& changes);

// The value's line without its line end.
std::string convertToRegLine(const std::string& name, const RegistryValueEntry& entry);
std::string normalizeRegistryString(const std::string& text);
std::string escapeRegString(const std::string& text);

}  // namespace pvx
