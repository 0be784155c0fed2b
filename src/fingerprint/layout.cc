#include "fingerprint/layout.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8_path.h"

namespace pvx {
namespace {

struct ManifestField {
  const char* json;
  std::map<std::string, std::string> BackupManifest::*member;
  bool whenEmpty;  // written as {} when empty; else left out then
};

constexpr std::array<ManifestField, 6> kFields = {{
    {"apps", &BackupManifest::Apps, true},
    {"services", &BackupManifest::Services, true},
    {"tasks", &BackupManifest::Tasks, true},
    {"envVars", &BackupManifest::EnvVars, true},
    {"files", &BackupManifest::Files, true},
    {"userFolders", &BackupManifest::UserFolders, false},
}};

Status unmarshalError(const nlohmann::json& got, const std::string& where, const char* want) {
  return fail("the manifest's " + where + " should be " + want + ", not " + std::string(got.type_name()));
}

// The manifest's "userProfile" member; none, or null, leaves the record empty.
Status profileFromJson(const nlohmann::json& json, UserProfileRecord& out) {
  const nlohmann::json* profile = jsonMember(json, "userProfile");
  if (!profile || profile->is_null()) return ok();
  if (!profile->is_object()) return unmarshalError(*profile, "member userProfile", "an object");
  if (const nlohmann::json* folder = jsonMember(*profile, "folder"); folder && !folder->is_null()) {
    if (!folder->is_string()) return unmarshalError(*folder, "entry userProfile/folder", "a text");
    out.Folder = folder->get<std::string>();
  }
  const nlohmann::json* known = jsonMember(*profile, "knownFolders");
  if (!known || known->is_null()) return ok();
  if (!known->is_object()) return unmarshalError(*known, "entry userProfile/knownFolders", "an object of texts");
  for (auto it = known->begin(); it != known->end(); ++it) {
    if (!it->is_string()) return unmarshalError(*it, "entry userProfile/knownFolders/" + it.key(), "a text");
    out.KnownFolders[it.key()] = it->get<std::string>();
  }
  return ok();
}

}  // namespace

OrderedJson toJson(const BackupManifest& manifest) {
  OrderedJson out = OrderedJson::object();
  for (const auto& f : kFields) {
    if (!f.whenEmpty && (manifest.*f.member).empty()) continue;
    // An empty map must still appear, as {} rather than null.
    OrderedJson map = OrderedJson::object();
    for (const auto& [key, folder] : manifest.*f.member) map[key] = folder;
    out[f.json] = std::move(map);
  }
  if (!manifest.MachineName.empty()) out["machineName"] = manifest.MachineName;
  if (!manifest.Created.empty()) out["created"] = manifest.Created;
  if (!manifest.Profile.Folder.empty()) {
    OrderedJson known = OrderedJson::object();
    for (const auto& [name, folder] : manifest.Profile.KnownFolders) known[name] = folder;
    out["userProfile"] = {{"folder", manifest.Profile.Folder}, {"knownFolders", std::move(known)}};
  }
  return out;
}

Status fromJson(const nlohmann::json& json, BackupManifest& out) {
  if (json.is_null()) return ok();
  if (!json.is_object()) return unmarshalError(json, "text", "an object");
  for (const auto& f : kFields) {
    const nlohmann::json* member = jsonMember(json, f.json);
    if (!member || member->is_null()) continue;
    if (!member->is_object()) return unmarshalError(*member, std::string("member ") + f.json, "an object of texts");
    auto& map = out.*f.member;
    for (auto it = member->begin(); it != member->end(); ++it) {
      if (!it->is_string()) return unmarshalError(*it, std::string("entry ") + f.json + "/" + it.key(), "a text");
      map[it.key()] = it->get<std::string>();
    }
  }
  // Facts for the user, not needed to restore: a fingerprint without them still restores.
  if (const nlohmann::json* name = jsonMember(json, "machineName"); name && name->is_string())
    out.MachineName = name->get<std::string>();
  if (const nlohmann::json* created = jsonMember(json, "created"); created && created->is_string())
    out.Created = created->get<std::string>();
  return profileFromJson(json, out.Profile);
}

OrderedJson toJson(const UserFolderRecord& record) {
  OrderedJson out = OrderedJson::object();
  out["name"] = record.Name;
  out["path"] = record.Path;
  return out;
}

Status fromJson(const nlohmann::json& json, UserFolderRecord& out) {
  if (!json.is_object())
    return fail("a user folder's record should be an object, not " + std::string(json.type_name()));
  for (auto [member, field] :
       {std::pair{"name", &UserFolderRecord::Name}, std::pair{"path", &UserFolderRecord::Path}}) {
    const nlohmann::json* value = jsonMember(json, member);
    if (!value || value->is_null()) continue;
    if (!value->is_string())
      return fail(std::string("a user folder's ") + member + " should be a text, not " + value->type_name());
    out.*field = value->get<std::string>();
  }
  return ok();
}

namespace {

// Every item is shown on the restore page; a fingerprint from anywhere could
// otherwise list millions of tiny items and take gigabytes to show them, so a
// manifest holding more strings than this many items need is refused before
// it is decoded.
constexpr size_t kMaxManifestItems = 50000;

// The number of JSON strings in the text (keys and values), counted before
// the text is decoded, since decoding a large document is what costs memory.
size_t countStrings(std::string_view text) {
  size_t strings = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (inString && text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      if (!inString) ++strings;
      inString = !inString;
    }
  }
  return strings;
}

}  // namespace

Result<BackupManifest> parseManifest(std::string_view text) {
  // A key and a folder per item, and the five member names.
  if (countStrings(text) > 2 * kMaxManifestItems + 5)
    return fail("the manifest lists more than " + std::to_string(kMaxManifestItems) + " items");
  auto json = parseJsonPrefix(text);
  if (!json) return fail(json.error());
  BackupManifest manifest;
  if (auto s = fromJson(*json, manifest); !s) return fail(s.error());
  return manifest;
}

std::string sanitizeFileName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  // A name of dots and blanks alone would mean the folder itself or its parent
  // (Windows drops trailing dots and blanks), so it is replaced as a whole.
  if (!out.empty() && out.find_first_not_of(". ") == std::string::npos) out.assign(out.size(), '_');
  return out;
}

std::string FolderNamer::mkFolderName(std::string_view base, std::string_view category) {
  std::string name = sanitizeFileName(base);
  if (name.empty()) name = "unnamed";
  int seen = usedFolders_[name]++;
  std::string item = seen > 0 ? name + "_" + std::to_string(seen + 1) : name;
  // The counter alone can repeat a folder: an item really named "Foo_2" may
  // already hold the name the second "Foo" would get. Two items in one folder
  // would mix their files, so take the next suffix nobody holds.
  for (int n = seen + 2; handedOut_.contains(item); ++n) item = name + "_" + std::to_string(n);
  handedOut_.insert(item);
  return std::string(category) + "/" + item;
}

FileItemName fileItemName(const std::filesystem::path& selected) {
  std::filesystem::path p = selected;
  // "C:\data\docs\" names the folder docs, as "C:\data\docs" does.
  while (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  std::string last = utf8FromPath(p.filename());
  if (last.empty()) return {utf8FromPath(selected), ""};
  return {last, last};
}

std::string dataFolderEntry(std::string_view itemFolder, const AppDataFolder& folder) {
  std::string below = folder.Below;
  std::replace(below.begin(), below.end(), '\\', '/');
  return std::string(itemFolder) + "/data/" + folder.Root + "/" + below;
}

}  // namespace pvx
