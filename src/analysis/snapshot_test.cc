// The whole analysis over a simulated machine described by a folder, as the
// native program runs it: registry text, services, a real task folder below
// "SystemRoot".
#include <gtest/gtest.h>

#include <cstdlib>

#include "analysis/driver.h"
#include "analysis/inventories.h"
#include "platform/sim/sim_machine.h"

namespace pvx {
namespace {

// Loads a simulated machine from the test data folder, runs createSnapshot over it with the three
// extra searches off, and checks one known item of each kind. The folder is found through
// PORTAVEX_SOURCE_DIR, which must be set. Sizes are asserted before entries are looked up, so a
// missing or surplus item fails with its count.
TEST(CreateSnapshot, FindsEachKindOnASimulatedMachineFolder) {
  const char* source = std::getenv("PORTAVEX_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  auto folder = std::filesystem::path(source) / "src" / "analysis" / "testdata" / "machine";
  auto sim = loadSimMachine(folder, makeDiskFileSystem());
  ASSERT_TRUE(sim.has_value()) << sim.error().message;
  auto snapshot = createSnapshot(*sim->machine, false, false, false);
  ASSERT_TRUE(snapshot.has_value());
  const SnapshotData& s = **snapshot;

  ASSERT_EQ(s.Apps.size(), 1u);
  const InstalledApp& app = s.Apps.at("Contoso Notes");
  EXPECT_EQ(app.Publisher, "Contoso Ltd.");
  EXPECT_EQ(app.DisplayVersion, "4.2");
  // Two Uninstall entries share this display name, so they merge into one application with two
  // locations.
  EXPECT_EQ(app.RegistryLocations.size(), 2u);

  ASSERT_EQ(s.Services.size(), 1u);  // the kernel driver is not a Win32 service
  const ServiceInfo& svc = s.Services.at("ContosoNotesSync");
  EXPECT_EQ(svc.StartType, 2u);
  const std::string svcKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ContosoNotesSync";
  // Type 2 is an expandable string and type 7 a multi-string: the capture keeps the stored types.
  EXPECT_EQ(svc.SubKeyValues.at(svcKey + "|ImagePath").ValueType, 2u);
  EXPECT_EQ(svc.SubKeyValues.at(svcKey + "|DependOnService").ValueType, 7u);

  ASSERT_EQ(s.Tasks.size(), 1u);
  const ScheduledTaskInfo& task = s.Tasks.at("Contoso/NotesBackup");
  EXPECT_EQ(std::filesystem::path(task.Path),
            (folder / "windows" / "System32" / "Tasks" / "Contoso" / "NotesBackup").lexically_normal());
  EXPECT_EQ(task.SubKeyValues.size(), 1u);

  // The folder token stays unexpanded, and quoting doubles each backslash of the multi-string's
  // elements.
  EXPECT_EQ(s.EnvVars, (std::map<std::string, std::string>{{"CONTOSO_HOME", "%ProgramFiles%"},
                                                           {"HKCU:CONTOSO_PATHS", "[\"C:\\\\a\" \"C:\\\\b c\"]"}}));
  EXPECT_EQ(getMountedDrives(*sim->machine), (std::vector<std::string>{"C:\\", "D:\\"}));
}

}  // namespace
}  // namespace pvx
