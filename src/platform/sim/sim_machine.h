#pragma once
// A simulated machine for tests, benchmarks and the native program.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/machine.h"
#include "platform/sim/sim_file_system.h"
#include "platform/sim/sim_registry.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/sim_software.h"
#include "platform/sim/sim_tools.h"

namespace pvx {

// The simulated task scheduler behind "schtasks.exe": task name ("\\Folder\\Task",
// matched ignoring case) to its XML definition.
struct SimTaskScheduler {
  std::mutex mutex;
  std::map<std::string, std::string> tasks;
  bool failQuery = false;   // "/Query" exits with status 1
  bool emptyQuery = false;  // "/Query" exits 0 and prints nothing, as on Wine
  bool failCreate = false;  // "/Create" exits with status 1
};

struct SimMachine {
  std::unique_ptr<Machine> machine;
  std::shared_ptr<SimTaskScheduler> scheduler;
  // The same objects as in machine, with their simulation controls.
  SimRegistry* registry = nullptr;
  SimServiceManager* services = nullptr;
  SimTools* tools = nullptr;
  SimIdentity* identity = nullptr;
  SimEnvironment* environment = nullptr;
  SimShellLinks* shellLinks = nullptr;
  SimWindowsInstaller* installer = nullptr;
  // The in-memory file system; null when the machine was given another one.
  SimFileSystem* files = nullptr;
};

// An empty simulated machine whose tools act on it: "reg.exe import FILE"
// applies a .reg file to its registry, "schtasks.exe" answers from its task
// definitions. Its files are those given (the disk, for tests that work on real
// folders), else an empty in-memory file system.
SimMachine makeSimMachine(std::unique_ptr<FileSystem> files = nullptr);

// A simulated machine described by a folder:
//   registry.reg  the registry, as .reg text (UTF-8 or UTF-16LE with a byte-order mark)
//   machine.json  {"userSid": "...", "elevated": true, "environment": {"NAME": "value"}, "drives": ["C:\\"],
//                  "knownFolders": {"Documents": "path", ...},
//                  "services": [{"name", "displayName", "binaryPath", "startType", "serviceType",
//                                "description"}],
//                  "tasks": {"\\Task\\Name": "<xml>"}}
// Relative paths in "environment" and "knownFolders" values that begin with "./" are taken from the folder.
// "elevated" (default true) false runs the program as a standard user.
// Its files are those given, as for makeSimMachine.
Result<SimMachine> loadSimMachine(const std::filesystem::path& folder, std::unique_ptr<FileSystem> files = nullptr);

// Applies .reg text (the registry editor's export format) to the simulated
// registry, as "reg import" does: keys are created, "-" removes a value, a
// "[-KEY]" section removes a key. Fails on text that is not such a file.
Status applyRegText(SimRegistry& registry, std::string_view text);

// The simulated "reg import" of a file's bytes: decoded as the real tool does
// (decodeRegFileBytes with ansiWithoutMark), and without a UTF-16 byte-order
// mark the data of hex(2) and hex(7) values is read as 8-bit characters, each
// byte becoming one UTF-16 unit. Fails as applyRegText does.
Status importRegFileBytes(SimRegistry& registry, std::string_view bytes);

// Decodes a .reg file's bytes to UTF-8: UTF-16LE with a byte-order mark; UTF-8
// with its mark; without a mark, UTF-8 when ansiWithoutMark is false, else the
// ANSI code page (Windows-1252), which is what the real "reg import" does.
std::string decodeRegFileBytes(std::string_view bytes, bool ansiWithoutMark);

}  // namespace pvx
