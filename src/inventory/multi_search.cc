#include "inventory/multi_search.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>

#include "base/text.h"
#include "inventory/capture.h"

namespace pvx {

int WalkProgress::percent() const {
  const uint64_t known = keysKnown.load(std::memory_order_relaxed);
  const uint64_t read = std::min(keysRead.load(std::memory_order_relaxed), known);
  return known == 0 ? 0 : static_cast<int>(read * 100 / known);
}

KeywordMatcher::KeywordMatcher(const std::vector<std::vector<std::string>>& keywords) {
  nodes_.emplace_back();
  for (uint32_t item = 0; item < keywords.size(); ++item) {
    for (const std::string& keyword : keywords[item]) {
      uint32_t node = kStart;
      for (char c : toLowerUnicode(keyword)) {
        const auto byte = static_cast<uint8_t>(c);
        uint32_t next = child(node, byte);
        if (next == kStart) {
          next = static_cast<uint32_t>(nodes_.size());
          nodes_[node].next.emplace_back(byte, next);
          nodes_.emplace_back();
        }
        node = next;
      }
      nodes_[node].items.push_back(item);
    }
  }
  for (uint32_t c = 0; c < 256; ++c) rootNext_[c] = child(kStart, static_cast<uint8_t>(c));
  // Breadth first, so that a node's failure link is finished before the node:
  // its items are its own keywords' and those of its failure link.
  std::deque<uint32_t> queue;
  for (const auto& [c, next] : nodes_[kStart].next) queue.push_back(next);
  while (!queue.empty()) {
    const uint32_t node = queue.front();
    queue.pop_front();
    Node& n = nodes_[node];
    if (n.fail != kStart) n.items.insert(n.items.end(), nodes_[n.fail].items.begin(), nodes_[n.fail].items.end());
    std::sort(n.items.begin(), n.items.end());
    n.items.erase(std::unique(n.items.begin(), n.items.end()), n.items.end());
    for (const auto& [c, next] : nodes_[node].next) {
      nodes_[next].fail = node == kStart ? kStart : step(nodes_[node].fail, c);
      queue.push_back(next);
    }
  }
  Node& start = nodes_[kStart];
  std::sort(start.items.begin(), start.items.end());
  start.items.erase(std::unique(start.items.begin(), start.items.end()), start.items.end());
}

uint32_t KeywordMatcher::child(uint32_t node, uint8_t c) const {
  for (const auto& [edge, next] : nodes_[node].next)
    if (edge == c) return next;
  return kStart;
}

uint32_t KeywordMatcher::step(uint32_t state, uint8_t c) const {
  while (state != kStart) {
    if (uint32_t next = child(state, c); next != kStart) return next;
    state = nodes_[state].fail;
  }
  return rootNext_[c];
}

uint32_t KeywordMatcher::feed(uint32_t state, std::string_view lowered, std::vector<uint32_t>& found) const {
  for (char c : lowered) {
    state = step(state, static_cast<uint8_t>(c));
    const auto& items = nodes_[state].items;
    found.insert(found.end(), items.begin(), items.end());
  }
  return state;
}

namespace {

using ItemSet = std::shared_ptr<const std::vector<uint32_t>>;

// The items of a key: its parent's, and those whose keyword ends in its own name.
ItemSet withFound(const ItemSet& inherited, std::vector<uint32_t>& found) {
  // Below a match its keyword is often found again: nothing new then.
  std::erase_if(found, [&](uint32_t item) { return std::binary_search(inherited->begin(), inherited->end(), item); });
  if (found.empty()) return inherited;
  auto items = std::make_shared<std::vector<uint32_t>>(*inherited);
  items->insert(items->end(), found.begin(), found.end());
  std::sort(items->begin(), items->end());
  items->erase(std::unique(items->begin(), items->end()), items->end());
  return items;
}

// One walk, depth first, with the keys of the path from the root open, so each
// key is opened from its parent's handle: one open call per key.
class ItemsWalk {
 public:
  ItemsWalk(const std::vector<std::vector<std::string>>& keywords, WalkProgress* progress,
            const std::atomic<bool>* stop)
      : matcher_(keywords), results_(keywords.size()), progress_(progress), stop_(stop) {}

