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
  // Value keys that could not be written: a value name or key name holding a
  // carriage return or line feed, which this format cannot carry, or a value
  // key that cannot be split into key and value name (see splitValueKey).
  std::vector<std::string> skipped;
};

// One section per key (sorted by bytes), value lines sorted by name, an empty
// line after every section. Never fails; what cannot be written is listed in
// skipped.
RegFile buildRegFile(const ValueMap& changes);

// The value's line without its line end; the name must hold no line break.
// Type 1 as a quoted string when its data is plain text that reads back to the
// same bytes, type 4 with four bytes as dword:, type 3 as hex:, every other
// type and any string data that a quoted string cannot reproduce exactly (a
// line break, a zero unit inside, no terminator, a lone surrogate) as hex(N):
// with its exact bytes.
std::string convertToRegLine(const std::string& name, const RegistryValueEntry& entry);
// Removes every double quote from both ends of the text (not used for export
// data, which is written exactly).
std::string normalizeRegistryString(const std::string& text);
// Doubles backslashes, then puts a backslash before each double quote.
std::string escapeRegString(const std::string& text);

}  // namespace pvx
