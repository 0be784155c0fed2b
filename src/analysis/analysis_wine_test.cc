// The analysis of the machine this test runs on (a Wine prefix), after seeding
// an application with two Uninstall entries, a service, a task file and
// variables of several types through the system's own tools. Everything seeded
// is removed again at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "analysis/driver.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "platform/machine.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

const std::string kUninstall = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const std::string kUninstall32 = "HKLM\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const std::string kMachineEnv = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// Gives each test a machine of its own and a tag that marks everything it seeds, so that TearDown
// can rebuild the names from the tag alone.
class WineAnalysis : public testing::Test {
 protected:
  void SetUp() override {
    auto made = makeMachine();
    ASSERT_TRUE(made.has_value()) << made.error().message;
    machine = std::move(*made);
    // The tick count modulo 1000000000 gives at most nine digits, so names stay short and are
    // unlikely to meet leftovers of an earlier run.
    tag = "Pvx" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000000);
  }

  // Runs after a failed assertion in the test too, when only some of the items may exist. Exit
  // codes are therefore ignored: deleting a key or service that was never seeded just fails.
  void TearDown() override {
    for (const auto& key : {kUninstall + tag + "A", kUninstall32 + tag + "B"}) tool("reg.exe", {"delete", key, "/f"});
    for (const auto& name : {tag + "Machine", tag + "Number"})
      tool("reg.exe", {"delete", kMachineEnv, "/v", name, "/f"});
    for (const auto& name : {tag + "User", tag + "List"})
      tool("reg.exe", {"delete", "HKCU\\Environment", "/v", name, "/f"});
    tool("sc.exe", {"delete", tag + "Svc"});
    std::error_code ec;
    if (!taskFolder.empty()) fs::remove_all(taskFolder, ec);
  }

  // Returns the tool's exit code, or -1 if it could not be run, so a comparison with 0 catches
  // both failures.
  int tool(const std::string& exe, const std::vector<std::string>& args) {
    auto run = machine->tools->runTool(exe, args);
    return run ? run->exitCode : -1;
  }
  // The /f switch overwrites without asking; without it reg.exe could wait for an answer. A failed
  // assertion here returns from this helper only.
  void regAdd(const std::string& key, const std::string& name, const std::string& type, const std::string& data) {
    ASSERT_EQ(tool("reg.exe", {"add", key, "/v", name, "/t", type, "/d", data, "/f"}), 0) << key << " " << name;
  }

  std::unique_ptr<Machine> machine;
  std::string tag;
  fs::path taskFolder;
};

