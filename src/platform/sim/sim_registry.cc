/*
 * An in-memory registry: one tree of nodes per hive, with children found by case-folded name.
 * Opening a key redirects the path for the requested view, walks the tree and hands out a key
 * object that shares ownership of its node, so the key stays usable after the node is deleted from
 * the tree. Reads hold the registry's mutex shared and changes hold it exclusively; functions
 * ending in Locked expect the caller to hold it already.
 */
#include "platform/sim/sim_registry.h"

#include <algorithm>
#include <mutex>

namespace pvx {
namespace {

using Node = SimRegistry::Node;

std::shared_ptr<Node> findChild(const Node& parent, const std::string& name) {
  auto it = parent.children.find(foldCase(name));
  return it == parent.children.end() ? nullptr : it->second;
}

// Keeps the already redirected path and the access mask it was opened with, so that subkeys open
// in the same view. The registry is held by reference and must outlive the key.
class SimKey : public RegistryKey {
 public:
  SimKey(SimRegistry& registry, Hive hive, std::string path, std::shared_ptr<Node> node, uint32_t access)
      : registry_(registry), hive_(hive), path_(std::move(path)), node_(std::move(node)), access_(access) {}

  Result<std::vector<std::string>> subKeyNames() override {
    std::shared_lock lock(registry_.mutex());
    if (node_->failEnumKeys) return fail("access denied", 5);
    std::vector<std::string> names;
    names.reserve(node_->children.size());
    for (const auto& c : node_->children) names.push_back(c.second->name);
    return names;
  }

  Result<std::vector<std::string>> valueNames() override {
    std::shared_lock lock(registry_.mutex());
    if (node_->failEnumValues) return fail("access denied", 5);
    std::vector<std::string> names;
    for (const auto& v : node_->values) names.push_back(v.first);
    return names;
  }

  Result<RawRegistryValue> queryValue(const std::string& name) override {
    std::shared_lock lock(registry_.mutex());
    for (const auto& v : node_->values) {
      if (v.first != name && !equalFold(v.first, name)) continue;
      // The flag is looked up under the stored spelling, not the one asked for: a value stored as
      // Path and queried as PATH is refused only if unreadableValues holds Path.
      if (node_->unreadableValues.count(v.first)) return fail("access denied", 5);
      return v.second;
    }
    return std::unexpected(notFoundError("The system cannot find the file specified.", 2));
  }

  // Takes no lock here, because openKey locks the same mutex, which a thread must not lock twice.
  // The parent's view bits are added to the request.
  Result<std::unique_ptr<RegistryKey>> openSubKey(const std::string& path, uint32_t access) override {
    std::string full = path_.empty() ? path : path.empty() ? path_ : path_ + "\\" + path;
    return registry_.openKey(hive_, full, access | (access_ & (kKeyWow64_32Key | kKeyWow64_64Key)));
  }

