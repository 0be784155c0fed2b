#pragma once
// The machine the program runs on: everything it asks of the operating system.
// Built once at start and handed to each component.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_system.h"
#include "platform/installed_software.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/system_tools.h"

namespace pvx {

// The current user's identity.
class UserIdentity {
 public:
  virtual ~UserIdentity() = default;
  // The SID of the process token's user in text form (S-1-5-21-...).
  virtual Result<std::string> currentUserSid() = 0;
  // Whether the process runs with administrator rights (an elevated token);
  // fails when the process token cannot be read.
  virtual Result<bool> isElevated() = 0;
};

// The process environment and the drives of the machine.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(const std::string& name) = 0;
  // Existing drive roots ("C:\\") in letter order; "/" where there are no drive letters.
  virtual std::vector<std::string> driveRoots() = 0;
  // Where the current user keeps one of the shell's known folders, by its
  // name ("Documents", "Desktop", "Pictures", "Music", "Videos", "Downloads",
  // "Favorites"): SHGetKnownFolderPath on Windows, so a folder moved to
  // another drive is found there. Nothing for another name or when the shell
  // names no such folder for the user.
  virtual std::optional<std::string> knownFolder(std::string_view name) = 0;
};

struct Machine {
  std::unique_ptr<Registry> registry;
  std::unique_ptr<ServiceManager> services;
  std::unique_ptr<SystemTools> tools;
  std::unique_ptr<UserIdentity> identity;
  std::unique_ptr<Environment> environment;
  std::unique_ptr<ShellLinks> shellLinks;
  std::unique_ptr<WindowsInstaller> installer;
  std::unique_ptr<FileSystem> files;
};

// The machine of this build: the real system on Windows; on other systems the
// simulated machine described by PORTAVEX_SIM_MACHINE (empty when unset).
Result<std::unique_ptr<Machine>> makeMachine();

}  // namespace pvx
