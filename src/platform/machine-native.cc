// The native build's machine: the simulated machine named by
// PORTAVEX_SIM_MACHINE (empty when unset) on this system's disk, with the
// browser opened by xdg-open.

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "platform/sim/sim_machine.h"

extern char** environ;

namespace pvx {
namespace {

Status launchXdgOpen(const std::string& url) {
  std::string program = "xdg-open";
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return fail("exec: \"xdg-open\": " + std::string(std::strerror(rc)), rc);
  // Reap it in the background so it does not linger as a zombie.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return ok();
}

}  // namespace

Result<std::unique_ptr<Machine>> makeMachine() {
  SimMachine sim;
  if (const char* folder = std::getenv("PORTAVEX_SIM_MACHINE"); folder && *folder) {
    auto loaded = loadSimMachine(folder, makeDiskFileSystem());
    if (!loaded) return fail("PORTAVEX_SIM_MACHINE: " + loaded.error().message);
    sim = std::move(*loaded);
  } else {
    sim = makeSimMachine(makeDiskFileSystem());
  }
  sim.tools->setBrowserLauncher(launchXdgOpen);
  // The simulated machine's scheduler lives as long as the tools that use it.
  return std::move(sim.machine);
}

}  // namespace pvx
