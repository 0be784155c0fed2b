// The installed applications inventory: the machine's Uninstall entries in both
// registry views, merged by display name, and the current user's, merged apart
// from the machine's.
#include <algorithm>

#include "analysis/inventories.h"
#include "base/log.h"
#include "base/text.h"
#include "inventory/capture.h"
#include "inventory/search.h"

namespace pvx {
namespace {

// One place to list. The path is relative to the hive and is used to open keys; fullName is the
// same place spelled with its hive, used only to name what was captured.
struct UninstallRoot {
  Hive hive;
  const char* path;
  const char* fullName;
};

// 64-bit entries first, so they win the merge. The user's entries come last
// and are kept apart under their own keys.
constexpr UninstallRoot kUninstallRoots[] = {
    {Hive::LocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
     "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {Hive::LocalMachine, "Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
     "HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {Hive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
     "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
};

// Lowercases first, so any spelling of the node's case matches.
bool mentionsWow6432Node(const std::string& text) {
  return toLowerUnicode(text).find("wow6432node") != std::string::npos;
}

// Derives the registry view from the path itself: the Wow6432Node root gets the 32-bit view, the
// other two the 64-bit one. The same mask must serve for opening the root and for capturing its
// entries, or the two could read different keys.
uint32_t viewMask(const UninstallRoot& root) {
  return mentionsWow6432Node(root.path) ? kKeyWow64_32Key : kKeyWow64_64Key;
}

// The six values of an entry; a missing or non-string value reads as "".
struct UninstallEntry {
  std::string displayName, publisher, displayVersion, installLocation, uninstallString, displayIcon;
};

UninstallEntry readEntry(RegistryKey& key) {
  auto text = [&](const char* name) { return readRegistryString(key, name).value_or(""); };
  return {text("DisplayName"),     text("Publisher"),       text("DisplayVersion"),
          text("InstallLocation"), text("UninstallString"), text("DisplayIcon")};
}

// Keeps the first non-empty value, which makes the order of kUninstallRoots the order of
// precedence, field by field.
void fillGap(std::string& field, const std::string& value) {
  if (field.empty()) field = value;
}

}  // namespace

// Collects into a local map and moves the result over at the end, so gaps are filled only among
// entries of this run. A key already in apps is replaced, and others there stay. Roots and entries
// that cannot be read are skipped without an error.
void snapInstalledApps(Machine& machine, std::map<std::string, InstalledApp>& apps, bool includeExtraReg) {
  Registry& registry = *machine.registry;
  std::map<std::string, InstalledApp> found;
  for (const auto& root : kUninstallRoots) {
    uint32_t view = viewMask(root);
    auto rootKey = registry.openKey(root.hive, root.path, kKeyRead | view);
    // The prefix keeps a user's "Sketch Pad" under "HKCU:Sketch Pad", so it cannot merge with the
    // machine's "Sketch Pad".
    const std::string keyPrefix(root.hive == Hive::CurrentUser ? kUserAppKeyPrefix : std::string_view{});
    if (!rootKey) continue;
    auto names = (*rootKey)->subKeyNames();
    if (!names) continue;
    for (const auto& name : *names) {
      UninstallEntry entry;
      {
        // The key is held only for this block and released before the recursive capture, which
        // starts again from the registry and a path.
        auto key = (*rootKey)->openSubKey(name, kKeyRead);
        if (!key) continue;
        entry = readEntry(**key);
      }
      if (entry.displayName.empty()) continue;
      // The comparison is exact, so "Paint" and "paint" stay two applications.
      auto [it, isNew] = found.try_emplace(keyPrefix + entry.displayName);
      InstalledApp& app = it->second;
      if (isNew) {
        app.DisplayName = entry.displayName;
        // Must happen on the first sighting, as the search below dereferences ExtraRegistry for
        // each entry.
        if (includeExtraReg) app.ExtraRegistry.emplace();
      }
      fillGap(app.Publisher, entry.publisher);
      fillGap(app.DisplayVersion, entry.displayVersion);
      fillGap(app.InstallLocation, entry.installLocation);
      fillGap(app.UninstallString, entry.uninstallString);
      fillGap(app.DisplayIcon, entry.displayIcon);

      // Added for merged entries too, so one application lists all the keys it was found under,
      // 64-bit ones first.
      AppRegLocation& location = app.RegistryLocations.emplace_back();
      location.FullKeyPath = std::string(root.fullName) + "\\" + name;
      snapRegistryKeyRecursiveVantage(registry, root.hive, std::string(root.path) + "\\" + name, view,
                                      location.FullKeyPath, location.SubKeyValues);
      if (includeExtraReg) searchHivesForMatches(registry, softwareRoots(), {app.DisplayName}, *app.ExtraRegistry);
    }
  }
  for (auto& [name, app] : found) apps[name] = std::move(app);
}

// Works on the display name inside each record, not on the map key, so it finds records that share
// a name under different keys.
void deduplicateApps(std::map<std::string, InstalledApp>& apps) {
  // A user's application and a machine-wide one of the same name are two.
  std::map<std::pair<bool, std::string>, std::vector<std::string>> keysByDisplayName;
  for (const auto& [key, app] : apps) keysByDisplayName[{isUserAppKey(key), app.DisplayName}].push_back(key);
  for (const auto& [group, keys] : keysByDisplayName) {
    const std::string& displayName = group.second;
    if (keys.size() < 2) continue;
    // Keys were gathered in map order, so of "Notes", "Notes (Wow6432Node)" and "Notes copy" the
    // first without the node's name, "Notes", stays. If all mention it, the first key does.
    auto keep = std::find_if(keys.begin(), keys.end(), [](const std::string& k) { return !mentionsWow6432Node(k); });
    if (keep == keys.end()) keep = keys.begin();
    logLine("Deduplicating " + quote(displayName) + " => keeping " + *keep + ", removing " +
            std::to_string(keys.size() - 1) + " duplicates");
    for (const auto& key : keys)
      if (key != *keep) apps.erase(key);
  }
}

}  // namespace pvx
