#pragma once
// The user's own folders the shell knows (Documents, Desktop, ...): offered
// above the folder browser, packed by their names and restored into the new
// user's folders of the same names, wherever that user keeps them.

#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"

namespace pvx {

// "Documents", "Desktop", "Pictures", "Music", "Videos", "Downloads",
// "Favorites": the order the page lists them in.
const std::vector<std::string_view>& userFolderNames();
bool isUserFolderName(std::string_view name);

struct UserFolder {
  std::string Name;
  std::string Path;  // trailing separators removed
};

// The user's folders the environment names, in the order of userFolderNames.
std::vector<UserFolder> findUserFolders(Environment& environment);

// Whether the folder `inner` lies below `outer` (not the same folder),
// ignoring case and taking "\" and "/" alike.
bool folderLiesBelow(std::string_view inner, std::string_view outer);
// Whether the two name the same folder, compared the same way.
bool sameFolder(std::string_view a, std::string_view b);

}  // namespace pvx
