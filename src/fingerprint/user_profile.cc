/*
 * Reads the user's profile folder and its known folders from the environment, and turns such a
 * record back into paths. The record holds only deviations: a known folder at its default place is
 * left out, and the lookup rebuilds it from the profile folder, so both directions depend on the
 * same table of defaults.
 */
#include "fingerprint/user_profile.h"

#include "base/text.h"

namespace pvx {
namespace {

// Stops at three characters so that a drive root such as "C:\" keeps its separator.
std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

std::string joinBelow(const std::string& folder, std::string_view below) {
  return folder + (folder.ends_with('\\') ? "" : "\\") + std::string(below);
}

}  // namespace

const std::vector<KnownFolder>& knownFolders() {
  static const std::vector<KnownFolder> folders = {
      {"AppData", "APPDATA", "AppData\\Roaming"},
      {"Local AppData", "LOCALAPPDATA", "AppData\\Local"},
  };
  return folders;
}

UserProfileRecord currentUserProfile(Environment& environment) {
  UserProfileRecord record;
  auto profile = environment.get("USERPROFILE");
  if (!profile || profile->empty()) return record;
  record.Folder = withoutTrailingSeparators(*profile);
  const std::string below = foldCase(record.Folder) + "\\";
  for (const KnownFolder& known : knownFolders()) {
    auto place = environment.get(std::string(known.variable));
    // An unset or empty variable leaves no entry, so a later lookup answers with the default
    // place.
    if (!place || place->empty()) continue;
    const std::string path = withoutTrailingSeparators(*place);
    // Only a folder below the profile moves with it; one elsewhere (a network
    // share, another drive) is the same place on the new machine or none.
    const std::string folded = foldCase(path);
    if (!folded.starts_with(below)) continue;
    if (folded != foldCase(joinBelow(record.Folder, known.defaultBelowProfile)))
      record.KnownFolders[std::string(known.name)] = path;
  }
  return record;
}

std::optional<std::string> knownFolderPath(const UserProfileRecord& profile, const KnownFolder& folder) {
  if (profile.Folder.empty()) return std::nullopt;
  if (auto it = profile.KnownFolders.find(std::string(folder.name)); it != profile.KnownFolders.end())
    return it->second;
  return joinBelow(profile.Folder, folder.defaultBelowProfile);
}

}  // namespace pvx
