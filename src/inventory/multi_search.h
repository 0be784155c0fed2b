#pragma once
// The keyword search for many items in one walk: every key below the roots is
// read once, whatever the number of items, and its name is matched against
// every item's keywords at once, so the cost per key does not grow with the
// number of items.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/records.h"
#include "inventory/search.h"
#include "platform/registry.h"

namespace pvx {

// How far a walk has come, for a page that shows it. Written by the walk,
// read by anyone.
struct WalkProgress {
  std::atomic<uint64_t> keysRead{0};   // keys opened and read so far
  std::atomic<uint64_t> keysKnown{0};  // keys read, and keys their parents named that are still to be read
  std::atomic<bool> running{false};

  // The share of the keys known so far that has been read, 0 to 100.
  int percent() const;
};

// A multi-pattern matcher (Aho-Corasick) over lower-cased text: it tells which
// items hold a keyword that ends in the text fed last, the text fed before
// carried in a state.
class KeywordMatcher {
 public:
  // keywords[i] are item i's keywords; they are lower-cased here.
  explicit KeywordMatcher(const std::vector<std::vector<std::string>>& keywords);

  // The state before any text.
  static constexpr uint32_t kStart = 0;
  // Items with an empty keyword: they match every name.
  const std::vector<uint32_t>& matchedByAnything() const { return nodes_[kStart].items; }
  // Feeds lower-cased text after the state; adds to found the items one of
  // whose keywords ends inside the text (unsorted, possibly repeated), and
  // returns the state after it.
  uint32_t feed(uint32_t state, std::string_view lowered, std::vector<uint32_t>& found) const;

 private:
  struct Node {
    std::vector<std::pair<uint8_t, uint32_t>> next;  // the trie's edges
    uint32_t fail = kStart;       // the longest proper suffix of this node's text that is in the trie
    std::vector<uint32_t> items;  // items with a keyword that is a suffix of this node's text, sorted
  };
  uint32_t child(uint32_t node, uint8_t c) const;
  uint32_t step(uint32_t state, uint8_t c) const;

  std::vector<Node> nodes_;
  uint32_t rootNext_[256];  // the start node's edges, every byte present
};

// For each item, the values that searchHivesForMatches would find for its
// keywords alone over the same roots, found by one walk: each key is opened
// once (from its parent's handle) and read with one read of its contents, its
// values only when some item matches it. Keys and values that cannot be read
// are skipped as that search skips them. The walk stops early, its results
// incomplete, once stop is set; progress (optional) is updated as it goes.
std::vector<ValueMap> searchHivesForItems(Registry& registry, const std::vector<RegRoot>& roots,
                                          const std::vector<std::vector<std::string>>& keywords,
                                          WalkProgress* progress = nullptr, const std::atomic<bool>* stop = nullptr);

// An application as the extra registry search takes it.
struct AppSearchName {
  std::string DisplayName;
  std::string Publisher;
};

// For each application, what fetchExtraRegistryForApp finds for it: vendor
// rules search their vendor's trees as that does, and every other application
// shares one walk of the software trees (searchHivesForItems), then takes its
// product keys. Incomplete once stop is set.
std::vector<ValueMap> fetchExtraRegistryForApps(Registry& registry, const std::vector<AppSearchName>& apps,
                                                WalkProgress* progress = nullptr,
                                                const std::atomic<bool>* stop = nullptr);

}  // namespace pvx
