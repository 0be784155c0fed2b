/*
 * Asks the environment for the folder behind each name of one fixed list; the same list decides
 * which names count. Comparisons work on text alone, so two routes to one folder through a link
 * differ. Both sides are first brought to one case and one separator.
 */
#include "inventory/user_folders.h"

#include <algorithm>

#include "base/text.h"

namespace pvx {
namespace {

// Three characters are kept so that a drive root stays a root: "D:\" is left alone, "D:\Docs\"
// loses its end.
std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

// Folded case, one separator: Windows takes both.
std::string comparable(std::string_view path) {
  std::string text = foldCase(withoutTrailingSeparators(std::string(path)));
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

}  // namespace

const std::vector<std::string_view>& userFolderNames() {
  static const std::vector<std::string_view> names = {"Documents", "Desktop",   "Pictures", "Music",
                                                      "Videos",    "Downloads", "Favorites"};
  return names;
}

bool isUserFolderName(std::string_view name) {
  const auto& names = userFolderNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<UserFolder> findUserFolders(Environment& environment) {
  std::vector<UserFolder> folders;
  for (std::string_view name : userFolderNames()) {
    auto path = environment.knownFolder(name);
    if (!path || path->empty()) continue;
    folders.push_back({std::string(name), withoutTrailingSeparators(*path)});
  }
  return folders;
}

bool folderLiesBelow(std::string_view inner, std::string_view outer) {
  const std::string in = comparable(inner), out = comparable(outer);
  if (in.size() <= out.size() || !in.starts_with(out)) return false;
  // A shared beginning must end at a separator: "C:\Docs2" starts with "C:\Docs" but has "2" next.
  // A root such as "D:\" brings its own.
  return out.back() == '\\' || in[out.size()] == '\\';
}

bool sameFolder(std::string_view a, std::string_view b) { return comparable(a) == comparable(b); }

}  // namespace pvx
