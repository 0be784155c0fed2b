/*
 * Matches installed applications to folders below the data roots by the words of their names, and
 * adds up the bytes of such folders. findAppDataFolders first reduces each application to
 * publisher and product words, then collects candidates from every root, and only then filters
 * them. That order matters, because whether a candidate survives depends on candidates of other
 * applications, possibly found later. Measuring is separate and walks one folder recursively.
 */
#include "inventory/app_data.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "base/utf8_path.h"
#include "inventory/search.h"

namespace pvx {

namespace fs = std::filesystem;

namespace {

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

// The folders directly below a folder, links to folders left out; none when
// it cannot be listed.
std::vector<std::string> subFolders(FileSystem& files, const std::string& folder) {
  std::vector<std::string> names;
  auto entries = files.list(pathFromUtf8(folder));
  if (!entries) return names;
  for (const auto& entry : *entries)
    if (entry.kind == FileKind::Folder && !entry.isLink) names.push_back(entry.name);
  // Sorting keeps the order of the candidates, and so of each DataFolders list, independent of the
  // order the file system lists in.
  std::sort(names.begin(), names.end());
  return names;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  return utf8FromPath(pathFromUtf8(folder) / pathFromUtf8(name));
}

// Folders directly below a root that belong to Windows or the shell, whatever
// application's name they resemble.
bool isShellFolder(std::string_view root, const std::string& name) {
  const std::string lower = toLowerUnicode(name);
  if (lower == "packages" || lower == "temp" || lower == "tmp") return true;
  if (root == "Local AppData" && lower == "programs") return true;
  return isSystemKeyName(name);
}

// Whether `inner` is `outer` or lies below it; both comparable.
bool isWithin(const std::string& inner, const std::string& outer) {
  // The character after the shared prefix must be a separator: c:\a\widgetry starts with
  // c:\a\widget, but the next character is r, so it does not lie below it. Equal paths count as
  // within.
  return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == '\\');
}

// A path as compared with another: folded case, trailing separators removed
// and every separator written one way, since Windows takes both.
std::string comparable(const std::string& path) {
  std::string text = foldCase(withoutTrailingSeparators(path));
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

struct Candidate {
  std::string appKey;
  AppDataFolder folder;
  std::string folded;  // the path as compared (comparable)
};

}  // namespace

const std::vector<DataRoot>& dataRoots() {
  static const std::vector<DataRoot> roots = {
      {"AppData", "APPDATA"},
      {"Local AppData", "LOCALAPPDATA"},
      {"ProgramData", "ProgramData"},
  };
  return roots;
}

std::optional<std::string> dataRootFolder(Environment& environment, std::string_view rootName) {
  for (const DataRoot& root : dataRoots()) {
    if (root.name != rootName) continue;
    auto folder = environment.get(std::string(root.variable));
    if (!folder || folder->empty()) return std::nullopt;
    return withoutTrailingSeparators(*folder);
  }
  return std::nullopt;
}

bool isCacheFolderName(std::string_view name) {
  static const char* const kNames[] = {"cache",    "code cache",    "gpucache", "shadercache", "cachestorage",
                                       "crashpad", "crash reports", "logs",     "temp"};
  const std::string lower = toLowerUnicode(name);
  return std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames);
}

namespace {

// inCache is handed down and never reset: in Code Cache/js/a the name js matches nothing, yet the
// file counts as cache because of the folder above. A folder that cannot be listed adds nothing to
// either sum.
void measureInto(FileSystem& files, const fs::path& folder, bool inCache, DataFolderBytes& bytes) {
  auto entries = files.list(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const fs::path path = folder / pathFromUtf8(entry.name);
    if (entry.kind == FileKind::Folder) {
      if (!entry.isLink) measureInto(files, path, inCache || isCacheFolderName(entry.name), bytes);
      continue;
    }
    auto status = files.status(path);
    if (!status || status->kind != FileKind::File) continue;
    (inCache ? bytes.caches : bytes.kept) += status->size;
  }
}

}  // namespace

DataFolderBytes measureDataFolder(FileSystem& files, const fs::path& folder) {
  DataFolderBytes bytes;
  measureInto(files, folder, false, bytes);
  return bytes;
}

