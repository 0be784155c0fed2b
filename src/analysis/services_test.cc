/*
 * Exercises snapServices against a simulated service manager and registry. Each test adds services
 * built by simService, optionally switches on a failure, and compares the resulting map, often
 * through keysOf when only the set of names matters. Together they cover which services are
 * listed, which failures drop a single service, which leave the whole map alone, and what the
 * extra registry search adds.
 */
#include <gtest/gtest.h>

#include "analysis/inventories.h"
#include "platform/sim/sim_machine.h"

namespace pvx {
namespace {

// The defaults describe an own-process Win32 service with start type 3, so a test names only what
// it is about. The display name also goes into the quoted program path.
SimServiceManager::SimService simService(const std::string& displayName, uint32_t startType = 3,
                                         uint32_t serviceType = kServiceWin32OwnProcess) {
  SimServiceManager::SimService s;
  s.config.displayName = displayName;
  s.config.binaryPathName = "\"C:\\Program Files\\" + displayName + "\\svc.exe\" -k run";
  s.config.startType = startType;
  s.config.serviceType = serviceType;
  return s;
}

// Starts from an empty map and leaves the extra search off, so ExtraRegistry stays unset in these
// results.
std::map<std::string, ServiceInfo> snap(SimMachine& sim) {
  std::map<std::string, ServiceInfo> services;
  snapServices(*sim.machine, services, false);
  return services;
}

// The names come out in the map's sorted order, not in the order the services were added, so
// expected lists must be sorted too.
std::vector<std::string> keysOf(const std::map<std::string, ServiceInfo>& services) {
  std::vector<std::string> keys;
  for (const auto& [name, info] : services) keys.push_back(name);
  return keys;
}

TEST(SnapServices, ListsWin32ServicesWithConfigurationAndRegistryKey) {
  SimMachine sim = makeSimMachine();
  sim.services->addService("Spooler", simService("Print Spooler & Co", 2, kServiceWin32OwnProcess));
  sim.services->addService("Shared", simService("Shared Host", 3, kServiceWin32ShareProcess));
  sim.services->addService("disk", simService("Disk Driver", 0, 0x1));  // kernel driver
  sim.services->addService("Ntfs", simService("NTFS", 0, 0x2));         // file-system driver
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\Spooler";
  sim.registry->setValue(Hive::LocalMachine, key, "ImagePath", {kRegExpandSz, encodeUTF16LE("%SystemRoot%\\x.exe")});
  sim.registry->setValue(Hive::LocalMachine, key + "\\Parameters", "Level", {kRegDword, {7, 0, 0, 0}});

  auto services = snap(sim);
  // Both driver types are filtered out by the service type asked for, while own-process and
  // shared-process services both pass.
  EXPECT_EQ(keysOf(services), (std::vector<std::string>{"Shared", "Spooler"}));
  const ServiceInfo& spooler = services.at("Spooler");
  EXPECT_EQ(spooler.DisplayName, "Print Spooler & Co");
  EXPECT_EQ(spooler.BinaryPath, "\"C:\\Program Files\\Print Spooler & Co\\svc.exe\" -k run");
  EXPECT_EQ(spooler.StartType, 2u);
  // Subkeys are captured along with the key itself, the value name following a "|". Data is the
  // hex of the stored bytes, so the number 7 reads 07000000, low byte first.
  EXPECT_EQ(spooler.SubKeyValues,
            (ValueMap{{"HKEY_LOCAL_MACHINE\\" + key + "|ImagePath", {2, stringToUTF16Hex("%SystemRoot%\\x.exe")}},
                      {"HKEY_LOCAL_MACHINE\\" + key + "\\Parameters|Level", {4, "07000000"}}}));
  EXPECT_FALSE(spooler.ExtraRegistry.has_value());
  EXPECT_TRUE(services.at("Shared").SubKeyValues.empty());  // no registry key: an empty map
}

TEST(SnapServices, StartTypesAreKeptAsReported) {
  SimMachine sim = makeSimMachine();
  for (uint32_t start = 0; start <= 4; ++start)
    sim.services->addService("Svc" + std::to_string(start), simService("S", start));
  auto services = snap(sim);
  ASSERT_EQ(services.size(), 5u);
  for (uint32_t start = 0; start <= 4; ++start) EXPECT_EQ(services.at("Svc" + std::to_string(start)).StartType, start);
}

TEST(SnapServices, ServiceWhoseConfigurationFailsAtAnyStepIsLeftOut) {
  // Each case pairs a service name with a pointer to the failure flag to raise, so one loop can
  // cover every query that readServiceConfig makes.
  struct Case {
    const char* name;
    bool SimServiceManager::SimService::*failure;
  } cases[] = {
      {"FailOpen", &SimServiceManager::SimService::failOpen},
      {"FailConfig", &SimServiceManager::SimService::failQueryConfig},
      {"FailDescription", &SimServiceManager::SimService::failQueryDescription},
      {"FailDelayed", &SimServiceManager::SimService::failQueryDelayed},
      {"FailSidType", &SimServiceManager::SimService::failQuerySidType},
  };
  SimMachine sim = makeSimMachine();
  sim.services->addService("A_Good", simService("Good"));
  for (const auto& c : cases) {
    auto s = simService(c.name);
    // Sets the one flag the case points to; the other queries of this service still succeed, so
    // the failure is tied to a single step.
    s.*c.failure = true;
    sim.services->addService(c.name, s);
  }
  sim.services->addService("Z_Good", simService("Good too"));
  // Both good services must remain: a failing service is skipped on its own and does not end the
  // loop.
  EXPECT_EQ(keysOf(snap(sim)), (std::vector<std::string>{"A_Good", "Z_Good"}));
}

TEST(SnapServices, UnsupportedDelayedAndSidTypeLevelsCountAsDefaults) {
  SimMachine sim = makeSimMachine();
  // Unlike the failures in the previous test, an unsupported level must not drop the service.
  sim.services->delayedAndSidTypeUnsupported = true;
  sim.services->addService("Wine", simService("As on Wine", 2));
  auto services = snap(sim);
  ASSERT_EQ(keysOf(services), std::vector<std::string>{"Wine"});
  EXPECT_EQ(services.at("Wine").StartType, 2u);
}

TEST(SnapServices, ManagerThatCannotConnectOrListLeavesTheMapUnchanged) {
  // Two rounds: first the connection fails, then the connection works and the listing fails.
  for (bool failConnect : {true, false}) {
    SimMachine sim = makeSimMachine();
    sim.services->addService("Svc", simService("S"));
    sim.services->failConnect = failConnect;
    sim.services->failList = !failConnect;
    // An entry put in beforehand shows that the map is neither cleared nor added to when the
    // inventory gives up early.
    std::map<std::string, ServiceInfo> services{{"Earlier", ServiceInfo{}}};
    snapServices(*sim.machine, services, false);
    EXPECT_EQ(keysOf(services), std::vector<std::string>{"Earlier"}) << "failConnect=" << failConnect;
  }
}

TEST(SnapServices, ExtraSearchUsesServiceNameAndDisplayName) {
  SimMachine sim = makeSimMachine();
  sim.services->addService("NotesSync", simService("Contoso Notes"));
  sim.registry->setValue(Hive::LocalMachine, "SOFTWARE\\Contoso Notes", "Dir", {kRegSz, encodeUTF16LE("C:\\N")});
  // Written in lower case while the service is called NotesSync, so the match has to ignore case.
  // The key above matches by display name instead, and Other matches neither.
  sim.registry->setValue(Hive::CurrentUser, "Software\\notessync", "On", {kRegDword, {1, 0, 0, 0}});
  sim.registry->setValue(Hive::CurrentUser, "Software\\Other", "Off", {kRegDword, {0, 0, 0, 0}});
  std::map<std::string, ServiceInfo> services;
  snapServices(*sim.machine, services, true);
  ASSERT_TRUE(services.at("NotesSync").ExtraRegistry.has_value());
  EXPECT_EQ(*services.at("NotesSync").ExtraRegistry,
            (ValueMap{{"HKEY_CURRENT_USER\\Software\\notessync|On", {4, "01000000"}},
                      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso Notes|Dir", {1, stringToUTF16Hex("C:\\N")}}}));
}

}  // namespace
}  // namespace pvx
