/*
 * Checks the simulated registry's views, refusals and ordering, the schtasks.exe handler, and the
 * elevation read from a machine description. The registry tests use a bare SimRegistry. The tool
 * test runs commands through sim.tools and looks in sim.scheduler, which shows that both reach the
 * same tasks, and the last test loads whole machines from temporary folders.
 */
#include "platform/sim/sim_machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/test_temp_dir.h"

namespace pvx {
namespace {

RawRegistryValue sz(const std::string& text) { return {kRegSz, encodeUTF16LE(text)}; }

TEST(SimRegistry, ViewsRedirectSoftwareToWow6432Node) {
  SimRegistry reg;
  reg.setValue(Hive::LocalMachine, "Software\\Vendor", "Bits", sz("64"));
  reg.setValue(Hive::LocalMachine, "Software\\Wow6432Node\\Vendor", "Bits", sz("32"));
  auto read = [&](uint32_t access) {
    // Key and value are asked for in another case than they were stored in, so each read also
    // checks that names match ignoring case.
    auto key = reg.openKey(Hive::LocalMachine, "SOFTWARE\\vendor", access);
    EXPECT_TRUE(key.has_value());
    return *readRegistryString(**key, "bits");
  };
  EXPECT_EQ(read(kKeyRead), "64");
  EXPECT_EQ(read(kKeyRead | kKeyWow64_64Key), "64");
  EXPECT_EQ(read(kKeyRead | kKeyWow64_32Key), "32");
  // With the 32-bit view gone the open must fail, not fall back to the 64-bit key, which still
  // exists.
  reg.setHas32BitView(false);
  EXPECT_FALSE(reg.openKey(Hive::LocalMachine, "Software\\Vendor", kKeyRead | kKeyWow64_32Key).has_value());
}

TEST(SimRegistry, MissingAndDeniedKeysAreTold) {
  SimRegistry reg;
  reg.createKey(Hive::CurrentUser, "Software\\Locked\\Inner").denyOpen = false;
  reg.createKey(Hive::CurrentUser, "Software\\Locked").denyOpen = true;
  auto missing = reg.openKey(Hive::CurrentUser, "Software\\Nope", kKeyRead);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isNotFound());
  // Inner's own flag is false; the refusal comes from its parent. It must not look like NotFound,
  // or a locked key would pass for an absent one.
  auto denied = reg.openKey(Hive::CurrentUser, "Software\\Locked\\Inner", kKeyRead);
  ASSERT_FALSE(denied.has_value());
  EXPECT_FALSE(denied.error().isNotFound());
}

TEST(SimRegistry, SubkeysEnumerateInNameOrderValuesInInsertionOrder) {
  SimRegistry reg;
  reg.createKey(Hive::CurrentUser, "K\\b");
  reg.createKey(Hive::CurrentUser, "K\\A");
  reg.createKey(Hive::CurrentUser, "K\\c");
  reg.setValue(Hive::CurrentUser, "K", "z", sz("1"));
  reg.setValue(Hive::CurrentUser, "K", "", sz("2"));
  auto key = *reg.openKey(Hive::CurrentUser, "K", kKeyRead);
  EXPECT_EQ(*key->subKeyNames(), (std::vector<std::string>{"A", "b", "c"}));
  // Sorting would put the empty name first, so "z" ahead of it proves insertion order.
  EXPECT_EQ(*key->valueNames(), (std::vector<std::string>{"z", ""}));
}

TEST(SimTools, SchtasksQueryAndCreateActOnTheScheduler) {
  SimMachine sim = makeSimMachine();
  sim.scheduler->tasks["\\Folder\\Task"] = "<Task/>";
  // The name differs in case from the stored one and must still find it.
  auto q = sim.tools->runTool("schtasks.exe", {"/Query", "/TN", "\\folder\\task", "/XML"});
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->exitCode, 0);
  EXPECT_EQ(q->output, "<Task/>");
  auto missing = sim.tools->runTool("schtasks.exe", {"/Query", "/TN", "\\Nope", "/XML"});
  EXPECT_EQ(missing->exitCode, 1);

  auto file = std::filesystem::temp_directory_path() / "pvx_sim_task.xml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool reads it.
  std::ofstream(file) << "<New/>";
  auto c = sim.tools->runTool("schtasks.exe", {"/Create", "/TN", "\\New", "/XML", file.string(), "/F"});
  EXPECT_EQ(c->exitCode, 0);
  EXPECT_EQ(sim.scheduler->tasks["\\New"], "<New/>");
  std::filesystem::remove(file);
  // Two queries and one create; the query that exited with 1 counts too.
  EXPECT_EQ(sim.tools->commandLines().size(), 3u);
  // An unknown program is a failed Result, unlike a known one that ran and exited with 1.
  EXPECT_FALSE(sim.tools->runTool("nope.exe", {}).has_value());
}

TEST(SimMachine, ElevatedUnlessTheDescriptionSaysOtherwise) {
  struct Case {
    const char* json;  // nullptr: no machine.json
    bool elevated;
  } cases[] = {{nullptr, true},
               {R"({"userSid": "S-1-5-21-1-2-3-1001"})", true},
               {R"({"elevated": false})", false},
               {R"({"elevated": true})", true}};
  for (const auto& c : cases) {
    // A new folder for each case, so that no machine.json is left over for the nullptr case or any
    // other.
    TempDir folder;
    if (c.json) std::ofstream(folder.path() / "machine.json") << c.json;
    auto sim = loadSimMachine(folder.path());
    ASSERT_TRUE(sim.has_value()) << sim.error().message;
    auto elevated = sim->machine->identity->isElevated();
    ASSERT_TRUE(elevated.has_value());
    EXPECT_EQ(*elevated, c.elevated) << (c.json ? c.json : "no machine.json");
  }
}

}  // namespace
}  // namespace pvx
