/*
 * Indexes the registry's file types, COM classes, type libraries and App Paths entries once, with
 * the program, icon and server paths they name, and then picks out what belongs to one application
 * folder. The constructor fills the index; capture matches its texts against the folder and reads
 * the matching keys again to copy their values. The order within capture matters: extensions are
 * chosen by the file types found just before, and interfaces by the classes and type libraries. A
 * key added after construction is not matched on its own.
 */
#include "inventory/app_classes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "base/text.h"
#include "inventory/capture.h"
#include "inventory/item_names.h"
#include "inventory/user_folders.h"

namespace pvx {
namespace {

// The first three roots are the Classes trees; the 32-bit view of the
// machine's shares its file types with the 64-bit one and is read for COM only.
constexpr size_t kClassesRoots = 3;
// Both constants are positions in roots_, so they must change together with the list in the
// constructor.
constexpr size_t kComOnlyRoot = 1;

// Top-level Classes keys that are no file type of an application.
constexpr std::array<std::string_view, 9> kNoFileTypes = {
    "clsid", "typelib", "interface", "applications", "installer", "wow6432node", "appid", "mime", "*",
};

bool equalFolded(std::string_view a, std::string_view b) { return foldCase(a) == foldCase(b); }

bool containsFolded(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return equalFolded(s, name); });
}

// One name can turn up under several roots and in different case; the first spelling found is
// kept.
void addOnce(std::vector<std::string>& list, const std::string& name) {
  if (!containsFolded(list, name)) list.push_back(name);
}

// Reads the key itself when sub is empty. A missing key, an unreadable value and an empty text all
// come back as "", so callers need just one test.
std::string defaultText(RegistryKey& key, const std::string& sub) {
  if (sub.empty()) {
    auto text = readRegistryString(key, "");
    return text ? *text : "";
  }
  auto child = key.openSubKey(sub, kKeyRead);
  if (!child) return "";
  auto text = readRegistryString(**child, "");
  return text ? *text : "";
}

std::vector<std::string> subKeys(RegistryKey& key) { return key.subKeyNames().value_or(std::vector<std::string>{}); }

// The programs and icons a file type or an application entry names: the
// command of each verb and its icon.
std::vector<std::string> commandTexts(RegistryKey& key) {
  std::vector<std::string> texts;
  if (std::string icon = defaultText(key, "DefaultIcon"); !icon.empty()) texts.push_back(std::move(icon));
  auto shell = key.openSubKey("shell", kKeyRead);
  // A key without verbs can still count by its icon alone.
  if (!shell) return texts;
  for (const std::string& verb : subKeys(**shell))
    if (std::string command = defaultText(**shell, verb + "\\command"); !command.empty())
      texts.push_back(std::move(command));
  return texts;
}

// Whether a value key lies at or below a key named by its elements, or below
// an element named "shellex" anywhere: such keys name shell extension
// handlers, code the shell loads into every window.
bool belowShellExtensions(const std::string& valueKey) {
  // Only the part before "|" is the key, so a value name cannot match. The added separator lets a
  // key that ends in the element match too: "...\shellex|" becomes "...\shellex\".
  std::string folded = foldCase(valueKey.substr(0, valueKey.find('|')));
  folded += '\\';
  return folded.find("\\shellex\\") != std::string::npos;
}

}  // namespace

// Tries two readings: the program of a command line, then the whole text as one path without
// quotes and icon index. Arguments are not searched, so rundll32.exe started with a DLL from the
// folder does not count.
bool namesFileInFolder(std::string_view text, std::string_view folder) {
  if (folder.empty()) return false;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text.empty()) return false;
  if (folderLiesBelow(parseBinaryPath(text), folder)) return true;
  // An icon or a server path, unquoted, blanks inside: "C:\A B\x.dll,-101".
  std::string plain(text);
  plain.erase(std::remove(plain.begin(), plain.end(), '"'), plain.end());
  // Only digits after the last comma, with at most one minus sign, are an icon index:
  // "icons.dll,-101" becomes "icons.dll", while "x.dll,Run" stays whole.
  size_t comma = plain.rfind(',');
  if (comma != std::string::npos) {
    std::string_view index = std::string_view(plain).substr(comma + 1);
    if (!index.empty() && index.front() == '-') index.remove_prefix(1);
    // The emptiness test is needed because all_of is true for an empty range; without it a bare
    // trailing comma would pass as an index.
    if (!index.empty() && std::all_of(index.begin(), index.end(), [](unsigned char c) { return std::isdigit(c); }))
      plain.resize(comma);
  }
  while (!plain.empty() && plain.back() == ' ') plain.pop_back();
  return folderLiesBelow(plain, folder);
}

