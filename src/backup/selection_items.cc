/*
 * Turns an analysed snapshot into the tabs and check-box rows of a selection. Each row builder
 * walks one map of the snapshot and keeps the map key as the row's Value, so a posted choice leads
 * straight back to its record. Names and facts are for reading and may be shortened or reworded.
 * Rows stay in key order except for applications, which are sorted again by display name. The task
 * builder also reads definition files through the FileSystem it is given.
 */
#include "backup/selection_items.h"

#include <algorithm>
#include <iterator>

#include "analysis/inventories.h"
#include "backup/file_capture.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "fingerprint/windows_components.h"
#include "inventory/item_names.h"
#include "platform/registry.h"

namespace pvx {
namespace {

std::string startTypeText(uint32_t startType) {
  // Indexed by the service's start type, so the order matters: 2 gives "Automatic", while 9 lies
  // past the end and gives "Unknown (9)".
  static const char* const names[] = {"Boot", "System", "Automatic", "Manual", "Disabled"};
  return startType < std::size(names) ? names[startType] : "Unknown (" + std::to_string(startType) + ")";
}

// Drops a fact whose text is empty, so the row builders can pass fields on without checking them
// first.
void addFact(SelectionRow& row, std::string label, std::string text) {
  if (!text.empty()) row.Facts.push_back({std::move(label), std::move(text), ""});
}

std::vector<SelectionRow> appRows(const SnapshotData& snap) {
  std::vector<SelectionRow> rows;
  for (const auto& [key, app] : snap.Apps) {
    SelectionRow row{key, app.DisplayName, {}, {}, false};
    addFact(row, "Publisher", app.Publisher);
    addFact(row, "Version", app.DisplayVersion);
    if (isUserAppKey(key)) addFact(row, "Installed", "for this user only");
    // The sizes come with the page's size poll.
    if (!app.DataFolders.empty()) {
      const size_t n = app.DataFolders.size();
      // Pushed directly because addFact leaves Kind empty, and this fact needs "appdata" for the
      // page to find it.
      row.Facts.push_back({"Settings and data", n == 1 ? "1 folder" : std::to_string(n) + " folders", "appdata"});
      for (const AppDataFolder& folder : app.DataFolders) row.List.push_back(folder.Path);
    }
    rows.push_back(std::move(row));
  }
  // Names compare by bytes, so capitals sort before small letters. The stable sort leaves
  // applications of the same name in key order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SelectionRow& a, const SelectionRow& b) { return a.Name < b.Name; });
  return rows;
}

std::vector<SelectionRow> serviceRows(const SnapshotData& snap, std::string_view windowsFolder) {
  std::vector<SelectionRow> rows;
  for (const auto& [key, svc] : snap.Services) {
    SelectionRow row{key, key, {}, {}, isWindowsComponent(ItemKind::Service, key, svc.BinaryPath, windowsFolder)};
    addFact(row, "Display name", svc.DisplayName);
    addFact(row, "Start", startTypeText(svc.StartType));
    addFact(row, "Program", parseBinaryPath(svc.BinaryPath));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<SelectionRow> taskRows(FileSystem& files, const SnapshotData& snap) {
  std::vector<SelectionRow> rows;
  for (const auto& [key, task] : snap.Tasks) {
    SelectionRow row{key, fullTaskName(key), {}, {}, isWindowsComponent(ItemKind::Task, key, "", "")};
    // A task without a definition path gets an empty summary and no file is read; addFact then
    // drops both facts.
    TaskSummary summary = task.Path.empty() ? TaskSummary{} : readTaskSummary(files, pathFromUtf8(task.Path));
    addFact(row, "Runs", summary.Trigger);
    addFact(row, "Command", summary.Command);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<SelectionRow> variableRows(const SnapshotData& snap, std::string_view windowsFolder) {
  std::vector<SelectionRow> rows;
  for (const auto& [key, value] : snap.EnvVars) {
    // "HKCU:LIST" is shown as "LIST" with scope User. Value keeps the prefix, which tells it apart
    // from a machine variable of the same name.
    const bool user = key.starts_with(kUserAppKeyPrefix);
    SelectionRow row{key,
                     user ? key.substr(kUserAppKeyPrefix.size()) : key,
                     {},
                     {},
                     isWindowsComponent(ItemKind::Variable, key, value, windowsFolder)};
    addFact(row, "Scope", user ? "User" : "Machine");
    auto raw = snap.EnvVarValues.find(key);
    if (raw != snap.EnvVarValues.end() && raw->second.ValueType == kRegMultiSz) {
      if (auto bytes = hexToBytes(raw->second.ValueHex)) row.List = multiStringTexts(*bytes);
    }
    // Reached for ordinary variables and for a multi-string whose hex does not decode or holds no
    // elements. The direct push keeps the fact even when the value is empty.
    if (row.List.empty()) row.Facts.push_back({"Value", value, ""});
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::string windowsFolderOf(Machine& machine) {
  auto root = machine.environment->get("SystemRoot");
  // The length is tested before the characters are indexed. Anything but a drive letter path with
  // a backslash, such as "/sim/windows", falls through to the usual folder.
  if (root && root->size() >= 3 && (*root)[1] == ':' && (*root)[2] == '\\') return *root;
  return "C:\\Windows";
}

std::vector<SelectionTab> selectionTabs(FileSystem& files, const SnapshotData& snap, std::string_view windowsFolder) {
  // The fifth string of each tab is also the field name under which measureSnapshot stores that
  // kind's sizes; the two must stay equal.
  return {
      {"apps", "Applications", "collection", "Installed Applications", "app", appRows(snap)},
      {"services", "Services", "gear-fill", "Services", "svc", serviceRows(snap, windowsFolder)},
      {"tasks", "Tasks", "list-check", "Tasks", "task", taskRows(files, snap)},
      {"envvars", "Env Vars", "clipboard-data", "Environment Variables", "env", variableRows(snap, windowsFolder)},
  };
}

}  // namespace pvx
