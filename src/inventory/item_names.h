#pragma once
// Names of the items that the analysis, the backup and the restore must agree
// on: how an item's key reads, which program a command line starts, where a
// machine keeps its variables.

#include <string>
#include <string_view>

namespace pvx {

// The program path at the start of a command line: the quoted part, else the
// text up to the first blank after ".exe" (or up to ".exe" itself), else up to
// the first blank. "" for a blank command line.
std::string parseBinaryPath(std::string_view cmdLine);

// The scheduler's name of a task ("\\Microsoft\\Windows\\Defrag") for its
// logical name ("Microsoft/Windows/Defrag").
std::string fullTaskName(std::string_view logicalName);

// An application installed for the current user only is keyed by this prefix
// and its display name, so that it never merges with a machine-wide one.
inline constexpr std::string_view kUserAppKeyPrefix = "HKCU:";
// Whether an application key names an application installed for the current user only.
bool isUserAppKey(std::string_view key);

// Where the machine's persistent variables live below HKEY_LOCAL_MACHINE; the
// user's are in the key "Environment" of HKEY_CURRENT_USER.
inline constexpr const char* kMachineEnvironmentPath =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

}  // namespace pvx
