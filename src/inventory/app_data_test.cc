#include "inventory/app_data.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/sim/sim_machine.h"

namespace pvx {
namespace {

InstalledApp app(const std::string& name, const std::string& publisher, const std::string& location = "") {
  InstalledApp a;
  a.DisplayName = name;
  a.Publisher = publisher;
  a.InstallLocation = location;
  return a;
}

// Each application's data folders as "root|below|path" lines.
std::map<std::string, std::vector<std::string>> found(const std::map<std::string, InstalledApp>& apps) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, a] : apps)
    for (const auto& f : a.DataFolders) {
      // The folder's path as the test wrote it: Windows joins with backslashes.
      std::string path = f.Path;
      std::replace(path.begin(), path.end(), '\\', '/');
      out[key].push_back(f.Root + "|" + f.Below + "|" + path);
    }
  return out;
}

// Publisher and product folders below the three roots, and the folders of
// Windows, the shell, installed programs and of two applications at once,
// which belong to no application.
TEST(AppDataFolders, FoundByPublisherAndProductWordsBelowTheThreeRoots) {
  SimMachine sim = makeSimMachine();
  sim.environment->variables = {{"APPDATA", "/u/Roaming/"}, {"LOCALAPPDATA", "/u/Local"}, {"ProgramData", "/pd"}};
  for (const char* folder : {
           "/u/Roaming/Acme/Widget",         // publisher of two products, then product
           "/u/Roaming/Acme/Gadget Studio",  // the other product
           "/u/Roaming/Acme/Windows",        // the system's name below a publisher
           "/u/Local/Acme/Widget",           //
           "/u/Local/Programs/Widget",       // per-user programs are installed there
           "/u/Local/Packages/Widget",       // the shell's
           "/u/Local/Temp/Widget",           //
           "/pd/Zeta",                       // a publisher with one product: taken whole
           "/u/Roaming/Notepad",             // a product without its publisher
           "/u/Roaming/Microsoft/Windows",   // the shell's
           "/u/Roaming/Microsoft/Edge",      // Microsoft's product, never Microsoft whole
           "/u/Roaming/Viewer",              // two applications would own it
           "/u/Local/Tooly",                 // holds an application's install location
           "/u/Roaming/Widgetry",            // not the word "widget"
       })
    sim.files->addFolder(folder);
  sim.files->addFile("/u/Roaming/Acme/readme.txt", "not a folder");

  std::map<std::string, InstalledApp> apps = {
      {"Acme Widget 2.1", app("Acme Widget 2.1", "Acme Inc.")},
      {"Gadget Studio", app("Gadget Studio", "ACME, Inc")},
      {"Zeta Viewer", app("Zeta Viewer Pro", "Zeta Software GmbH")},
      {"Notepad", app("Notepad 8 x64", "Someone Else")},
      {"Edge", app("Microsoft Edge", "Microsoft Corporation")},
      {"Office", app("Microsoft Office", "Microsoft Corporation")},
      {"Viewer A", app("Viewer", "First")},
      {"Viewer B", app("Viewer Plus", "Second")},
      {"Tooly", app("Tooly", "Tool Makers", "/u/Local/Tooly/bin")},
  };
  findAppDataFolders(*sim.machine, apps);
  EXPECT_EQ(found(apps),
            (std::map<std::string, std::vector<std::string>>{
                {"Acme Widget 2.1",
                 {"AppData|Acme\\Widget|/u/Roaming/Acme/Widget", "Local AppData|Acme\\Widget|/u/Local/Acme/Widget"}},
                {"Gadget Studio", {"AppData|Acme\\Gadget Studio|/u/Roaming/Acme/Gadget Studio"}},
                {"Zeta Viewer", {"ProgramData|Zeta|/pd/Zeta"}},
                {"Notepad", {"AppData|Notepad|/u/Roaming/Notepad"}},
                {"Edge", {"AppData|Microsoft\\Edge|/u/Roaming/Microsoft/Edge"}},
            }));
}

// A root the environment does not name is not searched; no application owns
// the root itself.
TEST(AppDataFolders, NoRootNoFolders) {
  SimMachine sim = makeSimMachine();
  sim.environment->variables = {{"APPDATA", "/u/Roaming"}};
  sim.files->addFolder("/u/Local/Acme");
  sim.files->addFolder("/u/Roaming");
  std::map<std::string, InstalledApp> apps = {{"Roaming", app("Roaming", "Acme")}, {"Acme", app("Acme", "Acme")}};
  findAppDataFolders(*sim.machine, apps);
  EXPECT_TRUE(found(apps).empty());
}

// Caches at any depth below the data folder are counted apart; the data
// folder's own name does not make it a cache.
TEST(AppDataFolders, CachesAreMeasuredApart) {
  SimMachine sim = makeSimMachine();
  sim.files->addFile("/d/Cache/settings.ini", "12345");
  sim.files->addFile("/d/Cache/Code Cache/js/a", "1234567");
  sim.files->addFile("/d/Cache/profile/GPUCache/b", "123");
  sim.files->addFile("/d/Cache/profile/LOGS/c.log", "12");
  sim.files->addFile("/d/Cache/profile/Crash Reports/d", "1");
  sim.files->addFile("/d/Cache/profile/bookmarks", "1234");
  const DataFolderBytes bytes = measureDataFolder(*sim.machine->files, "/d/Cache");
  EXPECT_EQ(bytes.kept, 9u);
  EXPECT_EQ(bytes.caches, 13u);
  for (const char* name :
       {"Cache", "code cache", "GPUCache", "ShaderCache", "CacheStorage", "Crashpad", "Crash Reports", "logs", "Temp"})
    EXPECT_TRUE(isCacheFolderName(name)) << name;
  for (const char* name : {"Caches2", "User Data", "log"}) EXPECT_FALSE(isCacheFolderName(name)) << name;
}

}  // namespace
}  // namespace pvx
