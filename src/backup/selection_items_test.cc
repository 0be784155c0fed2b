/*
 * Builds a small snapshot by hand, with one task definition in a simulated file system, and
 * compares the four resulting tabs with expected text. The describe helpers flatten each row to
 * one line, so a mismatch in value, name, facts, list, mark or row order shows up in a single
 * comparison.
 */
#include "backup/selection_items.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/registry.h"
#include "platform/sim/sim_file_system.h"

namespace pvx {
namespace {

// A row as one line of text: name, facts, list elements and the mark.
std::string describe(const SelectionRow& row) {
  // A fact's Kind is not part of the line, so these comparisons cover labels and texts but not the
  // "appdata" marker.
  std::string out = row.Value + " | " + row.Name;
  for (const auto& fact : row.Facts) out += " | " + fact.Label + ": " + fact.Text;
  for (const auto& item : row.List) out += " | - " + item;
  return out + (row.System ? " | Windows" : "");
}

std::vector<std::string> describe(const SelectionTab& tab) {
  std::vector<std::string> out;
  for (const auto& row : tab.Rows) out.push_back(describe(row));
  return out;
}

TEST(SelectionTabs, RowsCarryTheFactsThatDecideAndMarkWindowsComponents) {
  SimFileSystem files;
  // The path must equal the one given to the NotesBackup task below, since its trigger and command
  // come from this file.
  files.addFile("/tasks/NotesBackup",
                "<Task><Triggers><LogonTrigger/></Triggers><Actions><Exec><Command>C:\\Notes\\notes.exe</Command>"
                "<Arguments>/backup</Arguments></Exec></Actions></Task>");
  SnapshotData snap;
  InstalledApp& zebra = snap.Apps["k2"];
  zebra.DisplayName = "Zebra";
  zebra.Publisher = "Zebra Ltd";
  zebra.DisplayVersion = "2.1";
  zebra.DataFolders = {{"AppData", "Zebra", "C:\\Users\\ann\\AppData\\Roaming\\Zebra"},
                       {"ProgramData", "Zebra", "C:\\ProgramData\\Zebra"}};
  snap.Apps["HKCU:Pad"].DisplayName = "Pad";
  snap.Services["RpcSs"] =
      ServiceInfo{"Remote Procedure Call", "C:\\Windows\\system32\\svchost.exe -k rpcss", 2, {}, {}};
  snap.Services["Sync"] = ServiceInfo{"Contoso Sync", "\"C:\\Program Files\\Contoso\\sync.exe\" -run", 3, {}, {}};
  // Two edge cases in one service: the empty display name yields no fact, and start type 9 lies
  // past the five known names.
  snap.Services["Odd"] = ServiceInfo{"", "C:\\odd.exe", 9, {}, {}};
  snap.Tasks["NotesBackup"].Path = "/tasks/NotesBackup";
  // With no Path there is no definition to read, so the row has no facts. The Windows mark has to
  // come from the key alone.
  snap.Tasks["Microsoft/Windows/Defrag"].Name = "Microsoft/Windows/Defrag";
  snap.EnvVars["NUMBER_OF_PROCESSORS"] = "16";
  snap.EnvVars["JAVA_HOME"] = "C:\\jdk";
  snap.EnvVars["HKCU:LIST"] = "[\"a b\" \"c\"]";
  // Each encoded string has to bring its own terminator, or the two would run together as one
  // element, "a bc". The two zero bytes added at the end close the list.
  Bytes multi = encodeUTF16LE("a b");
  Bytes second = encodeUTF16LE("c");
  multi.insert(multi.end(), second.begin(), second.end());
  multi.insert(multi.end(), {0, 0});
  snap.EnvVarValues["HKCU:LIST"].ValueType = kRegMultiSz;
  snap.EnvVarValues["HKCU:LIST"].ValueHex = bytesToHex(multi);

  auto tabs = selectionTabs(files, snap, "C:\\Windows");
  ASSERT_EQ(tabs.size(), 4u);
  EXPECT_EQ(tabs[0].Field, "app");
  EXPECT_EQ(describe(tabs[0]),
            (std::vector<std::string>{
                "HKCU:Pad | Pad | Installed: for this user only",
                "k2 | Zebra | Publisher: Zebra Ltd | Version: 2.1 | Settings and data: 2 folders | - "
                "C:\\Users\\ann\\AppData\\Roaming\\Zebra | - C:\\ProgramData\\Zebra",
            }));
  EXPECT_EQ(tabs[1].Field, "svc");
  // Sorted by key, not in the order of insertion above. The Program fact has lost the quotes and
  // arguments of the command line.
  EXPECT_EQ(
      describe(tabs[1]),
      (std::vector<std::string>{
          "Odd | Odd | Start: Unknown (9) | Program: C:\\odd.exe",
          "RpcSs | RpcSs | Display name: Remote Procedure Call | Start: Automatic | Program: "
          "C:\\Windows\\system32\\svchost.exe | Windows",
          "Sync | Sync | Display name: Contoso Sync | Start: Manual | Program: C:\\Program Files\\Contoso\\sync.exe",
      }));
  EXPECT_EQ(tabs[2].Field, "task");
  EXPECT_EQ(describe(tabs[2]),
            (std::vector<std::string>{
                "Microsoft/Windows/Defrag | \\Microsoft\\Windows\\Defrag | Windows",
                "NotesBackup | \\NotesBackup | Runs: At log on | Command: C:\\Notes\\notes.exe /backup",
            }));
  EXPECT_EQ(tabs[3].Field, "env");
  // The user variable comes first because the sort uses the key "HKCU:LIST", not the shown name.
  // Its elements replace the Value fact.
  EXPECT_EQ(describe(tabs[3]), (std::vector<std::string>{
                                   "HKCU:LIST | LIST | Scope: User | - a b | - c",
                                   "JAVA_HOME | JAVA_HOME | Scope: Machine | Value: C:\\jdk",
                                   "NUMBER_OF_PROCESSORS | NUMBER_OF_PROCESSORS | Scope: Machine | Value: 16 | Windows",
                               }));
}

}  // namespace
}  // namespace pvx