bool isClassesValueKey(std::string_view valueKey) {
  // The value name is cut off first, so "...\Software\Pvx|Classes\x" is no match. The added
  // separator makes the tree's own values count, as in "...\Classes|x".
  const std::string folded = foldCase(valueKey.substr(0, valueKey.find('|'))) + "\\";
  for (std::string_view root :
       {"hkey_local_machine\\software\\classes\\", "hkey_local_machine\\software\\wow6432node\\classes\\",
        "hkey_current_user\\software\\classes\\", "hkey_current_user\\software\\wow6432node\\classes\\"}) {
    // No root is a prefix of another, so the first match settles the answer.
    if (!folded.starts_with(root)) continue;
    return !std::string_view(folded).substr(root.size()).starts_with("installer\\");
  }
  return false;
}

ClassRegistrations::ClassRegistrations(Registry& registry) : registry_(registry) {
  // The order carries meaning: the Classes trees come first, with the 32-bit view at kComOnlyRoot,
  // then the App Paths keys. Index entries store a position in this list, so it must stay
  // unchanged after construction.
  roots_ = {
      {Hive::LocalMachine, "SOFTWARE\\Classes", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes"},
      {Hive::LocalMachine, "SOFTWARE\\Wow6432Node\\Classes", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Classes"},
      {Hive::CurrentUser, "Software\\Classes", "HKEY_CURRENT_USER\\Software\\Classes"},
      {Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths",
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths"},
      {Hive::LocalMachine, "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths",
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths"},
      {Hive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths",
       "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths"},
  };
  for (size_t r = 0; r < roots_.size(); ++r) {
    auto root = registry_.openKey(roots_[r].hive, roots_[r].path, kKeyRead);
    if (!root) continue;
    RegistryKey& top = **root;
    // The default value of an App Paths key is the program's path; an entry without one names no
    // file and is left out.
    if (r >= kClassesRoots) {
      for (const std::string& name : subKeys(top))
        if (std::string path = defaultText(top, name); !path.empty()) appPaths_.push_back({r, name, {path}});
      continue;
    }
    for (const std::string& name : subKeys(top)) {
      const std::string folded = foldCase(name);
      if (folded == "clsid") {
        auto clsid = top.openSubKey(name, kKeyRead);
        if (!clsid) continue;
        for (const std::string& guid : subKeys(**clsid)) {
          // Both kinds of server go into one entry, so a class belongs to the folder when either
          // lies there.
          Named entry{r, guid, {}};
          for (const char* server : {"\\LocalServer32", "\\InprocServer32"})
            if (std::string path = defaultText(**clsid, guid + server); !path.empty()) entry.texts.push_back(path);
          if (!entry.texts.empty()) clsids_.push_back(std::move(entry));
        }
        continue;
      }
      if (folded == "typelib") {
        auto libs = top.openSubKey(name, kKeyRead);
        if (!libs) continue;
        // Paths sit three levels below the library, as in "{...}\1.0\0\win64". They are gathered
        // into one entry, so a single matching version later takes the whole library key with its
        // other versions.
        for (const std::string& guid : subKeys(**libs)) {
          Named entry{r, guid, {}};
          auto lib = (*libs)->openSubKey(guid, kKeyRead);
          if (!lib) continue;
          for (const std::string& version : subKeys(**lib)) {
            auto ver = (*lib)->openSubKey(version, kKeyRead);
            if (!ver) continue;
            for (const std::string& locale : subKeys(**ver))
              for (const char* platform : {"\\win32", "\\win64"})
                if (std::string path = defaultText(**ver, locale + platform); !path.empty())
                  entry.texts.push_back(path);
          }
          if (!entry.texts.empty()) typeLibs_.push_back(std::move(entry));
        }
        continue;
      }
      // Must stay after the two COM branches and before the rest, or the 32-bit view would add
      // applications and file types a second time.
      if (r == kComOnlyRoot) continue;
      if (folded == "applications") {
        auto apps = top.openSubKey(name, kKeyRead);
        if (!apps) continue;
        for (const std::string& program : subKeys(**apps))
          if (auto key = (*apps)->openSubKey(program, kKeyRead))
            if (auto texts = commandTexts(**key); !texts.empty())
              applications_.push_back({r, program, std::move(texts)});
        continue;
      }
      if (std::find(kNoFileTypes.begin(), kNoFileTypes.end(), folded) != kNoFileTypes.end()) continue;
      auto key = top.openSubKey(name, kKeyRead);
      if (!key) continue;
      if (name.starts_with(".")) {
        // The offered file types are the value names of OpenWithProgids; the data of those values
        // is not used.
        Extension ext{r, name, defaultText(**key, ""), {}};
        if (auto offered = (*key)->openSubKey("OpenWithProgids", kKeyRead))
          ext.offered = (*offered)->valueNames().value_or(std::vector<std::string>{});
        // An empty name stands for the key's default value, which offers no file type.
        std::erase(ext.offered, std::string());
        if (!ext.handler.empty() || !ext.offered.empty()) extensions_.push_back(std::move(ext));
        continue;
      }
      // A key without command or icon is dropped, since nothing could tie it to a folder.
      if (auto texts = commandTexts(**key); !texts.empty()) progIds_.push_back({r, name, std::move(texts)});
    }
  }
}

// The name lists hold each name once, ignoring case, while values can hold keys of the same name
// from several roots.
AppClasses ClassRegistrations::capture(const std::string& folder) const {
  AppClasses found;
  if (folder.empty()) return found;
  // One text is enough: a file type whose icon lies in the folder is taken even if its command
  // runs a program elsewhere.
  auto inFolder = [&](const Named& n) {
    return std::any_of(n.texts.begin(), n.texts.end(),
                       [&](const std::string& t) { return namesFileInFolder(t, folder); });
  };
  // The whole key, shell extension handlers left out.
  auto take = [&](size_t root, const std::string& below) {
    // The subtree is read into a map of its own, so that handlers can be dropped before anything
    // reaches the result.
    ValueMap values;
    snapRegistryKeyRecursive(registry_, roots_[root].hive, roots_[root].path + "\\" + below,
                             roots_[root].fullName + "\\" + below, values);
    for (auto& [valueKey, entry] : values)
      if (!belowShellExtensions(valueKey)) found.values.insert_or_assign(valueKey, std::move(entry));
  };
  // Only the named values of one key.
  auto takeValues = [&](size_t root, const std::string& below, const std::vector<std::string>& names) {
    // Does not descend: subkeys of an extension, such as ShellNew, stay out.
    auto key = registry_.openKey(roots_[root].hive, roots_[root].path + "\\" + below, kKeyRead);
    if (!key) return;
    for (const std::string& name : names) {
      auto entry = getRawRegistryData(**key, name);
      if (!entry) continue;
      auto [valueKey, keyed] = keyedValue(roots_[root].fullName + "\\" + below, name, std::move(*entry));
      found.values.insert_or_assign(std::move(valueKey), std::move(keyed));
    }
  };

  for (const Named& progId : progIds_) {
    if (!inFolder(progId)) continue;
    take(progId.root, progId.name);
    addOnce(found.fileTypes, progId.name);
  }
  for (const Extension& ext : extensions_) {
    // Names of other programs' file types are dropped here, so a shared list is never copied
    // whole. Types are compared by name across roots: an extension in the user's tree may refer to
    // a type in the machine's.
    std::vector<std::string> offered;
    for (const std::string& name : ext.offered)
      if (containsFolded(found.fileTypes, name)) offered.push_back(name);
    const bool opened = containsFolded(found.fileTypes, ext.handler);
    if (!opened && offered.empty()) continue;
    // An extension opened with an own type gives all values of its key. One that merely offers
    // such a type gives only those names from OpenWithProgids, so its default handler, which
    // belongs to another program, is not taken.
    if (opened) {
      auto key = registry_.openKey(roots_[ext.root].hive, roots_[ext.root].path + "\\" + ext.name, kKeyRead);
      if (key) takeValues(ext.root, ext.name, (*key)->valueNames().value_or(std::vector<std::string>{}));
    }
    if (!offered.empty()) takeValues(ext.root, ext.name + "\\OpenWithProgids", offered);
    addOnce(found.extensions, ext.name);
  }
  // Application entries add values only; the result has no list of their names.
  for (const Named& app : applications_)
    if (inFolder(app)) take(app.root, "Applications\\" + app.name);
  // Kept local, as the libraries serve only to find their interfaces below.
  std::vector<std::string> libs;
  for (const Named& clsid : clsids_) {
    if (!inFolder(clsid)) continue;
    take(clsid.root, "CLSID\\" + clsid.name);
    addOnce(found.classes, clsid.name);
  }
  for (const Named& lib : typeLibs_) {
    if (!inFolder(lib)) continue;
    take(lib.root, "TypeLib\\" + lib.name);
    addOnce(libs, lib.name);
  }
  // The interfaces of its classes and type libraries; read only for an
  // application that has some, as a machine holds many thousands.
  if (!found.classes.empty() || !libs.empty()) {
    // An interface names no file itself; it is tied to the application by the class of its proxy
    // stub or by its type library. The 32-bit view is searched too.
    for (size_t r = 0; r < kClassesRoots; ++r) {
      auto interfaces = registry_.openKey(roots_[r].hive, roots_[r].path + "\\Interface", kKeyRead);
      if (!interfaces) continue;
      for (const std::string& iid : subKeys(**interfaces))
        if (containsFolded(found.classes, defaultText(**interfaces, iid + "\\ProxyStubClsid32")) ||
            containsFolded(libs, defaultText(**interfaces, iid + "\\TypeLib")))
          take(r, "Interface\\" + iid);
    }
  }
  // The default value decides, but the whole key is taken, so a "Path" value beside it comes
  // along.
  for (const Named& entry : appPaths_) {
    if (!inFolder(entry)) continue;
    take(entry.root, entry.name);
    addOnce(found.appPaths, entry.name);
  }
  return found;
}

}  // namespace pvx