// Seeds through reg.exe, the service manager and the file system, then takes one snapshot and
// looks up each item by its tagged name. Other items on the machine don't matter, as nothing
// checks the size of a whole inventory.
TEST_F(WineAnalysis, FindsWhatWasSeeded) {
  const std::string app = tag + " Notes & Co";
  regAdd(kUninstall + tag + "A", "DisplayName", "REG_SZ", app);
  regAdd(kUninstall + tag + "A", "Publisher", "REG_SZ", "Contoso");
  regAdd(kUninstall + tag + "A", "EstimatedSize", "REG_DWORD", "42");
  // This entry has a location but no publisher, and the one above the reverse, so the merged
  // application has both only if gaps are filled from either.
  regAdd(kUninstall32 + tag + "B", "DisplayName", "REG_SZ", app);
  regAdd(kUninstall32 + tag + "B", "InstallLocation", "REG_SZ", "C:\\Program Files (x86)\\Notes");
  regAdd(kMachineEnv, tag + "Machine", "REG_SZ", "machine value");
  // A number among the string variables, which the snapshot must leave out of EnvVars.
  regAdd(kMachineEnv, tag + "Number", "REG_DWORD", "7");
  regAdd("HKCU\\Environment", tag + "User", "REG_EXPAND_SZ", "%SystemRoot%\\pvx");
  // reg.exe splits the data at a literal \0, so this stores two strings, "a" and "b c".
  regAdd("HKCU\\Environment", tag + "List", "REG_MULTI_SZ", "a\\0b c");

  auto scm = machine->services->connect(kScManagerAllAccess);
  ASSERT_TRUE(scm.has_value()) << scm.error().message;
  ServiceCreateParams service;
  service.serviceName = tag + "Svc";
  service.displayName = tag + " Sync";
  service.startType = 2;
  service.binaryPathName = "\"C:\\Program Files\\Notes\\svc.exe\" -k demo";
  auto created = (*scm)->createService(service);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  // Lets go of the service before the manager it came from, and of both before the analysis runs.
  created->reset();
  scm->reset();

  auto systemRoot = machine->environment->get("SystemRoot");
  ASSERT_TRUE(systemRoot.has_value());
  // The folder below Tasks gives the task its name: Sub/Backup under the tag is looked up as
  // tag/Sub/Backup, with forward slashes.
  taskFolder = pathFromUtf8(*systemRoot) / "System32" / "Tasks" / tag;
  fs::create_directories(taskFolder / "Sub");
  std::ofstream(taskFolder / "Sub" / "Backup") << "<Task/>";

  auto snapshot = createSnapshot(*machine, false, false, false);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message;
  const SnapshotData& s = **snapshot;

  ASSERT_TRUE(s.Apps.count(app));
  const InstalledApp& a = s.Apps.at(app);
  EXPECT_EQ(a.Publisher, "Contoso");
  EXPECT_EQ(a.InstallLocation, "C:\\Program Files (x86)\\Notes");
  ASSERT_EQ(a.RegistryLocations.size(), 2u);
  const std::string location =
      "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + tag + "A";
  // The 64-bit root is read first, so its entry is at index 0 and the Wow6432Node one at index 1.
  EXPECT_EQ(a.RegistryLocations[0].FullKeyPath, location);
  EXPECT_EQ(a.RegistryLocations[1].FullKeyPath,
            "HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + tag + "B");
  // Type 4 is REG_DWORD, and 42 is 0x2a, stored with the lowest byte first: 2a 00 00 00.
  EXPECT_EQ(a.RegistryLocations[0].SubKeyValues.at(location + "|EstimatedSize"), (RegistryValueEntry{4, "2a000000"}));

  ASSERT_TRUE(s.Services.count(tag + "Svc"));
  const ServiceInfo& svc = s.Services.at(tag + "Svc");
  EXPECT_EQ(svc.DisplayName, tag + " Sync");
  EXPECT_EQ(svc.BinaryPath, service.binaryPathName);
  EXPECT_EQ(svc.StartType, 2u);
  const std::string svcKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + tag + "Svc";
  // The captured path must keep its quotes and arguments exactly as they were passed to
  // createService.
  EXPECT_EQ(svc.SubKeyValues.at(svcKey + "|ImagePath").ValueHex, stringToUTF16Hex(service.binaryPathName));
  EXPECT_EQ(svc.SubKeyValues.at(svcKey + "|Start"), (RegistryValueEntry{4, "02000000"}));

  ASSERT_TRUE(s.Tasks.count(tag + "/Sub/Backup"));
  EXPECT_EQ(pathFromUtf8(s.Tasks.at(tag + "/Sub/Backup").Path), taskFolder / "Sub" / "Backup");

  EXPECT_EQ(s.EnvVars.at(tag + "Machine"), "machine value");
  EXPECT_FALSE(s.EnvVars.count(tag + "Number"));
  // The user's variables carry the HKCU: prefix, and the text keeps %SystemRoot% unexpanded. Type
  // 2 below is REG_EXPAND_SZ.
  EXPECT_EQ(s.EnvVars.at("HKCU:" + tag + "User"), "%SystemRoot%\\pvx");
  EXPECT_EQ(s.EnvVarValues.at("HKCU:" + tag + "User").ValueType, 2u);
  // A REG_MULTI_SZ value (type 7) reads as a bracketed list with each string quoted, so the space
  // inside "b c" cannot be taken for a separator.
  EXPECT_EQ(s.EnvVars.at("HKCU:" + tag + "List"), "[\"a\" \"b c\"]");
  EXPECT_EQ(s.EnvVarValues.at("HKCU:" + tag + "List").ValueType, 7u);
}

}  // namespace
}  // namespace pvx
