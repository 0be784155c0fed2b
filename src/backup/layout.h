#pragma once
// The fingerprint archive's layout: item folders, the manifest, generated entries.

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "zip/zip_writer.h"

namespace pvx {

struct BackupManifest {
  std::map<std::string, std::string> Apps;
  std::map<std::string, std::string> Services;
  std::map<std::string, std::string> Tasks;
  std::map<std::string, std::string> EnvVars;
  std::map<std::string, std::string> Files;
};

OrderedJson toJson(const BackupManifest& manifest);
// Members matched ignoring case; a member that is not an object of strings fails.
Status fromJson(const nlohmann::json& json, BackupManifest& out);

// Adds a generated entry (no time, no attributes) holding the bytes.
Status writeStringToZipFile(ZipWriter& zw, const std::string& name, std::string_view text);
Status writeBytesToZipFile(ZipWriter& zw, const std::string& name, std::string_view bytes);

// Replaces each of " * / : < > ? \ | by "_".
std::string sanitizeFileName(std::string_view name);

// Hands out item folders ("apps/Foo", "services/Foo_2"): one per archive, never
// the same folder twice.
class FolderNamer {
 public:
  std::string mkFolderName(std::string_view base, std::string_view category);

 private:
  std::map<std::string, int> usedFolders_;
  std::map<std::string, bool> handedOut_;
};

}  // namespace pvx
