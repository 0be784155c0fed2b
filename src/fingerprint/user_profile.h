#pragma once
// The user's profile folder and its known folders, as the environment of the
// program names them: recorded in the fingerprint, and read again on the
// machine a fingerprint is restored on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fingerprint/layout.h"
#include "platform/machine.h"

namespace pvx {

// A known folder of the profile: its name in the user's shell folders, the
// variable that names it and its place below the profile by default.
struct KnownFolder {
  std::string_view name;
  std::string_view variable;
  std::string_view defaultBelowProfile;
};
const std::vector<KnownFolder>& knownFolders();

// The current user's profile folder (USERPROFILE) and those known folders
// that lie below it elsewhere than by default. An empty record when the
// environment names no profile folder.
UserProfileRecord currentUserProfile(Environment& environment);

// Where a known folder of the profile lies: the recorded place, else its
// default below the profile. Nothing for a record without a profile folder.
std::optional<std::string> knownFolderPath(const UserProfileRecord& profile, const KnownFolder& folder);

}  // namespace pvx
