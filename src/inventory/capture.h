#pragma once
// Reading registry values into captured entries, and whole key trees into value maps.

#include <string>

#include "inventory/records.h"
#include "platform/registry.h"

namespace pvx {

// Reads one value with its real type number and data as hex: string data
// (types 1 and 2) as UTF-16LE up to the first zero unit plus one zero unit,
// unexpanded; everything else, and string data of an odd length, as stored
// (so DWORD and QWORD data are little-endian). Fails, with the registry's
// error kind, when the value cannot be read at all.
Result<RegistryValueEntry> getRawRegistryData(RegistryKey& key, const std::string& valueName);
// The entry getRawRegistryData makes of a value already read.
RegistryValueEntry capturedEntry(RawRegistryValue raw);

// Captures every value of the key and of all its descendants into values,
// under value keys "fullKeyName\\sub\\path|name". Unreadable keys and values
// are skipped silently.
void snapRegistryKeyRecursive(Registry& registry, Hive root, const std::string& path, const std::string& fullKeyName,
                              ValueMap& values);
// The same in a chosen view (kKeyWow64_64Key or kKeyWow64_32Key).
void snapRegistryKeyRecursiveVantage(Registry& registry, Hive root, const std::string& path, uint32_t viewMask,
                                     const std::string& fullKeyName, ValueMap& values);

}  // namespace pvx