  void walkRoot(Registry& registry, const RegRoot& root) {
    auto key = registry.openKey(root.root, root.path, kKeyRead);
    if (!key) return;
    std::vector<uint32_t> found = matcher_.matchedByAnything();
    const uint32_t state = matcher_.feed(KeywordMatcher::kStart, toLowerUnicode(root.fullName), found);
    fullName_ = root.fullName;
    known(1);
    enter(std::move(*key), state, withFound(std::make_shared<const std::vector<uint32_t>>(), found), 0);
    while (!frames_.empty()) {
      if (stopped()) return;
      Frame& frame = frames_.back();
      if (frame.next == frame.subKeys.size()) {
        fullName_.resize(frame.parentNameSize);
        frames_.pop_back();
        continue;
      }
      const std::string& sub = frame.subKeys[frame.next++];
      auto child = frame.key->openSubKey(sub, kKeyRead);
      if (!child) {
        read(1);
        continue;
      }
      found.clear();
      const uint32_t childState = matcher_.feed(frame.state, toLowerUnicode("\\" + sub), found);
      ItemSet items = withFound(frame.items, found);
      const size_t parentNameSize = fullName_.size();
      fullName_ += '\\';
      fullName_ += sub;
      enter(std::move(*child), childState, std::move(items), parentNameSize);
    }
  }

  std::vector<ValueMap> take() { return std::move(results_); }

 private:
  struct Frame {
    std::unique_ptr<RegistryKey> key;
    std::vector<std::string> subKeys;
    size_t next = 0;
    size_t parentNameSize = 0;  // fullName_'s size before this key's name was added
    uint32_t state = KeywordMatcher::kStart;
    ItemSet items;
  };

  bool stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }

  // Reads the key named fullName_, hands its values to the items that match it
  // and, when it has subkeys, keeps it open for them. parentNameSize is the
  // size fullName_ goes back to once the key is done.
  void enter(std::unique_ptr<RegistryKey> key, uint32_t state, ItemSet items, size_t parentNameSize) {
    KeyContents contents = key->readContents(!items->empty());
    for (auto& [valueName, raw] : contents.values) {
      auto [valueKey, entry] = keyedValue(fullName_, valueName, capturedEntry(std::move(raw)));
      for (uint32_t item : *items) results_[item].insert_or_assign(valueKey, entry);
    }
    read(1);
    if (!contents.subKeysListed || contents.subKeys.empty()) {
      fullName_.resize(parentNameSize);
      return;
    }
    known(contents.subKeys.size());
    frames_.push_back({std::move(key), std::move(contents.subKeys), 0, parentNameSize, state, std::move(items)});
  }

  void read(uint64_t n) {
    if (progress_) progress_->keysRead.fetch_add(n, std::memory_order_relaxed);
  }
  void known(uint64_t n) {
    if (progress_) progress_->keysKnown.fetch_add(n, std::memory_order_relaxed);
  }

  KeywordMatcher matcher_;
  std::vector<ValueMap> results_;
  WalkProgress* progress_;
  const std::atomic<bool>* stop_;
  std::vector<Frame> frames_;
  std::string fullName_;  // the full name of the key entered last
};

}  // namespace

std::vector<ValueMap> searchHivesForItems(Registry& registry, const std::vector<RegRoot>& roots,
                                          const std::vector<std::vector<std::string>>& keywords, WalkProgress* progress,
                                          const std::atomic<bool>* stop) {
  if (keywords.empty()) return {};
  ItemsWalk walk(keywords, progress, stop);
  if (progress) progress->running = true;
  for (const RegRoot& root : roots) {
    if (stop && stop->load()) break;
    walk.walkRoot(registry, root);
  }
  if (progress) progress->running = false;
  return walk.take();
}

}  // namespace pvx
