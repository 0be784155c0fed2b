#pragma once
// The fingerprint archive's layout: item folders, the manifest, generated entries.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "inventory/records.h"

namespace pvx {

// The user the fingerprint was made for: the profile folder and the known
// folders below it that lie elsewhere than by default (by their names in the
// user's shell folders, "AppData", "Local AppData", ...). The restore moves
// paths below them to the new user's. Empty in fingerprints made before.
struct UserProfileRecord {
  std::string Folder;
  std::map<std::string, std::string> KnownFolders;
};

// The content of "manifest.json": item key to item folder, per kind.
struct BackupManifest {
  std::map<std::string, std::string> Apps;
  std::map<std::string, std::string> Services;
  std::map<std::string, std::string> Tasks;
  std::map<std::string, std::string> EnvVars;
  std::map<std::string, std::string> Files;
  // The user's own folders, by their names ("Documents"): each restored into
  // the folder of that name of the user it is restored for.
  std::map<std::string, std::string> UserFolders;
  // The computer the fingerprint was made on and when ("2026-12-15T19:30:26Z",
  // UTC); empty in fingerprints made before they were recorded.
  std::string MachineName;
  std::string Created;
  UserProfileRecord Profile;
};

// The JSON form: "apps", "services", "tasks", "envVars", "files", each an
// object (written {} when empty), "userFolders" when there are any, then "machineName" and "created" when they
// are known, and "userProfile" ({"folder": ..., "knownFolders": {...}}) when a
// profile folder is recorded. Write it with toJsonIndented.
OrderedJson toJson(const BackupManifest& manifest);
// Reads a decoded manifest. Members matched ignoring case (an exact match
// first), unknown members ignored, missing or null ones left empty, a null
// document gives an empty manifest. A member that is not an object of strings,
// a "userProfile" whose folder is no text or whose known folders are no object
// of texts, or a document that is not an object, fails with the decoder's text;
// "machineName" and "created" are read when they are texts and else ignored.
Status fromJson(const nlohmann::json& json, BackupManifest& out);
// Decodes the first JSON value of the text into a new manifest; fails as
// fromJson does, or with the parser's text for a syntax error.
Result<BackupManifest> parseManifest(std::string_view text);

// Replaces each of " * / : < > ? \ | by "_"; every other byte stays, except in
// a name made only of dots and blanks, which becomes as many "_".
std::string sanitizeFileName(std::string_view name);

// Hands out item folders ("apps/Foo", "services/Foo_2"), one namer per
// archive. The name is the cleaned naming text ("unnamed" when empty); its
// second use gets "_2", its third "_3", counted across all kinds. A folder
// name is never handed out twice: when the counted suffix gives a name already
// handed out (an item really named "Foo_2"), the next free suffix is taken.
class FolderNamer {
 public:
  std::string mkFolderName(std::string_view base, std::string_view category);

 private:
  std::map<std::string, int> usedFolders_;
  std::set<std::string> handedOut_;
};

// Where an application's data folder lies below its item folder: "data/", the
// root's name, "/" and the path below the root with "/" between elements
// ("apps/Widget/data/AppData/Acme/Widget").
std::string dataFolderEntry(std::string_view itemFolder, const AppDataFolder& folder);

// The record of a packed user folder, "metadata.json" in its item folder: its
// name and where it was on the machine the fingerprint was made on. Its files
// lie below "files/" in the item folder.
struct UserFolderRecord {
  std::string Name;
  std::string Path;
};
OrderedJson toJson(const UserFolderRecord& record);  // {"name": ..., "path": ...}
Status fromJson(const nlohmann::json& json, UserFolderRecord& out);

// How a selected file or folder is named in the archive.
struct FileItemName {
  std::string naming;  // the text mkFolderName makes the item folder of
  std::string top;     // the element below the item folder; empty for a root
};
// The naming text and top element are the path's last element, trailing
// separators ignored (C:\data\docs\ gives docs). A path without a last
// element of its own, such as a drive root (C:\ or /), is named by the whole
// path (cleaned by mkFolderName) and has no top element: its files lie
// directly below the item folder, so the restore puts them back at the root.
FileItemName fileItemName(const std::filesystem::path& selected);

}  // namespace pvx