 private:
  SimRegistry& registry_;
  Hive hive_;
  std::string path_;
  std::shared_ptr<Node> node_;
  uint32_t access_;
};

}  // namespace

std::vector<std::string> splitRegistryPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // For A\\B, with two backslashes, this takes A from 0 to 1, skips the empty element at 2 and
  // takes B from 3 to 4; start then becomes 5, past the size of 4, and the loop ends. An empty
  // path gives no parts, which the tree walks take as the hive root.
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The braces fill Node's fields by position, so a field added or moved in Node must be matched
// here.
SimRegistry::SimRegistry()
    : currentUser_(std::make_shared<Node>(Node{"HKEY_CURRENT_USER", {}, {}, false, false, false, {}})),
      localMachine_(std::make_shared<Node>(Node{"HKEY_LOCAL_MACHINE", {}, {}, false, false, false, {}})) {}

std::string SimRegistry::redirect(Hive hive, const std::string& path, uint32_t access) const {
  if (hive != Hive::LocalMachine || !(access & kKeyWow64_32Key)) return path;
  auto parts = splitRegistryPath(path);
  if (parts.empty() || foldCase(parts[0]) != "software") return path;
  // Without this check a path that was redirected once would gain a second Wow6432Node when a
  // subkey is opened through its parent.
  if (parts.size() > 1 && foldCase(parts[1]) == "wow6432node") return path;
  std::string out = parts[0] + "\\Wow6432Node";
  for (size_t i = 1; i < parts.size(); ++i) out += "\\" + parts[i];
  return out;
}

std::shared_ptr<Node> SimRegistry::findLocked(Hive hive, const std::string& path) const {
  std::shared_ptr<Node> node = hive == Hive::CurrentUser ? currentUser_ : localMachine_;
  for (const auto& part : splitRegistryPath(path)) {
    node = findChild(*node, part);
    if (!node) return nullptr;
  }
  return node;
}

Result<std::unique_ptr<RegistryKey>> SimRegistry::openKey(Hive hive, const std::string& path, uint32_t access) {
  std::shared_lock lock(mutex_);
  std::string target = redirect(hive, path, access);
  // A target that differs from the path means that redirect inserted Wow6432Node. The answer is
  // then not found, even if the tree holds such a key.
  if ((access & kKeyWow64_32Key) && hive == Hive::LocalMachine && target != path && !has32BitView_)
    return std::unexpected(notFoundError("The system cannot find the file specified.", 2));
  std::shared_ptr<Node> node = hive == Hive::CurrentUser ? currentUser_ : localMachine_;
  for (const auto& part : splitRegistryPath(target)) {
    node = findChild(*node, part);
    if (!node) return std::unexpected(notFoundError("The system cannot find the file specified.", 2));
    // Tested at each step of the walk, so a denied key also blocks the keys below it.
    if (node->denyOpen) return fail("Access is denied.", 5);
  }
  return std::make_unique<SimKey>(*this, hive, target, node, access);
}

// Creates each missing key along the path; an existing one keeps its first spelling. No
// redirection takes place, so a value for the 32-bit view must be set under Wow6432Node
// explicitly.
Node& SimRegistry::createLocked(Hive hive, const std::string& path) {
  std::shared_ptr<Node> node = hive == Hive::CurrentUser ? currentUser_ : localMachine_;
  for (const auto& part : splitRegistryPath(path)) {
    auto& child = node->children[foldCase(part)];
    if (!child) {
      child = std::make_shared<Node>();
      child->name = part;
    }
    node = child;
  }
  return *node;
}

SimRegistry::Node& SimRegistry::createKey(Hive hive, const std::string& path) {
  std::unique_lock lock(mutex_);
  return createLocked(hive, path);
}

void SimRegistry::setValue(Hive hive, const std::string& path, const std::string& name, RawRegistryValue value) {
  std::unique_lock lock(mutex_);
  Node& node = createLocked(hive, path);
  std::string folded = foldCase(name);
  for (auto& v : node.values)
    if (foldCase(v.first) == folded) {
      // A replaced value keeps its position and its first spelling, so the enumeration order does
      // not change.
      v.second = std::move(value);
      return;
    }
  node.values.emplace_back(name, std::move(value));
}

bool SimRegistry::deleteKey(Hive hive, const std::string& path) {
  std::unique_lock lock(mutex_);
  auto parts = splitRegistryPath(path);
  if (parts.empty()) return false;
  std::string last = parts.back();
  parts.pop_back();
  std::string parentPath;
  for (const auto& p : parts) parentPath += (parentPath.empty() ? "" : "\\") + p;
  auto parent = findLocked(hive, parentPath);
  if (!parent) return false;
  // Erasing the entry detaches the whole subtree. Nodes still held by an open key or through
  // findShared live on outside the tree.
  return parent->children.erase(foldCase(last)) > 0;
}

bool SimRegistry::deleteValue(Hive hive, const std::string& path, const std::string& name) {
  std::unique_lock lock(mutex_);
  auto node = findLocked(hive, path);
  if (!node) return false;
  auto& vals = node->values;
  auto it = std::find_if(vals.begin(), vals.end(), [&](const auto& v) { return foldCase(v.first) == foldCase(name); });
  if (it == vals.end()) return false;
  vals.erase(it);
  return true;
}

SimRegistry::Node* SimRegistry::find(Hive hive, const std::string& path) {
  std::shared_lock lock(mutex_);
  return findLocked(hive, path).get();
}

std::shared_ptr<SimRegistry::Node> SimRegistry::findShared(Hive hive, const std::string& path) {
  std::shared_lock lock(mutex_);
  return findLocked(hive, path);
}

}  // namespace pvx
