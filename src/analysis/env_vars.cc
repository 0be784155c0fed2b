// The persistent environment variables of the machine and of the current user,
// the drive list, and the folder tokens of this machine.
#include "analysis/inventories.h"
#include "base/text.h"
#include "inventory/capture.h"

namespace pvx {
namespace {

// Reads the persistent environment variables from two registry keys, one per row of kEnvScopes,
// and also finds the computer's name, the drive roots and the folders behind the folder tokens.
// For each value, snapEnvVars first asks variableText for a text; only a value that has one
// reaches the output maps, under the scope's prefix plus its name. Lookups that fail are skipped
// or end in an empty text, so callers get no error.
struct EnvScope {
  Hive hive;
  const char* path;
  const char* keyPrefix;
};

constexpr EnvScope kEnvScopes[] = {
    {Hive::LocalMachine, kMachineEnvironmentPath, ""},
    {Hive::CurrentUser, "Environment", "HKCU:"},
};

// The multi-string form: each element double-quoted with escapes, separated by
// blanks, in square brackets.
std::string bracketedList(const std::vector<std::string>& items) {
  // An empty list gives []; the elements a and b c give ["a" "b c"]. The quotes tell an element's
  // own blanks from the separators and keep empty elements visible.
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += quote(items[i]);
  }
  return out + "]";
}

// The variable's text: strings as stored (unexpanded), multi-strings in the
// bracketed form; nothing for numbers and binary data.
std::optional<std::string> variableText(RegistryKey& key, const std::string& name) {
  // What counts is whether a string was read, not whether it has content, so an empty string
  // variable still yields a text.
  if (auto text = readRegistryString(key, name)) return std::move(*text);
  if (auto list = readRegistryMultiString(key, name)) return bracketedList(*list);
  return std::nullopt;
}

}  // namespace

void snapEnvVars(Machine& machine, std::map<std::string, std::string>& envVars,
                 std::map<std::string, RegistryValueEntry>& envVarValues) {
  for (const auto& scope : kEnvScopes) {
    auto key = machine.registry->openKey(scope.hive, scope.path, kKeyQueryValue);
    if (!key) continue;
    auto names = (*key)->valueNames();
    if (!names) continue;
    for (const auto& name : *names) {
      auto text = variableText(**key, name);
      if (!text) continue;
      // Both scopes fill the same maps, so without the prefix a user's Path would overwrite the
      // machine's; with it they are "HKCU:Path" and "Path".
      std::string mapKey = scope.keyPrefix + name;
      envVars[mapKey] = std::move(*text);
      // A second read, in raw form. If it fails, the text stays without a companion, so code using
      // both maps must not assume a matching entry.
      if (auto value = getRawRegistryData(**key, name)) envVarValues[mapKey] = std::move(*value);
    }
  }
}

std::string computerName(Machine& machine) {
  // A key that does not open, a missing value and an empty one are treated alike: the search moves
  // on to the next source.
  if (auto key = machine.registry->openKey(
          Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName", kKeyQueryValue))
    if (auto name = readRegistryString(**key, "ComputerName"); name && !name->empty()) return *name;
  if (auto key = machine.registry->openKey(
          Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", kKeyQueryValue))
    if (auto name = readRegistryString(**key, "ComputerName"); name && !name->empty()) return *name;
  return machine.environment->get("COMPUTERNAME").value_or("");
}

std::vector<std::string> getMountedDrives(Machine& machine) { return machine.environment->driveRoots(); }

FolderTokens folderTokensOf(Environment& environment) {
  const std::pair<const char*, const char*> tokens[] = {{"%ProgramFiles%", "ProgramFiles"},
                                                        {"%ProgramFiles(x86)%", "ProgramFiles(x86)"},
                                                        {"%UserProfile%", "USERPROFILE"},
                                                        {"%AppData%", "APPDATA"},
                                                        {"%LocalAppData%", "LOCALAPPDATA"}};
  FolderTokens folders;
  for (auto [token, name] : tokens) folders[token] = environment.get(name).value_or("");
  return folders;
}

}  // namespace pvx
