#pragma once
// Variables that hold a list of entries separated by ";" (Path, PSModulePath
// and the like). Restoring one must not take away the entries the new
// machine has of its own: its list is kept and the fingerprint's entries it
// lacks are added at the end.

#include <string>
#include <string_view>

namespace pvx {

// Whether a variable is a list: Path and PSModulePath always (case ignored,
// "HKCU:" before the name allowed), any other when either value holds ";".
bool isListVariable(std::string_view key, std::string_view targetValue, std::string_view incomingValue);

// The target's non-empty entries in their order, then each non-empty entry of
// incoming that neither the target nor an earlier entry of incoming holds,
// joined by ";". Entries are compared ignoring case, blanks around them and
// trailing backslashes. When nothing is added the target's text is returned
// unchanged.
std::string mergeListValue(std::string_view target, std::string_view incoming);

}  // namespace pvx
