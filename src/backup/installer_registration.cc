/*
 * Collects one product's Windows Installer registry entries into a ValueMap. The product code is
 * first turned into its packed form, which names both the product's own keys and its values inside
 * keys shared with other products. Own keys are copied whole, shared ones value by value. The
 * machine-wide registration is tried first and ends the search when found; the per-user one needs
 * a SID.
 */
#include "backup/installer_registration.h"

#include <algorithm>
#include <cctype>

#include "inventory/capture.h"

namespace pvx {
namespace {

constexpr std::string_view kClassesInstaller = "SOFTWARE\\Classes\\Installer";
// Ends in a backslash, unlike the other paths here, because the SID is appended directly.
constexpr std::string_view kUserDataFolder = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\";
// S-1-5-18 is the SID of the local system account, under which machine-wide products are kept.
constexpr std::string_view kMachineUserData =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18";
constexpr std::string_view kUserInstaller = "Software\\Microsoft\\Installer";
// Wine's Windows Installer keeps the upgrade codes here too.
constexpr std::string_view kWineUpgradeCodes = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UpgradeCodes";

std::string keyName(Hive hive, const std::string& path) { return std::string(hiveName(hive)) + "\\" + path; }

// The value named `name` of every subkey of parent that has one.
void captureValueInSubKeys(Registry& registry, Hive hive, const std::string& parent, const std::string& name,
                           ValueMap& values) {
  auto key = registry.openKey(hive, parent, kKeyRead);
  if (!key) return;
  // A failure to list the subkeys counts as having none.
  for (const std::string& sub : (*key)->subKeyNames().value_or(std::vector<std::string>{})) {
    auto child = (*key)->openSubKey(sub, kKeyRead);
    if (!child) continue;
    auto entry = getRawRegistryData(**child, name);
    if (!entry) continue;
    // The map key holds the full path and the value's name, as in
    // "HKEY_LOCAL_MACHINE\...\Components\C1|<packed>". An entry already under that key is
    // replaced.
    auto [valueKey, keyed] = keyedValue(keyName(hive, parent + "\\" + sub), name, std::move(*entry));
    values.insert_or_assign(std::move(valueKey), std::move(keyed));
  }
}

void captureKey(Registry& registry, Hive hive, const std::string& path, ValueMap& values) {
  snapRegistryKeyRecursive(registry, hive, path, keyName(hive, path), values);
}

// The cached package the product's InstallProperties name, if any.
std::optional<std::string> localPackage(Registry& registry, const std::string& product) {
  // Per-user products are read from the machine hive too, since both callers pass a key below
  // UserData.
  auto properties = registry.openKey(Hive::LocalMachine, product + "\\InstallProperties", kKeyRead);
  if (!properties) return std::nullopt;
  auto package = readRegistryString(**properties, "LocalPackage");
  if (!package || package->empty()) return std::nullopt;
  return *package;
}

}  // namespace

std::optional<std::string> packedGuid(std::string_view guid) {
  // 38 is 32 digits, 4 dashes and 2 braces.
  if (guid.size() != 38 || guid.front() != '{' || guid.back() != '}') return std::nullopt;
  std::string digits;
  for (size_t i = 1; i < 37; ++i) {
    // Positions count the opening brace as 0, so the first group fills 1 to 8 and its dash stands
    // at 9.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    // The cast matters for bytes above 127, which could be negative as plain char and are not
    // valid arguments to isxdigit.
    if (dash ? guid[i] != '-' : !std::isxdigit(static_cast<unsigned char>(guid[i]))) return std::nullopt;
    if (!dash) digits += static_cast<char>(std::toupper(static_cast<unsigned char>(guid[i])));
  }
  std::string out;
  // Offsets are into digits, which has no dashes: 8E4B at 8 becomes B4E8, and 4C57 at 12 becomes
  // 75C4.
  for (auto [from, length] : {std::pair<size_t, size_t>{0, 8}, {8, 4}, {12, 4}}) {
    std::string group = digits.substr(from, length);
    std::reverse(group.begin(), group.end());
    out += group;
  }
  // The last 16 digits go pair by pair: 9B7E1A becomes B9E7A1.
  for (size_t i = 16; i < 32; i += 2) {
    out += digits[i + 1];
    out += digits[i];
  }
  return out;
}

std::optional<std::string> captureInstallerRegistration(Registry& registry, const std::string& productCode,
                                                        ValueMap& values, const std::string& userSid) {
  auto packed = packedGuid(productCode);
  if (!packed) return std::nullopt;
  const Hive m = Hive::LocalMachine;
  const std::string product = std::string(kMachineUserData) + "\\Products\\" + *packed;
  // The product's key below UserData decides whether it counts as machine-wide; the Classes keys
  // alone do not.
  if (registry.openKey(m, product, kKeyRead)) {
    for (const std::string& path : {std::string(kClassesInstaller) + "\\Products\\" + *packed,
                                    std::string(kClassesInstaller) + "\\Features\\" + *packed, product})
      captureKey(registry, m, path, values);
    // These keys hold values of other products as well, so copying them whole would bring those
    // along.
    captureValueInSubKeys(registry, m, std::string(kClassesInstaller) + "\\UpgradeCodes", *packed, values);
    captureValueInSubKeys(registry, m, std::string(kWineUpgradeCodes), *packed, values);
    captureValueInSubKeys(registry, m, std::string(kMachineUserData) + "\\Components", *packed, values);
    // Returns even when no package is named, so an empty result does not mean that nothing was
    // added to values.
    return localPackage(registry, product);
  }

  // Installed for the user alone.
  if (userSid.empty()) return std::nullopt;
  const std::string userData = std::string(kUserDataFolder) + userSid;
  const std::string userProduct = userData + "\\Products\\" + *packed;
  if (!registry.openKey(m, userProduct, kKeyRead)) return std::nullopt;
  // The presence check above used userSid, but these keys come from the current user's hive, so
  // userSid must be that same user's SID.
  const Hive u = Hive::CurrentUser;
  for (const char* folder : {"\\Products\\", "\\Features\\"})
    captureKey(registry, u, std::string(kUserInstaller) + folder + *packed, values);
  captureValueInSubKeys(registry, u, std::string(kUserInstaller) + "\\UpgradeCodes", *packed, values);
  captureValueInSubKeys(registry, m, std::string(kWineUpgradeCodes), *packed, values);
  captureKey(registry, m, userProduct, values);
  captureValueInSubKeys(registry, m, userData + "\\Components", *packed, values);
  return localPackage(registry, userProduct);
}

}  // namespace pvx
