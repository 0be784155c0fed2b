/*
 * Describes what restoring each item of a backup would write on this machine and what it would
 * meet there. describeItems goes through the manifest kind by kind and hands each item to the
 * function for its kind, which reads the item's part of the zip, looks at the machine and fills
 * Writes and Warnings. The places, registry filter and list merge come from the restore's own
 * helpers, so a change in those changes this text too. Items that cannot be placed still get an
 * entry, with the reason as a warning.
 */
#include "restore/listing_facts.h"

#include <filesystem>
#include <memory>

#include "base/text.h"
#include "base/utf8_path.h"
#include "inventory/item_names.h"
#include "inventory/records.h"
#include "platform/service_manager.h"
#include "restore/app_restore.h"
#include "restore/class_rules.h"
#include "restore/env_var_restore.h"
#include "restore/extraction.h"
#include "restore/list_value.h"
#include "restore/reg_filter.h"
#include "restore/target_rules.h"
#include "restore/user_folder_restore.h"

namespace pvx {
namespace fs = std::filesystem;

namespace {

// A listing names a few keys; the rest are counted.
constexpr size_t kKeysShown = 6;

std::string itemPrefix(const std::string& subFolder, std::string_view below) { return joinZipName(subFolder, below); }

// The files below prefix (only those whose rest begins with top, when given)
// as they would land in destDir: how many there are, their size, and how many
// exist here already.
struct FileCount {
  size_t files = 0;
  uint64_t bytes = 0;
  // Never more than files: an entry for which entryTarget gives no place is counted in files and
  // bytes but not here.
  size_t existing = 0;
};

FileCount countFiles(FileSystem& files, const ZipReader& zip, const std::string& prefix, const fs::path& destDir,
                     std::string_view top = {}) {
  FileCount count;
  for (const auto& entry : zip.entries()) {
    // An entry named exactly like the prefix has no rest to place, so it is skipped along with the
    // directories.
    if (entry.isDirectory || entry.name.size() <= prefix.size() || !entry.name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(entry.name).substr(prefix.size());
    // top has to match a whole path component: "conf" takes "conf" and "conf/a.ini" but not
    // "config.ini".
    if (!top.empty() && !(rest.starts_with(top) && (rest.size() == top.size() || rest[top.size()] == '/'))) continue;
    ++count.files;
    count.bytes += entry.uncompressedSize;
    if (auto target = entryTarget(destDir, rest); target && files.status(*target)) ++count.existing;
  }
  return count;
}

std::string filesText(size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

// Adds at most one warning. One existing file of one gives "This file exists here already", one of
// three "1 file of 3 exists here already", two of three "2 files of 3 exist here already".
void warnExisting(ItemFacts& facts, const FileCount& count) {
  if (count.existing == 0) return;
  facts.Warnings.push_back(count.existing == count.files && count.files == 1
                               ? "This file exists here already"
                               : filesText(count.existing) + " of " + std::to_string(count.files) +
                                     (count.existing == 1 ? " exists" : " exist") + " here already");
}

// The keys a registry export will set, after the filter that the restore applies.
void addRegistryKeys(ItemFacts& facts, const ZipReader& zip, const std::string& entryName, const RegScope& scope,
                     const PathRewrite* paths = nullptr) {
  // An export that is absent or cannot be read adds nothing, so a caller may ask for an entry
  // without checking that the zip has it.
  auto text = readZipFileText(zip, entryName);
  if (!text) return;
  auto filtered = filterRegFile(*text, scope, "", paths);
  if (!filtered) return;
  size_t keys = 0;
  for (size_t start = 0; start < filtered->text.size();) {
    size_t end = filtered->text.find('\n', start);
    if (end == std::string::npos) end = filtered->text.size();
    std::string_view line = std::string_view(filtered->text).substr(start, end - start);
    // The "]" must be the last character before the line feed, so this relies on the filter ending
    // its lines without a carriage return.
    if (line.starts_with("[") && line.ends_with("]")) {
      if (keys < kKeysShown)
        facts.Writes.push_back(std::string("Registry key ") + std::string(line.substr(1, line.size() - 2)));
      // Counted past the limit as well, for the closing line: nine keys give six lines and "and 3
      // more registry keys".
      ++keys;
    }
    start = end + 1;
  }
  if (keys > kKeysShown)
    facts.Writes.push_back(std::string("and ") + std::to_string(keys - kKeysShown) + " more registry keys");
  if (!filtered->refused.empty())
    facts.Warnings.push_back(std::to_string(filtered->refused.size()) +
                             " registry lines of it will be refused: they reach beyond what it may change");
  for (const std::string& kept : filtered->kept) facts.Warnings.push_back(kept);
}

ItemFacts appFacts(Machine& machine, const ZipReader& zip, const std::string& name, const std::string& subFolder,
                   const PathRewrite& profile) {
  FileSystem& files = *machine.files;
  ItemFacts facts;
  // The result of reading the metadata is dropped. When it fails, the listing goes on with what
  // app holds, and an unknown folder then shows up as a warning below.
  InstalledApp app;
  (void)readJsonFromZip(zip, joinZipName(subFolder, "metadata.json"), app);
  const auto folder = installationFolder(app, profile);
  if (folder) {
    FileCount count = countFiles(files, zip, itemPrefix(subFolder, "files/"), *folder);
    facts.Writes.push_back(std::string("Folder ") + utf8FromPath(*folder) + " (" + filesText(count.files) + ", " +
                           formatSize(count.bytes) + ")");
    warnExisting(facts, count);
  } else {
    facts.Warnings.push_back("No installation folder is known for it: its files will not be restored");
  }
  for (const AppDataFolder& data : app.DataFolders) {
    // Without an environment no data folder can be placed, so they are all passed over without a
    // warning.
    if (!machine.environment) break;
    auto place = dataFolderPlace(*machine.environment, data);
    if (!place) {
      facts.Warnings.push_back("Its settings and data will not be restored: " + place.error().message);
      // One folder without a place does not stop the others from being listed.
      continue;
    }
    FileCount count = countFiles(files, zip, joinZipName(dataFolderEntry(subFolder, data), ""), *place);
    facts.Writes.push_back("Settings and data " + utf8FromPath(*place) + " (" + filesText(count.files) + ", " +
                           formatSize(count.bytes) + ")");
    warnExisting(facts, count);
  }
  // classes keeps a plain pointer to what this owns, and scope a pointer to classes, so all three
  // must live until both exports have been filtered.
  const std::unique_ptr<ClassesHere> here = classesHereIn(*machine.registry);
  const ClassesCheck classes{folder ? utf8FromPath(*folder) : std::string(), here.get()};
  const RegScope scope{RegScope::Kind::Application, name, &classes};
  // Each export is counted by itself, so an item with both can list up to twice kKeysShown keys.
  addRegistryKeys(facts, zip, joinZipName(subFolder, "app_x86.reg"), scope, &profile);
  addRegistryKeys(facts, zip, joinZipName(subFolder, "app_x64.reg"), scope, &profile);
  return facts;
}

ItemFacts serviceFacts(Machine& machine, const ZipReader& zip, const std::string& name, const std::string& subFolder) {
  ItemFacts facts;
  ServiceInfo info;
  (void)readJsonFromZip(zip, joinZipName(subFolder, "metadata.json"), info);
  facts.Writes.push_back("Service " + name + (info.DisplayName.empty() ? "" : " (" + info.DisplayName + ")"));
  if (!info.BinaryPath.empty()) facts.Writes.push_back("Program " + info.BinaryPath);
  // What is stored under "files/" is matched against the folder the program lies in. When the
  // binary path yields no place, nothing is counted and no warning is given.
  if (auto program = recordedPlace(parseBinaryPath(info.BinaryPath)))
    warnExisting(facts, countFiles(*machine.files, zip, itemPrefix(subFolder, "files/"), program->parent_path()));
  // The service is opened only to learn whether it is there, with no more than the right to query
  // its configuration. If the connection or the opening fails, the warning is left out.
  if (auto connection = machine.services->connect(kScManagerConnect))
    if ((*connection)->openService(name, kServiceQueryConfig))
      facts.Warnings.push_back("A service named " + name +
                               " exists here: its program, start type and display name will be replaced");
  return facts;
}

ItemFacts taskFacts(const ZipReader& zip, const std::string& name, const std::string& subFolder) {
  ItemFacts facts;
  ScheduledTaskInfo info;
  (void)readJsonFromZip(zip, joinZipName(subFolder, "metadata.json"), info);
  facts.Writes.push_back(std::string("Task ") + fullTaskName(name));
  // A task without a recorded path, or whose metadata could not be read, gets only the line with
  // its name.
  if (!info.Path.empty()) facts.Writes.push_back("Runs " + info.Path);
  return facts;
}

ItemFacts envFacts(Machine& machine, const ZipReader& zip, const std::string& key, const std::string& subFolder) {
  ItemFacts facts;
  const bool user = key.starts_with("HKCU:");
  // Only the displayed text uses the bare name. The filter, currentVariable and isListVariable are
  // given the whole key, whose "HKCU:" tells a user variable from a machine one.
  const std::string name = user ? key.substr(5) : key;
  std::optional<RegStringValue> incoming;
  if (auto text = readZipFileText(zip, joinZipName(subFolder, "envvar.reg")))
    if (auto filtered = filterRegFile(*text, {RegScope::Kind::EnvironmentVariable, key}, ""))
      incoming = firstStringValue(filtered->text);
  facts.Writes.push_back((user ? "User variable " : "Machine variable ") + name +
                         (incoming ? " = " + incoming->text : ""));
  auto current = currentVariable(machine, key);
  // A warning needs both values and a difference in their text; a variable that is new here or
  // already the same gets none.
  if (!incoming || !current || current->text == incoming->text) return facts;
  // For a list the warning shows the merged result: "C:\A;C:\B" here and "c:\a\;D:\bin" in the
  // backup give "C:\A;C:\B;D:\bin".
  if (isListVariable(key, current->text, incoming->text))
    facts.Warnings.push_back(
        "This machine has its own value (" + current->text +
        "): it is kept and the entries it lacks are added: " + mergeListValue(current->text, incoming->text));
  else
    facts.Warnings.push_back("This machine has another value (" + current->text + "): it will be replaced");
  return facts;
}

ItemFacts fileFacts(FileSystem& files, const ZipReader& zip, const std::string& path, const std::string& subFolder) {
  ItemFacts facts;
  auto place = fileItemPlace(path);
  if (!place) {
    facts.Warnings.push_back("It will not be restored: " + place.error().message);
    return facts;
  }
  std::string prefix = joinZipName(subFolder, "");
  // The slash keeps a folder such as "x/1" from also taking the entries of "x/10". An empty prefix
  // stays empty, since a lone "/" would match no relative name.
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  // The stored names begin with the item's own last component, so they are placed below its parent
  // and narrowed to top.
  FileCount count = countFiles(files, zip, prefix, place->parent, place->top);
  facts.Writes.push_back("Writes to " + path + " (" + filesText(count.files) + ", " + formatSize(count.bytes) + ")");
  warnExisting(facts, count);
  return facts;
}

ItemFacts userFolderFacts(Machine& machine, const ZipReader& zip, const std::string& name,
                          const std::string& subFolder) {
  ItemFacts facts;
  // A missing environment is turned into a failed Result, so both cases end in the one warning
  // below.
  auto place = machine.environment ? userFolderPlace(*machine.environment, name)
                                   : Result<fs::path>(fail("this machine's user folders are unknown"));
  if (!place) {
    facts.Warnings.push_back("It will not be restored: " + place.error().message);
    return facts;
  }
  FileCount count = countFiles(*machine.files, zip, itemPrefix(subFolder, "files") + "/", *place);
  facts.Writes.push_back("Writes to this user's " + name + " folder, " + utf8FromPath(*place) + " (" +
                         filesText(count.files) + ", " + formatSize(count.bytes) + ")");
  warnExisting(facts, count);
  return facts;
}

}  // namespace

// The key pairs the kind with the name because an app and a service may share a name.
// machine.environment may be null, but files, registry and services are dereferenced unchecked for
// the kinds that need them.
std::map<std::pair<std::string, std::string>, ItemFacts> describeItems(Machine& machine, const BackupManifest& manifest,
                                                                       const ZipReader& zip) {
  std::map<std::pair<std::string, std::string>, ItemFacts> facts;
  // Worked out once for all apps; without an environment it is a default PathRewrite.
  const PathRewrite profile =
      machine.environment ? profileRewrite(manifest.Profile, *machine.environment) : PathRewrite();
  for (const auto& [name, folder] : manifest.Apps) facts[{"app", name}] = appFacts(machine, zip, name, folder, profile);
  for (const auto& [name, folder] : manifest.Services) facts[{"svc", name}] = serviceFacts(machine, zip, name, folder);
  for (const auto& [name, folder] : manifest.Tasks) facts[{"task", name}] = taskFacts(zip, name, folder);
  for (const auto& [name, folder] : manifest.EnvVars) facts[{"env", name}] = envFacts(machine, zip, name, folder);
  for (const auto& [name, folder] : manifest.Files)
    facts[{"file", name}] = fileFacts(*machine.files, zip, name, folder);
  for (const auto& [name, folder] : manifest.UserFolders)
    facts[{"known", name}] = userFolderFacts(machine, zip, name, folder);
  return facts;
}

// Only the length, the "T" and the "Z" are checked, and text of another shape comes back
// unchanged. "2026-12-15T19:30:26Z" becomes "2026-12-15 19:30:26 UTC".
std::string createdText(const std::string& created) {
  // 2026-12-15T19:30:26Z
  if (created.size() != 20 || created[10] != 'T' || created[19] != 'Z') return created;
  return created.substr(0, 10) + " " + created.substr(11, 8) + " UTC";
}

}  // namespace pvx
