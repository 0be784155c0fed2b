#pragma once
// The simulated registry: an in-memory tree with a 64-bit and a 32-bit view of
// HKEY_LOCAL_MACHINE\Software (the 32-bit view lives below Wow6432Node, as on a
// 64-bit Windows), keys that deny access, values of every type. Safe for
// concurrent readers; writers take an exclusive lock.

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace pvx {

class SimRegistry : public Registry {
 public:
  struct Node {
    std::string name;
    std::vector<std::pair<std::string, RawRegistryValue>> values;  // in enumeration order
    // Keyed by the folded name, so subkeys enumerate in case-insensitive name order.
    std::map<std::string, std::shared_ptr<Node>> children;
    bool denyOpen = false;                   // opening this key fails with access denied
    bool failEnumKeys = false;               // listing subkeys fails
    bool failEnumValues = false;             // listing values fails
    std::set<std::string> unreadableValues;  // these values fail to read
  };

  SimRegistry();

  Result<std::unique_ptr<RegistryKey>> openKey(Hive hive, const std::string& path, uint32_t access) override;

  // Building the tree (fixtures, tests, the simulated "reg import").
  // Paths are "\" separated below the hive and matched ignoring case.
  Node& createKey(Hive hive, const std::string& path);
  void setValue(Hive hive, const std::string& path, const std::string& name, RawRegistryValue value);
  bool deleteKey(Hive hive, const std::string& path);
  bool deleteValue(Hive hive, const std::string& path, const std::string& name);
  // The node at the path (no view redirection), or nullptr.
  Node* find(Hive hive, const std::string& path);
  std::shared_ptr<Node> findShared(Hive hive, const std::string& path);

  // Without it, the 32-bit view has no Wow6432Node key to land on (a 64-bit-only system).
  void setHas32BitView(bool has) { has32BitView_ = has; }

  // Exclusive lock for callers that change several things at once.
  std::shared_mutex& mutex() { return mutex_; }

  // The path that a view mask leads to: the 32-bit view of a path below
  // HKEY_LOCAL_MACHINE\Software goes to Software\Wow6432Node.
  std::string redirect(Hive hive, const std::string& path, uint32_t access) const;

 private:
  Node& createLocked(Hive hive, const std::string& path);
  std::shared_ptr<Node> findLocked(Hive hive, const std::string& path) const;

  mutable std::shared_mutex mutex_;
  std::shared_ptr<Node> currentUser_;
  std::shared_ptr<Node> localMachine_;
  bool has32BitView_ = true;
};

// Splits a registry path at backslashes, dropping empty elements.
std::vector<std::string> splitRegistryPath(const std::string& path);

}  // namespace pvx
