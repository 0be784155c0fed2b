#pragma once
// The concurrent keyword search: every key below the roots whose full name
// contains a keyword (ignoring case) has its values captured, subtree included.

#include <string>
#include <vector>

#include "inventory/records.h"
#include "platform/registry.h"

namespace pvx {

struct RegRoot {
  Hive root;
  std::string path;      // below the hive, e.g. "SOFTWARE"
  std::string fullName;  // e.g. "HKEY_LOCAL_MACHINE\\SOFTWARE"
};

// Searches the roots with at most `maxOpens` key-open calls in progress (1000
// by default) and adds the matches to values, replacing equal value keys.
void searchHivesForMatches(Registry& registry, const std::vector<RegRoot>& roots,
                           const std::vector<std::string>& keywords, ValueMap& values, long maxOpens = 1000);

// The extra registry values of one application: a vendor's whole tree for
// "office", "ibm" and "oracle", else every key of both software trees whose
// name contains the application's name. Never absent; empty when nothing matched.
ValueMap fetchExtraRegistryForApp(Registry& registry, const std::string& appName);

}  // namespace pvx
