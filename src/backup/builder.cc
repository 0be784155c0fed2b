#include "backup/builder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "analysis/inventories.h"
#include "backup/backup_report.h"
#include "backup/file_capture.h"
#include "backup/installer_registration.h"
#include "backup/pack_rules.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "fingerprint/layout.h"
#include "fingerprint/regfile.h"
#include "fingerprint/user_profile.h"
#include "inventory/app_classes.h"
#include "inventory/app_data.h"
#include "inventory/item_names.h"
#include "inventory/multi_search.h"
#include "inventory/search.h"
#include "inventory/user_folders.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "zip/parallel_zip_writer.h"

namespace pvx {

namespace fs = std::filesystem;

namespace {

constexpr char kMachineEnvironmentKey[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr char kUserEnvironmentKey[] = "HKEY_CURRENT_USER\\Environment";

// Packs one request's selection, item after item, into the archive.
class Builder {
 public:
  Builder(Machine& machine, const FolderTokens& folders, ParallelZipWriter& zw, BackupJob* job)
      : machine_(machine), folders_(folders), zw_(zw), job_(job), rules_(machine, folders) {
    menus_ = startMenuFolders(*machine.environment);
    // The restore moves paths below this user's profile to its own user's.
    manifest_.Profile = currentUserProfile(*machine.environment);
  }

  bool stopped() const { return zw_.error().has_value(); }

  // An application packed up to its extra registry values: its files are
  // packed, except the ones that wait for those values (packAppRegistry).
  struct PendingApp {
    std::string folder;
    InstalledApp app;  // the published record is shared with every other request: this is a private copy
    std::vector<HeldFile> heldFiles;
  };

  // The first part of an application: the files its own keys name, its
  // program folder and its shortcuts. The files directly in its program folder
  // are held back: a file its extra registry values name takes the same entry
  // name and is packed before them, as the first file of a name stays.
  PendingApp packAppFiles(const std::string& key, const InstalledApp& published) {
    note(published.DisplayName);
    PendingApp pending{namer_.mkFolderName(published.DisplayName, "apps"), published, {}};
    InstalledApp& app = pending.app;
    manifest_.Apps[key] = pending.folder;
    const std::string files = pending.folder + "/files";

    for (const auto& location : app.RegistryLocations)
      copyRegReferencedFiles(*machine_.files, zw_, files, location.SubKeyValues, folders_);

    std::vector<std::string> tooBroad;
    const auto programFolder = rules_.appFolderToCopy(app, true, &tooBroad);
    if (const auto& found = programFolder) {
      logLine("Files of " + quote(app.DisplayName) + " from " + found->folder + " (" + found->rule + ")");
      noteProblems(copyFolderRecursive(*machine_.files, zw_, pathFromUtf8(found->folder), files, &pending.heldFiles));
      // The restore puts them back there, wherever the rule found them.
      app.FilesFolder = found->folder;
    } else if (!tooBroad.empty()) {
      std::string folders;
      for (const std::string& folder : tooBroad) folders += (folders.empty() ? "" : ", ") + folder;
      outcome_.Reason = "moved without its program folder: " + folders + (tooBroad.size() == 1 ? " holds" : " hold") +
                        " more than this application, so it was not packed";
    } else {
      outcome_.Reason = "moved without a program folder: none of its own was found";
    }

    app.DataFolders = rules_.dataFoldersToCopy(app, programFolder);
    packDataFolders(app, pending.folder);

    backupAppShortcuts(*machine_.files, zw_, menus_, app.DisplayName, pending.folder);
    return pending;
  }

  // The rest of an application once its extra registry values are known
  // (found): the files they name, the files held back, its registry exports
  // and its metadata.
  void packAppRegistry(PendingApp& pending, ValueMap found) {
    InstalledApp& app = pending.app;
    note(app.DisplayName);
    const std::string& folder = pending.folder;
    const std::string files = folder + "/files";
    if (!found.empty()) {
      ValueMap merged = app.ExtraRegistry.value_or(ValueMap{});
      for (auto& [valueKey, entry] : found) merged.insert_or_assign(valueKey, std::move(entry));
      app.ExtraRegistry = std::move(merged);
    }
    // The search by name finds file types and classes by their names alone;
    // they are taken only as classesOf finds them.
    if (app.ExtraRegistry)
      std::erase_if(*app.ExtraRegistry, [](const auto& value) { return isClassesValueKey(value.first); });
    if (app.ExtraRegistry && !app.ExtraRegistry->empty())
      copyRegReferencedFiles(*machine_.files, zw_, files, *app.ExtraRegistry, folders_);
    noteProblems(packHeldFiles(*machine_.files, zw_, pending.heldFiles));

    ValueMap x86, x64;
    auto isX86 = [](const std::string& text) { return toLowerAscii(text).find("wow6432node") != std::string::npos; };
    for (const auto& location : app.RegistryLocations)
      for (const auto& [valueKey, entry] : location.SubKeyValues)
        (isX86(location.FullKeyPath) ? x86 : x64).insert_or_assign(valueKey, entry);
    if (app.ExtraRegistry)
      for (const auto& [valueKey, entry] : *app.ExtraRegistry)
        (isX86(valueKey) ? x86 : x64).insert_or_assign(valueKey, entry);
    for (auto& [valueKey, entry] : classesOf(app).values)
      (isX86(valueKey) ? x86 : x64).insert_or_assign(valueKey, entry);
    packInstallerRegistration(app, folder, x64);
    if (!x86.empty()) addRegFile(folder + "/app_x86.reg", x86);
    if (!x64.empty()) addRegFile(folder + "/app_x64.reg", x64);

    addGenerated(folder + "/metadata.json", toJsonIndented(toJson(app)));
  }

  void packService(const std::string& key, const ServiceInfo& service) {
    note(service.DisplayName.empty() ? key : service.DisplayName);
    const std::string folder = namer_.mkFolderName(key, "services");
    manifest_.Services[key] = folder;
    const std::string files = folder + "/files";

    copyRegReferencedFiles(*machine_.files, zw_, files, service.SubKeyValues, folders_);
    if (service.ExtraRegistry) copyRegReferencedFiles(*machine_.files, zw_, files, *service.ExtraRegistry, folders_);

    const std::string bin = parseBinaryPath(service.BinaryPath);
    if (!bin.empty()) {
      noteProblems(copyOneFileToZip(*machine_.files, zw_, pathFromUtf8(bin), files));
      if (auto binDir = rules_.serviceFolderToCopy(service))
        noteProblems(copyFolderRecursive(*machine_.files, zw_, *binDir, files));
    }

    ValueMap values = service.SubKeyValues;
    if (service.ExtraRegistry)
      for (const auto& [valueKey, entry] : *service.ExtraRegistry) values.insert_or_assign(valueKey, entry);
    addRegFile(folder + "/service.reg", values);

    addGenerated(folder + "/metadata.json", toJsonIndented(toJson(service)));
  }

  void packTask(const std::string& key, const ScheduledTaskInfo& task) {
    note(key);
    const std::string folder = namer_.mkFolderName(key, "tasks");
    manifest_.Tasks[key] = folder;
    const std::string files = folder + "/files";

    copyRegReferencedFiles(*machine_.files, zw_, files, task.SubKeyValues, folders_);
    if (task.ExtraRegistry) copyRegReferencedFiles(*machine_.files, zw_, files, *task.ExtraRegistry, folders_);

    if (auto xml = exportTask(fullTaskName(key))) {
      addGenerated(folder + "/task.xml", *xml);
    } else {
      logLine("Failed to export XML for task " + key + ": " + xml.error().message);
      outcome_.Reason = "moved without its exported definition: " + xml.error().message;
    }

    copyOneFileToZip(*machine_.files, zw_, pathFromUtf8(task.Path), files);

    addGenerated(folder + "/metadata.json", toJsonIndented(toJson(task)));
  }

  void packEnvVar(const std::string& key, const std::string& value, const RegistryValueEntry* stored) {
    note(key);
    const std::string folder = namer_.mkFolderName(key, "envvars");
    manifest_.EnvVars[key] = folder;

    // The copy takes the path as the check saw it, folder token expanded.
    if (looksLikeFilePath(*machine_.files, value, folders_))
      copyOneFileToZip(*machine_.files, zw_, pathFromUtf8(*parsePotentialPath(value, folders_)), folder + "/files");

    constexpr std::string_view kUserPrefix = "HKCU:";
    const bool user = key.starts_with(kUserPrefix);
    // The value as the registry held it, so an expandable or multi-string
    // variable comes back with its own type.
    ValueMap values;
    values.insert(keyedValue(user ? kUserEnvironmentKey : kMachineEnvironmentKey,
                             user ? key.substr(kUserPrefix.size()) : key,
                             stored ? *stored : RegistryValueEntry{1, stringToUTF16Hex(value)}));
    addRegFile(folder + "/envvar.reg", values);

    OrderedJson metadata;
    metadata["envVarName"] = key;
    metadata["value"] = value;
    addGenerated(folder + "/metadata.json", toJsonIndented(metadata));
  }

  void packPath(const std::string& selected) {
    note(selected);
    const fs::path path = pathFromUtf8(selected);
    auto status = machine_.files->status(path);
    if (!status) {
      logLine("Skipping " + selected + ": " + status.error().message);
      outcome_ = {"skipped", status.error().message};
      return;
    }
    const FileItemName name = fileItemName(path);
    const std::string folder = namer_.mkFolderName(name.naming, "filesRoot");
    manifest_.Files[selected] = folder;
    if (status->kind == FileKind::Folder) {
      noteProblems(
          copyFolderRecursive(*machine_.files, zw_, path, name.top.empty() ? folder : folder + "/" + name.top));
    } else {
      noteProblems(copyOneFileToZip(*machine_.files, zw_, path, folder));
    }
  }

  // One of the user's own folders, by its name, with its files below
  // "files/" and its name and place in "metadata.json". Another selected
  // user folder inside it (Pictures kept in Documents) is left to its own
  // item, so each file is packed once; a folder that is the same as one
  // packed before is not packed again.
  void packUserFolder(const std::string& name, const std::vector<UserFolder>& selected, size_t index) {
    note(name);
    const UserFolder& user = selected[index];
    for (size_t i = 0; i < index; ++i) {
      if (!sameFolder(selected[i].Path, user.Path)) continue;
      logLine("User folder " + name + " is the same folder as " + selected[i].Name + ": packed once, with it");
      outcome_ = {"skipped", "the same folder as " + selected[i].Name + ", packed with it"};
      return;
    }
    const fs::path path = pathFromUtf8(user.Path);
    auto status = machine_.files->status(path);
    if (!status || status->kind != FileKind::Folder) {
      const std::string why = status ? "it is not a folder" : status.error().message;
      logLine("Skipping user folder " + name + " (" + user.Path + "): " + why);
      outcome_ = {"skipped", why};
      return;
    }
    std::vector<std::string> inside;
    for (const UserFolder& other : selected)
      if (folderLiesBelow(other.Path, user.Path)) inside.push_back(other.Path);
    const std::string folder = namer_.mkFolderName(name, "userFolders");
    manifest_.UserFolders[name] = folder;
    addGenerated(folder + "/metadata.json", toJsonIndented(toJson(UserFolderRecord{name, user.Path})));
    logLine("User folder " + name + " from " + user.Path);
    for (const std::string& other : inside) logLine("  " + other + " inside it is packed as its own user folder");
    noteProblems(copyFolderRecursive(
        *machine_.files, zw_, path, folder + "/files", nullptr, [&](const std::string&, const fs::path& child) {
          const std::string text = utf8FromPath(child);
          return std::any_of(inside.begin(), inside.end(), [&](const std::string& in) { return sameFolder(in, text); });
        }));
  }

  // The application's settings and data folders, each below "data/", its
  // root's name and its path below the root; the caches left out.
  void packDataFolders(const InstalledApp& app, const std::string& folder) {
    for (const AppDataFolder& data : app.DataFolders) {
      const fs::path path = pathFromUtf8(data.Path);
      const DataFolderBytes bytes = measureDataFolder(*machine_.files, path);
      logLine("Settings and data of " + quote(app.DisplayName) + " from " + data.Path + " (" +
              std::to_string(bytes.caches) + " bytes of caches left out)");
      noteProblems(
          copyFolderRecursive(*machine_.files, zw_, path, dataFolderEntry(folder, data), nullptr,
                              [](const std::string& name, const fs::path&) { return isCacheFolderName(name); }));
    }
  }

  // The file types, COM classes and App Paths entries of the programs in the
  // application's program folder. The machine's registrations are read once,
  // for the first application that asks.
  AppClasses classesOf(const InstalledApp& app) {
    if (app.FilesFolder.empty()) return {};
    if (!classes_) classes_.emplace(*machine_.registry);
    AppClasses found = classes_->capture(app.FilesFolder);
    auto list = [](const std::vector<std::string>& names) {
      std::string text;
      for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
      return text;
    };
    if (!found.fileTypes.empty())
      logLine("File types of " + quote(app.DisplayName) + ": " + list(found.fileTypes) +
              (found.extensions.empty() ? "" : " for " + list(found.extensions)));
    if (!found.classes.empty()) logLine("COM classes of " + quote(app.DisplayName) + ": " + list(found.classes));
    if (!found.appPaths.empty()) logLine("App Paths of " + quote(app.DisplayName) + ": " + list(found.appPaths));
    return found;
  }

  // A Windows Installer product keeps its registration and the cached copy of
  // its package, so that it can be removed on the new machine. Its paths name
  // the package and the product's own files: none of them is copied as a file
  // the settings refer to.
  void packInstallerRegistration(const InstalledApp& app, const std::string& folder, ValueMap& values) {
    auto code = PackRules::productCodeOf(app);
    if (!code) return;
    ValueMap registration;
    const std::string sid = machine_.identity ? machine_.identity->currentUserSid().value_or("") : "";
    auto package = captureInstallerRegistration(*machine_.registry, *code, registration, sid);
    if (registration.empty()) return;
    logLine("Windows Installer registration of " + quote(app.DisplayName) + ": " + std::to_string(registration.size()) +
            " values" + (package ? ", package " + *package : ""));
    for (auto& [valueKey, entry] : registration) values.insert_or_assign(valueKey, std::move(entry));
    if (package) noteProblems(copyOneFileToZip(*machine_.files, zw_, pathFromUtf8(*package), folder + "/installer"));
  }

  void addManifest() {
    manifest_.MachineName = computerName(machine_);
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char created[32];
    std::snprintf(created, sizeof created, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    manifest_.Created = created;
    addGenerated("manifest.json", toJsonIndented(toJson(manifest_)));
  }

  // What became of the item packed last, as its report tells it: "moved",
  // or "incomplete" when some of its files could not be packed.
  struct Outcome {
    std::string Outcome = "moved";
    std::string Reason;
  };
  // Waits for the item's small files, which the compressing threads read, so
  // that their bytes and problems count for this item. An item with files
  // that could not be packed (the log lines name them) is not reported as
  // moved, even if the rest of it was.
  Outcome takeOutcome() {
    const size_t count = takeProblemCount();
    if (count > 0) {
      outcome_.Outcome = "incomplete";
      const std::string text = count == 1
                                   ? "1 file or folder could not be packed (see the log)"
                                   : std::to_string(count) + " files or folders could not be packed (see the log)";
      outcome_.Reason = outcome_.Reason.empty() ? text : outcome_.Reason + "; " + text;
    }
    return std::exchange(outcome_, Outcome{});
  }

  // An item packed in two parts: what the first part left, kept until the
  // second is done.
  struct PartOutcome {
    std::string Reason;
    size_t problems = 0;
  };
  PartOutcome takePartOutcome() { return {std::exchange(outcome_, Outcome{}).Reason, takeProblemCount()}; }
  void resumeOutcome(const PartOutcome& part) {
    outcome_.Reason = part.Reason;
    problems_ += part.problems;
  }

 private:
  // Waits for the item's small files and counts its files that could not be
  // packed since the last count.
  size_t takeProblemCount() {
    (void)zw_.flush();
    const size_t loaded = zw_.loadProblems();
    const size_t count = std::exchange(problems_, 0) + loaded - loadProblemsSeen_;
    loadProblemsSeen_ = loaded;
    return count;
  }

  // Files of the item that could not be packed by this thread.
  void noteProblems(size_t count) { problems_ += count; }

  // The item now being packed, as the selection page named it.
  void note(const std::string& item) {
    if (job_) job_->setItem(item);
  }

  void addGenerated(const std::string& name, std::string_view bytes) {
    ZipEntryHeader header;
    header.name = name;
    (void)zw_.addBytes(header, bytes);
  }

  void addRegFile(const std::string& name, const ValueMap& values) {
    RegFile reg = buildRegFile(values);
    for (const auto& skipped : reg.skipped) logLine("Skipping registry value " + quote(skipped) + " in " + name);
    addGenerated(name, reg.text);
  }

  // The task's definition as the task tool prints it. The tool can end well
  // and print nothing (Wine's does); that is no definition to restore.
  Result<std::string> exportTask(const std::string& schedulerName) {
    auto run = machine_.tools->runTool("schtasks.exe", {"/Query", "/TN", schedulerName, "/XML"});
    if (!run) return fail(run.error());
    if (run->exitCode != 0) return fail("exit status " + std::to_string(run->exitCode));
    if (run->output.empty()) return fail("the task tool printed no definition");
    return std::move(run->output);
  }

  Machine& machine_;
  const FolderTokens& folders_;
  ParallelZipWriter& zw_;
  BackupJob* job_;
  PackRules rules_;
  StartMenuFolders menus_;
  std::optional<ClassRegistrations> classes_;
  FolderNamer namer_;
  BackupManifest manifest_;
  Outcome outcome_;
  size_t problems_ = 0;          // noted for the item being packed
  size_t loadProblemsSeen_ = 0;  // zw_.loadProblems() when the last item ended
};

// The extra registry search of the selection's applications, on a thread of
// its own while their files are packed: one walk of the software trees for
// all of them. Stopped and waited for when it goes out of scope.
class ExtraRegistryWalk {
 public:
  ExtraRegistryWalk(Registry& registry, std::vector<AppSearchName> apps, BackupJob* job) : job_(job) {
    if (job_) job_->setRegistryWalk(&progress_);
    thread_ = std::thread([this, &registry, apps = std::move(apps)] {
      // A walk that cannot go on (no memory) leaves its applications without
      // extra values, said in the log, rather than ending the program.
      try {
        results_ = fetchExtraRegistryForApps(registry, apps, &progress_, &stop_);
      } catch (const std::exception& e) {
        results_.clear();
        error_ = e.what();
      }
      results_.resize(apps.size());
    });
  }
  ~ExtraRegistryWalk() {
    stop_ = true;
    wait();
  }
  ExtraRegistryWalk(const ExtraRegistryWalk&) = delete;
  ExtraRegistryWalk& operator=(const ExtraRegistryWalk&) = delete;

  // Waits for the walk and hands out each application's values, in the order given.
  std::vector<ValueMap> results() {
    wait();
    if (!error_.empty()) logLine("Could not search the registry for the applications' settings: " + error_);
    return std::move(results_);
  }
  void stop() { stop_ = true; }

 private:
  void wait() {
    if (thread_.joinable()) thread_.join();
    if (job_) job_->setRegistryWalk(nullptr);
  }

  BackupJob* job_;
  WalkProgress progress_;
  std::atomic<bool> stop_{false};
  std::vector<ValueMap> results_;
  std::string error_;
  std::thread thread_;
};

// The posted keys that the snapshot holds, each once.
template <class Record>
std::map<std::string, const Record*> resolve(const std::vector<std::string>& keys,
                                             const std::map<std::string, Record>* records) {
  std::map<std::string, const Record*> found;
  if (!records) return found;
  for (const auto& key : keys)
    if (auto it = records->find(key); it != records->end()) found.emplace(key, &it->second);
  return found;
}

}  // namespace

PackedSelection packSelection(const PackSource& source, const BackupSelection& selection, ParallelZipWriter& zw,
                              std::atomic<uint64_t>& bytesRead, BackupJob* job, Status destination) {
  PackedSelection packed{{}, std::move(destination)};
  const SnapshotData* snap = source.snapshot;
  const auto apps = resolve(selection.Apps, snap ? &snap->Apps : nullptr);
  const auto services = resolve(selection.Services, snap ? &snap->Services : nullptr);
  const auto tasks = resolve(selection.Tasks, snap ? &snap->Tasks : nullptr);
  const auto envVars = resolve(selection.EnvVars, snap ? &snap->EnvVars : nullptr);

  zw.countReadsInto(&bytesRead);
  Builder builder(source.machine, source.folders, zw, job);
  auto going = [&] { return packed.status && !builder.stopped(); };
  auto stopReason = [&] {
    if (!packed.status) return packed.status.error().message;
    return builder.stopped() ? zw.error()->message : std::string();
  };
  // Packs one item and notes what became of it for the report.
  // Runs one part of an item's packing, which ends by taking the part's
  // outcome (that waits for its small files), and adds what it read, took,
  // packed and logged to the item; the run's log keeps the lines too.
  auto measure = [&](ReportItem& item, const auto& packIt) {
    const uint64_t before = bytesRead.load();
    const size_t entriesBefore = zw.entryCount();
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    {
      ThreadLogCapture itemLog;
      packIt();
      lines = itemLog.lines();
    }
    keepCapturedLines(std::vector<std::string>(lines));
    item.BytesRead += bytesRead.load() - before;
    item.Seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    item.Files += zw.entryCount() - entriesBefore;
    item.LogLines.insert(item.LogLines.end(), std::make_move_iterator(lines.begin()),
                         std::make_move_iterator(lines.end()));
  };
  // Packs one item and notes what became of it for the report.
  auto pack = [&](const char* kind, const std::string& name, const auto& packIt) {
    if (!going()) {
      packed.Items.push_back({kind, name, "not packed", "packing had stopped", 0, 0});
      if (job) job->itemDone(packed.Items.back());
      return;
    }
    ReportItem item{kind, name, "", "", 0, 0};
    Builder::Outcome outcome;
    measure(item, [&] {
      packIt();
      outcome = builder.takeOutcome();
    });
    if (!going()) outcome = {"failed", "packing stopped: " + stopReason()};
    item.Outcome = outcome.Outcome;
    item.Reason = outcome.Reason;
    packed.Items.push_back(std::move(item));
    if (job) job->itemDone(packed.Items.back());
  };

  // The applications' extra registry values are searched while their files
  // and the other items are packed; each application is finished once they
  // are known, in its place in the report.
  std::vector<AppSearchName> searched;
  for (const auto& [key, app] : apps) searched.push_back({app->DisplayName, app->Publisher});
  std::optional<ExtraRegistryWalk> walk;
  if (!searched.empty() && going()) walk.emplace(*source.machine.registry, std::move(searched), job);
  struct StartedApp {
    size_t item;   // its place in the report
    size_t found;  // its place in the walk's results
    Builder::PendingApp pending;
    Builder::PartOutcome part;
  };
  std::vector<StartedApp> started;
  for (const auto& [key, app] : apps) {
    const size_t found = packed.Items.size();  // the applications come first
    if (!going()) {
      packed.Items.push_back({"Application", app->DisplayName, "not packed", "packing had stopped", 0, 0});
      if (job) job->itemDone(packed.Items.back());
      continue;
    }
    ReportItem item{"Application", app->DisplayName, "moved", "", 0, 0};
    Builder::PendingApp pending;
    Builder::PartOutcome part;
    measure(item, [&] {
      pending = builder.packAppFiles(key, *app);
      part = builder.takePartOutcome();
    });
    packed.Items.push_back(std::move(item));
    started.push_back({packed.Items.size() - 1, found, std::move(pending), std::move(part)});
  }
  for (const auto& [key, service] : services)
    pack("Service", service->DisplayName.empty() ? key : service->DisplayName,
         [&] { builder.packService(key, *service); });
  for (const auto& [key, task] : tasks) pack("Task", key, [&] { builder.packTask(key, *task); });
  for (const auto& [key, value] : envVars) {
    pack("Variable", key, [&] {
      auto stored = snap->EnvVarValues.find(key);
      builder.packEnvVar(key, *value, stored != snap->EnvVarValues.end() ? &stored->second : nullptr);
    });
  }
  for (const auto& path : selection.Files) pack("File or folder", path, [&] { builder.packPath(path); });
  if (!selection.UserFolders.empty()) {
    // The selected folders this user has, each name once, in the selection's order.
    const std::vector<UserFolder> here = findUserFolders(*source.machine.environment);
    std::vector<UserFolder> selected;
    std::vector<std::string> missing;
    for (const auto& name : selection.UserFolders) {
      if (std::any_of(selected.begin(), selected.end(), [&](const UserFolder& f) { return f.Name == name; }) ||
          std::find(missing.begin(), missing.end(), name) != missing.end())
        continue;
      auto it = std::find_if(here.begin(), here.end(), [&](const UserFolder& f) { return f.Name == name; });
      if (it != here.end())
        selected.push_back(*it);
      else
        missing.push_back(name);
    }
    for (size_t i = 0; i < selected.size(); ++i)
      pack("User folder", selected[i].Name, [&] { builder.packUserFolder(selected[i].Name, selected, i); });
    for (const auto& name : missing) {
      packed.Items.push_back({"User folder", name, "skipped", "this user has no such folder", 0, 0});
      if (job) job->itemDone(packed.Items.back());
    }
  }

  if (walk) {
    if (!going()) walk->stop();
    if (!started.empty() && job) job->setItem(started.front().pending.app.DisplayName);
    std::vector<ValueMap> found = walk->results();
    for (StartedApp& s : started) {
      ReportItem& item = packed.Items[s.item];
      if (!going()) {
        item.Outcome = "failed";
        item.Reason = "packing stopped: " + stopReason();
        if (job) job->itemDone(item);
        continue;
      }
      builder.resumeOutcome(s.part);
      Builder::Outcome outcome;
      measure(item, [&] {
        builder.packAppRegistry(s.pending, std::move(found[s.found]));
        outcome = builder.takeOutcome();
      });
      if (!going()) outcome = {"failed", "packing stopped: " + stopReason()};
      item.Outcome = outcome.Outcome;
      item.Reason = outcome.Reason;
      if (job) job->itemDone(item);
    }
  }

  if (job) job->setItem("");
  if (packed.status) {
    builder.addManifest();
    packed.status = zw.flush();
  }
  zw.countReadsInto(nullptr);
  return packed;
}

}  // namespace pvx
