#include "restore/class_rules.h"

#include <algorithm>

#include "base/text.h"
#include "inventory/app_classes.h"

namespace pvx {
namespace {

constexpr char kNotOwn[] = "a file type or class key that names no file in the application's folder";

std::string joined(const std::vector<std::string>& elements, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < elements.size(); ++i) out += (i ? "\\" : "") + elements[i];
  return out;
}

bool anyInFolder(const std::vector<std::string>& texts, const std::string& folder) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return namesFileInFolder(t, folder); });
}

// The default value's text of a section, if it has one.
const std::string* defaultOf(const ClassesSection& section) {
  for (const auto& [name, text] : section.values)
    if (name.empty()) return &text;
  return nullptr;
}

bool isVerb(const std::vector<std::string>& b, size_t at) {
  return b.size() == at + 3 && b[at] == "shell" && b[at + 2] == "command";
}

class RegistryClassesHere : public ClassesHere {
 public:
  explicit RegistryClassesHere(Registry& registry) : registry_(registry) {}

  std::string extensionHandler(const std::string& extension) override {
    if (auto choice =
            text(Hive::CurrentUser,
                 "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\" + extension + "\\UserChoice",
                 "ProgId");
        !choice.empty())
      return choice;
    if (auto user = text(Hive::CurrentUser, "Software\\Classes\\" + extension, ""); !user.empty()) return user;
    return text(Hive::LocalMachine, "SOFTWARE\\Classes\\" + extension, "");
  }

  std::vector<std::string> fileTypeTexts(const std::string& progId) override {
    std::vector<std::string> texts;
    for (auto [hive, path] : {std::pair{Hive::CurrentUser, std::string("Software\\Classes\\")},
                              std::pair{Hive::LocalMachine, std::string("SOFTWARE\\Classes\\")}}) {
      auto key = registry_.openKey(hive, path + progId, kKeyRead);
      if (!key) continue;
      if (auto icon = text(hive, path + progId + "\\DefaultIcon", ""); !icon.empty()) texts.push_back(icon);
      auto shell = (*key)->openSubKey("shell", kKeyRead);
      if (!shell) continue;
      for (const std::string& verb : (*shell)->subKeyNames().value_or(std::vector<std::string>{}))
        if (auto command = text(hive, path + progId + "\\shell\\" + verb + "\\command", ""); !command.empty())
          texts.push_back(command);
    }
    return texts;
  }

  std::vector<std::string> classServers(const std::string& clsid) override {
    std::vector<std::string> servers;
    for (auto [hive, path] : {std::pair{Hive::CurrentUser, std::string("Software\\Classes\\CLSID\\")},
                              std::pair{Hive::LocalMachine, std::string("SOFTWARE\\Classes\\CLSID\\")},
                              std::pair{Hive::LocalMachine, std::string("SOFTWARE\\Wow6432Node\\Classes\\CLSID\\")}})
      for (const char* server : {"\\LocalServer32", "\\InprocServer32"})
        if (auto found = text(hive, path + clsid + server, ""); !found.empty()) servers.push_back(found);
    return servers;
  }

 private:
  std::string text(Hive hive, const std::string& path, const std::string& name) {
    auto key = registry_.openKey(hive, path, kKeyRead);
    if (!key) return "";
    auto value = readRegistryString(**key, name);
    return value ? *value : "";
  }

  Registry& registry_;
};

}  // namespace

std::unique_ptr<ClassesHere> classesHereIn(Registry& registry) {
  return std::make_unique<RegistryClassesHere>(registry);
}

std::optional<std::vector<std::string>> classesElements(const std::vector<std::string>& e) {
  if (e.size() < 3 || e[1] != "software") return std::nullopt;
  size_t at = e[2] == "wow6432node" ? 3 : 2;
  if (e.size() <= at || e[at] != "classes") return std::nullopt;
  ++at;
  if (at < e.size() && e[at] == "wow6432node") ++at;
  return std::vector<std::string>(e.begin() + static_cast<std::ptrdiff_t>(at), e.end());
}

