/*
 * Declares the functions that hand out the Win32 implementations as owning pointers to the
 * interfaces in machine.h, so callers never name the concrete classes.
 */
#pragma once
// Factories of the real Windows backends.

#include <memory>

#include "platform/machine.h"

namespace pvx::win32 {

std::unique_ptr<Registry> makeRegistry();
std::unique_ptr<ServiceManager> makeServiceManager();
std::unique_ptr<SystemTools> makeSystemTools();
std::unique_ptr<UserIdentity> makeUserIdentity();
std::unique_ptr<Environment> makeEnvironment();
std::unique_ptr<ShellLinks> makeShellLinks();
std::unique_ptr<WindowsInstaller> makeWindowsInstaller();

}  // namespace pvx::win32
