/*
 * Assembles a Machine from the Win32 backends, one for each system interface, and adds the disk
 * file system, which does not come from the win32 namespace.
 */
#include "platform/machine.h"
#include "platform/win32/backends.h"

namespace pvx {

Result<std::unique_ptr<Machine>> makeMachine() {
  auto machine = std::make_unique<Machine>();
  machine->registry = win32::makeRegistry();
  machine->services = win32::makeServiceManager();
  machine->tools = win32::makeSystemTools();
  machine->identity = win32::makeUserIdentity();
  machine->environment = win32::makeEnvironment();
  machine->shellLinks = win32::makeShellLinks();
  machine->installer = win32::makeWindowsInstaller();
  machine->files = makeDiskFileSystem();
  return machine;
}

}  // namespace pvx