ClassesVerdicts::ClassesVerdicts(const std::vector<ClassesSection>& sections, const ClassesCheck* check) {
  if (!check || check->folder.empty()) return;
  const std::string& folder = check->folder;
  auto names = [&](const ClassesSection& s) {
    const std::string* text = defaultOf(s);
    return text && namesFileInFolder(*text, folder);
  };
  // What names the folder, then what names those.
  for (const ClassesSection& s : sections) {
    const auto& b = s.below;
    if (b.empty() || !names(s)) continue;
    if (b[0] == "applications") {
      if (b.size() >= 3 && (b.size() == 3 ? b[2] == "defaulticon" : isVerb(b, 2))) apps_.insert(b[1]);
    } else if (b[0] == "clsid") {
      if (b.size() == 3 && (b[2] == "localserver32" || b[2] == "inprocserver32")) clsids_.insert(b[1]);
    } else if (b[0] == "typelib") {
      if (b.size() == 5 && (b[4] == "win32" || b[4] == "win64")) typeLibs_.insert(b[1]);
    } else if (!b[0].starts_with(".") && b[0] != "interface" && b[0] != "installer") {
      if ((b.size() == 2 && b[1] == "defaulticon") || isVerb(b, 1)) progIds_.insert(b[0]);
    }
  }
  for (const ClassesSection& s : sections) {
    const auto& b = s.below;
    if (b.size() == 3 && b[0] == "interface" && (b[2] == "typelib" || b[2] == "proxystubclsid32")) {
      const std::string* text = defaultOf(s);
      if (text && (b[2] == "typelib" ? typeLibs_ : clsids_).count(foldCase(*text))) interfaces_.insert(b[1]);
    } else if (b.size() == 1 && b[0].starts_with(".")) {
      const std::string* text = defaultOf(s);
      if (text && progIds_.count(foldCase(*text))) extensions_.insert(b[0]);
    } else if (b.size() == 2 && b[0].starts_with(".") && b[1] == "openwithprogids" && !s.values.empty() &&
               std::all_of(s.values.begin(), s.values.end(),
                           [&](const auto& value) { return progIds_.count(foldCase(value.first)) > 0; })) {
      offered_.insert(b[0]);
    }
  }
  if (!check->here) return;
  // What this machine uses for another program stays.
  for (const ClassesSection& s : sections) {
    const auto& b = s.below;
    if (b.size() == 1 && extensions_.count(b[0])) {
      const std::string handler = check->here->extensionHandler(b[0]);
      if (!handler.empty() && foldCase(handler) != foldCase(*defaultOf(s)))
        kept_[b[0]] = "kept this machine's handler for " + b[0];
    }
  }
  for (const std::string& progId : progIds_) {
    auto texts = check->here->fileTypeTexts(progId);
    if (!texts.empty() && !anyInFolder(texts, folder))
      kept_[progId] = "kept this machine's file type " + progId + ", which opens with another program";
  }
  for (const std::string& clsid : clsids_) {
    auto servers = check->here->classServers(clsid);
    if (!servers.empty() && !anyInFolder(servers, folder))
      kept_["clsid\\" + clsid] = "kept this machine's COM class " + clsid + ", registered for another program";
  }
}

std::optional<std::string> ClassesVerdicts::refusal(const std::vector<std::string>& b) const {
  if (b.empty()) return std::string("the Classes key itself");
  const std::string& top = b[0];
  if (top == "installer") {
    // Windows Installer's registration of a product, captured with it.
    if (b.size() >= 2 && (b[1] == "products" || b[1] == "features" || b[1] == "upgradecodes")) return std::nullopt;
    return std::string(kNotOwn);
  }
  bool own = false;
  if (top.starts_with("."))
    own = b.size() == 1 ? extensions_.count(top) > 0
                        : (b.size() == 2 && b[1] == "openwithprogids" && offered_.count(top));
  else if (top == "clsid")
    own = b.size() >= 2 && clsids_.count(b[1]);
  else if (top == "typelib")
    own = b.size() >= 2 && typeLibs_.count(b[1]);
  else if (top == "interface")
    own = b.size() >= 2 && interfaces_.count(b[1]);
  else if (top == "applications")
    own = b.size() >= 2 && apps_.count(b[1]);
  else
    own = progIds_.count(top) > 0;
  if (own) return std::nullopt;
  return std::string(kNotOwn);
}

std::optional<std::string> ClassesVerdicts::kept(const std::vector<std::string>& b) const {
  if (b.empty()) return std::nullopt;
  // An extension's OpenWithProgids only offers the file type beside the handler.
  if (b[0].starts_with(".") && b.size() > 1) return std::nullopt;
  for (size_t count : {size_t{2}, size_t{1}})
    if (auto it = kept_.find(joined(b, count)); b.size() >= count && it != kept_.end()) return it->second;
  return std::nullopt;
}

}  // namespace pvx
