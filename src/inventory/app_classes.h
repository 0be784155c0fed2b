#pragma once
// The file types, COM classes and App Paths entries an application registers
// for the programs in its folder. Windows keeps them outside the application's
// own keys: below the Classes trees (HKEY_LOCAL_MACHINE\SOFTWARE\Classes, its
// 32-bit view and HKEY_CURRENT_USER\Software\Classes) and the App Paths keys.
// A key belongs to the application only when it names a file inside the
// application's folder or is an extension opened with one of its own file
// types; shell extension handlers are never taken.

#include <string>
#include <string_view>
#include <vector>

#include "inventory/records.h"
#include "platform/registry.h"

namespace pvx {

// Whether the text of a command line, an icon ("file,index") or a server path
// names a file inside folder (below it, case ignored, "\" and "/" alike).
bool namesFileInFolder(std::string_view text, std::string_view folder);

// Whether a value key lies below a Classes tree, Windows Installer's own
// registration kept there (Classes\Installer) left out.
bool isClassesValueKey(std::string_view valueKey);

// What one application registers, as found by ClassRegistrations::capture.
struct AppClasses {
  ValueMap values;                      // the keys with their subtrees, shell extension handlers left out
  std::vector<std::string> fileTypes;   // "ProgID" of each own file type
  std::vector<std::string> extensions;  // ".ext" opened with one of them (or offering one)
  std::vector<std::string> classes;     // "{...}" of each own COM class
  std::vector<std::string> appPaths;    // "program.exe" of each App Paths entry
};

// The machine's file types, applications, COM classes, type libraries and App
// Paths entries with the files they name, read once for every application of
// a selection. Keys that cannot be read are skipped.
class ClassRegistrations {
 public:
  explicit ClassRegistrations(Registry& registry);

  // The keys that belong to the programs in folder; nothing for an empty folder.
  AppClasses capture(const std::string& folder) const;

  struct Root {
    Hive hive;
    std::string path;      // below the hive
    std::string fullName;  // "HKEY_..\\path"
  };
  // A key below a root and the texts (commands, icons, servers, paths) it names.
  struct Named {
    size_t root = 0;
    std::string name;
    std::vector<std::string> texts;
  };
  struct Extension {
    size_t root = 0;
    std::string name;                  // ".ext"
    std::string handler;               // its default value
    std::vector<std::string> offered;  // the value names of its OpenWithProgids
  };

 private:
  Registry& registry_;
  std::vector<Root> roots_;  // the Classes trees, then the App Paths keys
  std::vector<Named> progIds_, applications_, clsids_, typeLibs_, appPaths_;
  std::vector<Extension> extensions_;
};

}  // namespace pvx
