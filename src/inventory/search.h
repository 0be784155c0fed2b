#pragma once
// The concurrent keyword search: every key below the roots whose full name
// contains a keyword (ignoring case) has its values captured, subtree included.

#include <string>
#include <string_view>
#include <vector>

#include "inventory/records.h"
#include "platform/registry.h"

namespace pvx {

// One root of a search.
struct RegRoot {
  Hive root;
  std::string path;      // below the hive, e.g. "SOFTWARE"
  std::string fullName;  // e.g. "HKEY_LOCAL_MACHINE\\SOFTWARE"
};

// The two software trees searched for an item: HKEY_LOCAL_MACHINE\SOFTWARE and
// HKEY_CURRENT_USER\Software.
const std::vector<RegRoot>& softwareRoots();

// Searches the roots with at most `maxOpens` key-open calls in progress (1000
// by default) on a pool of `threads` threads (0: one per processor), and adds
// the matches to values, replacing equal value keys. Returns once every key
// below the roots has been visited; keys and values that cannot be read are
// skipped silently.
void searchHivesForMatches(Registry& registry, const std::vector<RegRoot>& roots,
                           const std::vector<std::string>& keywords, ValueMap& values, long maxOpens = 1000,
                           size_t threads = 0);

// The extra registry values of one application, searched with at most 10 open
// calls in progress. A name holding the word "office", "ibm" or "oracle"
// (whole words, ignoring case, in that order) from that vendor's publisher
// ("Microsoft", "IBM" or "International ...", "Oracle") takes the vendor's
// whole tree (below SOFTWARE, its Wow6432Node and the user's Software); any
// other application takes every key of both software trees whose name contains
// the application's name, and its product keys (captureProductKeys). Never
// absent; empty when nothing matched or nothing could be read.
ValueMap fetchExtraRegistryForApp(Registry& registry, const std::string& appName, const std::string& publisher);

// Adds the keys a product keeps below its publisher's key, subtrees included:
// SOFTWARE\<publisher>\<product> in both views of the machine's tree and
// Software\<publisher>\<product> of the user's. Names are compared as words:
// the publisher key's name must be a leading run of the publisher's words
// (company words such as "Inc" left out), the product key's name a leading run
// of the display name's words (versions, edition words and leading publisher
// words left out), so "Widget Pro" below "Acme Widgets" belongs to "Acme Widget
// Pro 2.1". Keys the system keeps below a publisher ("Windows", "Classes", ...)
// are never taken; without a publisher nothing is. Unreadable keys are skipped.
void captureProductKeys(Registry& registry, const std::string& displayName, const std::string& publisher,
                        ValueMap& values);

// The word rules of captureProductKeys, for the other places a product keeps
// its settings (its data folders): a publisher's words without company words,
// a name's product words (versions, editions and leading publisher words left
// out), whether one list of words begins another, and the names the system
// keeps below a publisher's key.
std::vector<std::string> publisherWordsOf(std::string_view publisher);
std::vector<std::string> productWordsOf(std::string_view name, const std::vector<std::string>& publisher);
bool isLeadingRun(const std::vector<std::string>& part, const std::vector<std::string>& whole);
bool isSystemKeyName(const std::string& name);

}  // namespace pvx
