#pragma once
// The Windows firewall rule that lets the old machine reach the receiver: an
// inbound rule for this program and the receiver's port, added while the
// receiver listens and removed when it stops (and at the next start, after a
// run that ended before it could). Made with netsh through the system tools;
// nothing of it comes from outside input but the port number.

#include <cstdint>
#include <filesystem>

#include "platform/system_tools.h"

namespace pvx {

// The rule's name in the firewall's list.
extern const char kFirewallRuleName[];

// Adds the rule for program on the TCP port. When netsh is missing or refuses
// (Windows may then ask the user, Wine has no firewall), the failure is logged
// and returned; the transfer goes on without the rule.
Status openFirewall(SystemTools& tools, const std::filesystem::path& program, uint16_t port);

// Removes every rule of that name; none being there is no failure.
void closeFirewall(SystemTools& tools);

}  // namespace pvx
