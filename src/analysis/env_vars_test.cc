/*
 * Checks the environment readers against a simulated machine whose registry and variables each
 * test fills itself. The snapEnvVars tests write typed values into the machine and user keys, run
 * the inventory once and compare both output maps, the texts and the raw values. The remaining
 * tests set the simulated environment directly and check that drive roots and folder tokens come
 * from it.
 */
#include <gtest/gtest.h>

#include "analysis/inventories.h"
#include "platform/sim/sim_machine.h"

namespace pvx {
namespace {

// Has to name the key that snapEnvVars opens for the machine scope; values written elsewhere would
// not be found.
const std::string kMachineEnv = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// REG_MULTI_SZ data: each element and its zero unit, then the closing zero unit.
Bytes multiSz(const std::vector<std::string>& items) {
  Bytes out;
  for (const auto& item : items) {
    // The encoded text already ends in its zero unit, so the elements need no separator. For the
    // single element x the whole result is 78 00 00 00 00 00.
    Bytes one = encodeUTF16LE(item);
    out.insert(out.end(), one.begin(), one.end());
  }
  // Two zero bytes make one UTF-16 unit.
  out.push_back(0);
  out.push_back(0);
  return out;
}

TEST(SnapEnvVars, ReadsBothScopesWithTheirTypes) {
  SimMachine sim = makeSimMachine();
  auto& reg = *sim.registry;
  reg.setValue(Hive::LocalMachine, kMachineEnv, "Path", {kRegExpandSz, encodeUTF16LE("%SystemRoot%\\system32;C:\\x")});
  // This number, and the binary and 64-bit values below, have no text form, so they must be
  // missing from both maps and not appear as empty strings.
  reg.setValue(Hive::LocalMachine, kMachineEnv, "NUMBER_OF_PROCESSORS", {kRegDword, {2, 0, 0, 0}});
  reg.setValue(Hive::LocalMachine, kMachineEnv, "Blob", {kRegBinary, {1, 2}});
  reg.setValue(Hive::LocalMachine, kMachineEnv, "Big", {kRegQword, {1, 0, 0, 0, 0, 0, 0, 0}});
  reg.setValue(Hive::LocalMachine, kMachineEnv, "OS", {kRegSz, encodeUTF16LE("Windows_NT")});
  // The same name as the machine's Path, with other text and another type: both must survive, told
  // apart by the prefix alone.
  reg.setValue(Hive::CurrentUser, "Environment", "Path", {kRegSz, encodeUTF16LE("%USERPROFILE%\\bin")});
  reg.setValue(Hive::CurrentUser, "Environment", "Lists",
               {kRegMultiSz, multiSz({"x", "", "y z", "say \"hi\"\\", "tab\there"})});
  // An empty element does not end the list; a trailing one before the close is kept too.
  reg.setValue(Hive::CurrentUser, "Environment", "Gaps", {kRegMultiSz, multiSz({"", "a", "", ""})});
  // An empty string is still a variable: it is expected with the text "" and the raw data 0000,
  // which is just the zero unit.
  reg.setValue(Hive::CurrentUser, "Environment", "Empty", {kRegSz, encodeUTF16LE("")});

  std::map<std::string, std::string> vars;
  std::map<std::string, RegistryValueEntry> values;
  snapEnvVars(*sim.machine, vars, values);
  EXPECT_EQ(vars, (std::map<std::string, std::string>{
                      {"HKCU:Empty", ""},
                      {"HKCU:Gaps", R"(["" "a" "" ""])"},
                      {"HKCU:Lists", R"(["x" "" "y z" "say \"hi\"\\" "tab\there"])"},
                      {"HKCU:Path", "%USERPROFILE%\\bin"},
                      {"OS", "Windows_NT"},
                      {"Path", "%SystemRoot%\\system32;C:\\x"},
                  }));
  // Beside each text, the value as stored, so a backup can bring back its type.
  EXPECT_EQ(values, (std::map<std::string, RegistryValueEntry>{
                        {"HKCU:Empty", {1, "0000"}},
                        {"HKCU:Gaps", {7, bytesToHex(multiSz({"", "a", "", ""}))}},
                        {"HKCU:Lists", {7, bytesToHex(multiSz({"x", "", "y z", "say \"hi\"\\", "tab\there"}))}},
                        {"HKCU:Path", {1, stringToUTF16Hex("%USERPROFILE%\\bin")}},
                        {"OS", {1, stringToUTF16Hex("Windows_NT")}},
                        {"Path", {2, stringToUTF16Hex("%SystemRoot%\\system32;C:\\x")}},
                    }));
}

TEST(SnapEnvVars, ScopeThatCannotBeOpenedContributesNothing) {
  SimMachine sim = makeSimMachine();
  sim.registry->setValue(Hive::LocalMachine, kMachineEnv, "A", {kRegSz, encodeUTF16LE("1")});
  sim.registry->setValue(Hive::CurrentUser, "Environment", "B", {kRegSz, encodeUTF16LE("2")});
  // The key keeps its value A but refuses to be opened. As the machine scope is read first, this
  // also shows that its failure does not stop the user scope.
  sim.registry->createKey(Hive::LocalMachine, kMachineEnv).denyOpen = true;
  std::map<std::string, std::string> vars;
  std::map<std::string, RegistryValueEntry> values;
  snapEnvVars(*sim.machine, vars, values);
  EXPECT_EQ(vars, (std::map<std::string, std::string>{{"HKCU:B", "2"}}));
  // The raw map must follow the text map: B has an entry, A has none.
  EXPECT_EQ(values.size(), 1u);
}

TEST(MountedDrives, AreTheEnvironmentsDriveRootsInOrder) {
  SimMachine sim = makeSimMachine();
  sim.environment->drives = {"C:\\", "D:\\"};
  EXPECT_EQ(getMountedDrives(*sim.machine), (std::vector<std::string>{"C:\\", "D:\\"}));
}

TEST(FolderTokens, HoldsTheFiveTokensWithUnsetOnesEmpty) {
  SimMachine sim = makeSimMachine();
  // ProgramFiles(x86) is left unset here, so its token must still be present in the result, with
  // an empty folder.
  sim.environment->variables = {{"ProgramFiles", "C:\\Program Files"},
                                {"USERPROFILE", "C:\\Users\\me"},
                                {"APPDATA", "C:\\Users\\me\\AppData\\Roaming"},
                                {"LOCALAPPDATA", "C:\\Users\\me\\AppData\\Local"}};
  EXPECT_EQ(folderTokensOf(*sim.environment), (std::map<std::string, std::string>{
                                                  {"%AppData%", "C:\\Users\\me\\AppData\\Roaming"},
                                                  {"%LocalAppData%", "C:\\Users\\me\\AppData\\Local"},
                                                  {"%ProgramFiles%", "C:\\Program Files"},
                                                  {"%ProgramFiles(x86)%", ""},
                                                  {"%UserProfile%", "C:\\Users\\me"},
                                              }));
}

}  // namespace
}  // namespace pvx