void findAppDataFolders(Machine& machine, std::map<std::string, InstalledApp>& apps) {
  // Returning here leaves DataFolders as they were, since they are cleared only near the end.
  if (!machine.files || !machine.environment) return;
  FileSystem& files = *machine.files;

  struct Words {
    std::vector<std::string> publisher, product;
  };
  std::map<std::string, Words> words;
  // Keyed by words, not by the publisher's text, so "Acme Inc." and "ACME, Inc" count as one
  // publisher with two applications.
  std::map<std::vector<std::string>, int> productsOfPublisher;
  for (const auto& [key, app] : apps) {
    Words& w = words[key];
    w.publisher = publisherWordsOf(app.Publisher);
    w.product = productWordsOf(app.DisplayName, w.publisher);
    if (!w.publisher.empty()) ++productsOfPublisher[w.publisher];
  }

  std::vector<Candidate> found;
  auto add = [&](const std::string& key, std::string_view root, const std::string& below, const std::string& path) {
    found.push_back({key, {std::string(root), below, path}, comparable(path)});
  };
  for (const DataRoot& root : dataRoots()) {
    auto rootFolder = dataRootFolder(*machine.environment, root.name);
    if (!rootFolder) continue;
    std::map<std::string, std::vector<std::string>> below;  // a top folder's sub-folders, listed once
    for (const std::string& top : subFolders(files, *rootFolder)) {
      if (isShellFolder(root.name, top)) continue;
      const bool microsoft = equalFold(top, "Microsoft");
      const std::vector<std::string> topPublisher = publisherWordsOf(top);
      const std::string topPath = joinPath(*rootFolder, top);
      for (const auto& [key, app] : apps) {
        const Words& w = words[key];
        if (w.product.empty()) continue;
        // The folder's words must open the product's: the folder Notepad fits "Notepad 8 x64". A
        // match takes the top folder whole, so its sub-folders are not searched for this
        // application.
        if (!microsoft && isLeadingRun(productWordsOf(top, w.publisher), w.product)) {
          add(key, root.name, top, topPath);
          continue;
        }
        if (w.publisher.empty() || !isLeadingRun(topPublisher, w.publisher)) continue;
        if (!microsoft && productsOfPublisher[w.publisher] == 1) {
          add(key, root.name, top, topPath);
          continue;
        }
        auto listed = below.find(top);
        // An empty listing is stored too, so a folder that cannot be listed is not tried again for
        // the next application.
        if (listed == below.end()) listed = below.emplace(top, subFolders(files, topPath)).first;
        for (const std::string& product : listed->second)
          if (!isSystemKeyName(product) && isLeadingRun(productWordsOf(product, w.publisher), w.product))
            add(key, root.name, top + "\\" + product, joinPath(topPath, product));
      }
    }
  }

  std::vector<std::string> installFolders;
  for (const auto& [key, app] : apps)
    if (!app.InstallLocation.empty()) installFolders.push_back(comparable(app.InstallLocation));
  // Compares with everything found, not just what was already accepted, so the outcome does not
  // depend on order: when two applications claim /u/Roaming/Viewer, each sees the other and both
  // lose it. When one application's folder holds another's, this loop drops only the outer one.
  auto kept = [&](const Candidate& c) {
    for (const Candidate& other : found) {
      if (&other == &c || other.appKey == c.appKey) continue;
      // Two applications in one folder, or another's folder inside this one.
      if (isWithin(other.folded, c.folded)) return false;
    }
    // The application's own install location counts as well: /u/Local/Tooly is dropped because
    // /u/Local/Tooly/bin lies in it.
    for (const std::string& install : installFolders)
      if (isWithin(install, c.folded) || isWithin(c.folded, install)) return false;
    return true;
  };
  for (auto& [key, app] : apps) app.DataFolders.clear();
  // Two roots may name the same folder; the application then gets it once, under the root that
  // dataRoots() lists first.
  std::set<std::string> taken;  // folded paths given to an application
  for (const Candidate& c : found) {
    if (!kept(c) || !taken.insert(c.appKey + "\n" + c.folded).second) continue;
    apps[c.appKey].DataFolders.push_back(c.folder);
  }
}

}  // namespace pvx
