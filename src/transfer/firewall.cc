#include "transfer/firewall.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "base/utf8_path.h"

namespace pvx {

const char kFirewallRuleName[] = "Portavex fingerprint transfer";

Status openFirewall(SystemTools& tools, const std::filesystem::path& program, uint16_t port) {
  if (program.empty()) {
    logLine("No firewall rule was added for the transfer: this program cannot tell its own file");
    return fail("this program cannot tell its own file");
  }
  // Each argument is one element: the tools quote them by the Windows rules,
  // so a path with blanks stays one value of "program=".
  const std::vector<std::string> args{"advfirewall",
                                      "firewall",
                                      "add",
                                      "rule",
                                      std::string("name=") + kFirewallRuleName,
                                      "dir=in",
                                      "action=allow",
                                      "program=" + utf8FromPath(program),
                                      "protocol=TCP",
                                      "localport=" + std::to_string(port),
                                      "enable=yes"};
  auto run = tools.runTool("netsh.exe", args);
  if (!run) {
    logLine("No firewall rule was added for the transfer: netsh could not be started: " + run.error().message);
    return fail(run.error());
  }
  if (run->exitCode != 0) {
    logLine("No firewall rule was added for the transfer: netsh ended with status " + std::to_string(run->exitCode));
    return fail("netsh ended with status " + std::to_string(run->exitCode));
  }
  logLine("Added the firewall rule for the transfer on port " + std::to_string(port));
  return ok();
}

void closeFirewall(SystemTools& tools) {
  auto run = tools.runTool("netsh.exe",
                           {"advfirewall", "firewall", "delete", "rule", std::string("name=") + kFirewallRuleName});
  // netsh says "No rules match" with a failing status when there is none,
  // which is the usual case; only a rule that was there is worth a line.
  if (run && run->exitCode == 0) logLine("Removed the firewall rule of the transfer");
}

}  // namespace pvx
