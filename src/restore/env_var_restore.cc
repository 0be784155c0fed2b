#include "restore/env_var_restore.h"

#include "base/log.h"
#include "base/text.h"
#include "fingerprint/windows_components.h"
#include "inventory/item_names.h"
#include "inventory/records.h"
#include "restore/extraction.h"
#include "restore/list_value.h"
#include "restore/reg_import.h"

namespace pvx {

std::optional<RegStringValue> currentVariable(Machine& machine, const std::string& envKey) {
  constexpr std::string_view kUser = "HKCU:";
  const bool user = envKey.starts_with(kUser);
  auto key = machine.registry->openKey(user ? Hive::CurrentUser : Hive::LocalMachine,
                                       user ? "Environment" : kMachineEnvironmentPath, kKeyQueryValue);
  if (!key) return std::nullopt;
  const std::string name = user ? envKey.substr(kUser.size()) : envKey;
  auto value = (*key)->queryValue(name);
  if (!value || (value->type != kRegSz && value->type != kRegExpandSz)) return std::nullopt;
  return RegStringValue{0, name, value->type,
                        utf16ToUtf8(utf16leUnitsUntilZero(value->data.data(), value->data.size()))};
}

Status restoreEnvVar(const RestoreContext& rc, const ZipReader& zip, const std::string& envKey,
                     const std::string& subFolder) {
  Refusals refused;
  const RegScope scope{RegScope::Kind::EnvironmentVariable, envKey};
  auto adjust = [&](std::string& text) {
    auto incoming = firstStringValue(text);
    if (!incoming) return true;
    // A value that describes the old machine (its processors, its system
    // folders, Windows's own defaults) would be wrong here: this machine keeps its own.
    const std::string windows = rc.machine.environment ? rc.machine.environment->get("SystemRoot").value_or("") : "";
    if (isWindowsComponent(ItemKind::Variable, envKey, incoming->text, windows)) {
      logLine("Kept this machine's own " + envKey + ": the value describes the machine it was made on");
      rc.kept("kept this machine's own value: the fingerprint's describes the machine it was made on");
      return false;
    }
    // A list the machine has already keeps its entries: the fingerprint's are added after them.
    auto current = currentVariable(rc.machine, envKey);
    if (!current || current->text == incoming->text || !isListVariable(envKey, current->text, incoming->text))
      return true;
    const std::string merged = mergeListValue(current->text, incoming->text);
    logLine("Merged " + envKey + " with the value already on this machine: " + merged);
    rc.note(merged == current->text ? "kept this machine's value, which holds every entry already: " + merged
                                    : "merged with this machine's value: " + merged);
    incoming->text = merged;
    incoming->type = current->type;  // an expandable list stays expandable
    text = withStringValue(text, *incoming);
    return true;
  };
  if (auto s = importRegFileFromZip(rc.machine, zip, joinZipName(subFolder, "envvar.reg"), scope, refused, &rc.profile,
                                    adjust, nullptr, rc.journal);
      !s) {
    logLine("Failed to import env var .reg for " + envKey + ": " + s.error().message);
    refused.add("its registry setting could not be imported: " + regImportReason(s.error()));
  }
  return refused.status();
}

}  // namespace pvx
