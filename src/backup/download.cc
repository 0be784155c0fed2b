#include "backup/download.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <system_error>

#include "analysis/driver.h"
#include "analysis/inventories.h"
#include "backup/container.h"
#include "backup/file_capture.h"
#include "backup/layout.h"
#include "backup/parallel_zip_writer.h"
#include "backup/regfile.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/thread_pool.h"
#include "base/utf8_path.h"
#include "inventory/search.h"
#include "platform/machine.h"

namespace pvx {

namespace fs = std::filesystem;

namespace {

constexpr char kMachineEnvironmentKey[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr char kUserEnvironmentKey[] = "HKEY_CURRENT_USER\\Environment";

// Archive bytes on their way to the browser. Nothing reaches the response
// until start(): the sealer may write its first bytes while it is set up, and
// a failure there must still be answered with a plain error.
class ResponseSink : public OutputSink {
 public:
  explicit ResponseSink(ResponseWriter& w) : w_(w) {}

  Status write(const void* data, size_t size) override {
    std::string_view bytes(static_cast<const char*>(data), size);
    if (!started_) {
      pending_.append(bytes);
      return ok();
    }
    // The writer sends a chunk whenever it holds enough, so memory stays flat.
    if (!w_.write(bytes)) return fail("the browser closed the connection");
    return ok();
  }

  // Sends the status and headers at once, so the browser sees the download
  // (and its cookie) while the archive is still being packed.
  Status start() {
    started_ = true;
    w_.writeHeader(200);
    if (!w_.flush()) return fail("the browser closed the connection");
    std::string pending = std::move(pending_);
    return write(pending.data(), pending.size());
  }

  Status finish() {
    if (!w_.flush()) return fail("the browser closed the connection");
    return ok();
  }

 private:
  ResponseWriter& w_;
  bool started_ = false;
  std::string pending_;
};

std::string toLowerWithoutTrailingSeparators(std::string_view text) {
  while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.remove_suffix(1);
  return toLowerAscii(text);
}

// Packs one request's selection, item after item, into the archive.
class Builder {
 public:
  Builder(Machine& machine, ParallelZipWriter& zw) : machine_(machine), zw_(zw) {
    menus_ = startMenuFolders(*machine.environment);
    // The fixed Windows folders, and this machine's own where Windows lives
    // elsewhere (another drive, or the simulated machine's folders).
    windowsFolder_ = "c:\\windows";
    fs::path system = machine.tools->systemFolder();
    machineWindowsFolder_ = toLowerWithoutTrailingSeparators(utf8FromPath(system.parent_path()));
    for (const char* token : {"%ProgramFiles%", "%ProgramFiles(x86)%"}) {
      auto it = commonEnvVars().find(token);
      if (it != commonEnvVars().end() && !it->second.empty())
        programFilesFolders_.push_back(toLowerWithoutTrailingSeparators(it->second));
    }
  }

  bool stopped() const { return zw_.error().has_value(); }

  void packApp(const std::string& key, const InstalledApp& published) {
    const std::string folder = namer_.mkFolderName(published.DisplayName, "apps");
    manifest_.Apps[key] = folder;
    const std::string files = folder + "/files";

    // The published record is shared with every other request: merge the
    // values found now into a private copy.
    InstalledApp app = published;
    ValueMap found = fetchExtraRegistryForApp(*machine_.registry, app.DisplayName, app.Publisher);
    if (!found.empty()) {
      ValueMap merged = app.ExtraRegistry.value_or(ValueMap{});
      for (auto& [valueKey, entry] : found) merged.insert_or_assign(valueKey, std::move(entry));
      app.ExtraRegistry = std::move(merged);
    }

    for (const auto& location : app.RegistryLocations) copyRegReferencedFiles(zw_, files, location.SubKeyValues);
    if (app.ExtraRegistry && !app.ExtraRegistry->empty()) copyRegReferencedFiles(zw_, files, *app.ExtraRegistry);

    if (auto found = findMainFolder(app)) {
      logLine("Files of " + quote(app.DisplayName) + " from " + found->folder + " (" + found->rule + ")");
      copyFolderRecursive(zw_, pathFromUtf8(found->folder), files);
      // The restore puts them back there, wherever the rule found them.
      app.FilesFolder = found->folder;
    }

    backupAppShortcuts(zw_, menus_, app.DisplayName, folder);

    ValueMap x86, x64;
    auto isX86 = [](const std::string& text) { return toLowerAscii(text).find("wow6432node") != std::string::npos; };
    for (const auto& location : app.RegistryLocations)
      for (const auto& [valueKey, entry] : location.SubKeyValues)
        (isX86(location.FullKeyPath) ? x86 : x64).insert_or_assign(valueKey, entry);
    if (app.ExtraRegistry)
      for (const auto& [valueKey, entry] : *app.ExtraRegistry)
        (isX86(valueKey) ? x86 : x64).insert_or_assign(valueKey, entry);
    if (!x86.empty()) addRegFile(folder + "/app_x86.reg", x86);
    if (!x64.empty()) addRegFile(folder + "/app_x64.reg", x64);

    addGenerated(folder + "/metadata.json", toJsonIndented(toJson(app)));
  }

  void packService(const std::string& key, const ServiceInfo& service) {
    const std::string folder = namer_.mkFolderName(key, "services");
    manifest_.Services[key] = folder;
    const std::string files = folder + "/files";

    copyRegReferencedFiles(zw_, files, service.SubKeyValues);
    if (service.ExtraRegistry) copyRegReferencedFiles(zw_, files, *service.ExtraRegistry);

    const std::string bin = parseBinaryPath(service.BinaryPath);
    if (!bin.empty()) {
      const fs::path binPath = pathFromUtf8(bin);
      copyOneFileToZip(zw_, binPath, files);
      const fs::path binDir = binPath.parent_path();
      // A program with no folder of its own (a bare name) names no folder to
      // copy, and a folder of Windows (System32, its DriverStore, the .NET
      // folders) belongs to the system, not to the service.
      if (!binDir.empty() && !isBelowWindowsFolder(toLowerWithoutTrailingSeparators(utf8FromPath(binDir))))
        copyFolderRecursive(zw_, binDir, files);
    }

    ValueMap values = service.SubKeyValues;
    if (service.ExtraRegistry)
      for (const auto& [valueKey, entry] : *service.ExtraRegistry) values.insert_or_assign(valueKey, entry);
    addRegFile(folder + "/service.reg", values);

    addGenerated(folder + "/metadata.json", toJsonIndented(toJson(service)));
  }

  void packTask(const std::string& key, const ScheduledTaskInfo& task) {
    const std::string folder = namer_.mkFolderName(key, "tasks");
    manifest_.Tasks[key] = folder;
    const std::string files = folder + "/files";

    copyRegReferencedFiles(zw_, files, task.SubKeyValues);
    if (task.ExtraRegistry) copyRegReferencedFiles(zw_, files, *task.ExtraRegistry);

    if (auto xml = exportTask(fullTaskName(key))) {
      addGenerated(folder + "/task.xml", *xml);
    } else {
      logLine("Failed to export XML for task " + key + ": " + xml.error().message);
    }

    copyOneFileToZip(zw_, pathFromUtf8(task.Path), files);

    addGenerated(folder + "/metadata.json", toJsonIndented(toJson(task)));
  }

  void packEnvVar(const std::string& key, const std::string& value, const RegistryValueEntry* stored) {
    const std::string folder = namer_.mkFolderName(key, "envvars");
    manifest_.EnvVars[key] = folder;

    // The copy takes the path as the check saw it, folder token expanded.
    if (looksLikeFilePath(value)) copyOneFileToZip(zw_, pathFromUtf8(*parsePotentialPath(value)), folder + "/files");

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
    const fs::path path = pathFromUtf8(selected);
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec) {
      logLine("Skipping " + selected + ": " + ec.message());
      return;
    }
    const FileItemName name = fileItemName(path);
    const std::string folder = namer_.mkFolderName(name.naming, "filesRoot");
    manifest_.Files[selected] = folder;
    if (fs::is_directory(st)) {
      copyFolderRecursive(zw_, path, name.top.empty() ? folder : folder + "/" + name.top);
    } else {
      copyOneFileToZip(zw_, path, folder);
    }
  }

  void addManifest() { addGenerated("manifest.json", toJsonIndented(toJson(manifest_))); }

 private:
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

  // An application's folder and the rule that found it, for the log.
  struct FoundFolder {
    std::string folder;
    const char* rule;
  };

  // The first rule that names an existing folder that is neither too broad
  // nor part of Windows: the install location, the folder Windows Installer
  // keeps the product's files in, the folder of the uninstaller, that of the
  // icon, the folder a Start Menu shortcut of the application points into.
  std::optional<FoundFolder> findMainFolder(const InstalledApp& app) const {
    auto usable = [this](const std::string& folder) {
      std::error_code ec;
      if (folder.empty() || !fs::is_directory(fs::status(pathFromUtf8(folder), ec)) || ec) return false;
      const std::string lower = toLowerWithoutTrailingSeparators(folder);
      if (isBelowWindowsFolder(lower)) return false;
      if (isTooBroad(folder, lower)) {
        logLine("Skipping folder " + folder + " because it's too broad");
        return false;
      }
      return true;
    };
    // A bare program name ("MsiExec.exe") has no folder of its own; its parent
    // would be the working directory.
    auto programFolder = [](const std::string& commandLine) {
      const std::string program = parseBinaryPath(commandLine);
      return program.empty() ? std::string() : utf8FromPath(pathFromUtf8(program).parent_path());
    };

    if (usable(app.InstallLocation)) return FoundFolder{app.InstallLocation, "InstallLocation"};
    if (auto folder = installerFolder(app); folder && usable(*folder)) return FoundFolder{*folder, "Windows Installer"};
    if (auto folder = programFolder(app.UninstallString); usable(folder))
      return FoundFolder{folder, "the uninstaller's folder"};
    if (auto folder = programFolder(app.DisplayIcon); usable(folder)) return FoundFolder{folder, "the icon's folder"};
    for (const std::string& folder : shortcutFolders(app))
      if (usable(folder)) return FoundFolder{folder, "a Start Menu shortcut"};
    return std::nullopt;
  }

  // The product code of an application that Windows Installer registered: the
  // name of its Uninstall entry's key, when that is a product code or the entry
  // says WindowsInstaller=1.
  static std::optional<std::string> productCodeOf(const InstalledApp& app) {
    auto isProductCode = [](std::string_view name) {
      if (name.size() != 38 || name.front() != '{' || name.back() != '}') return false;
      for (size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
      }
      return true;
    };
    for (const auto& location : app.RegistryLocations) {
      const std::string name = location.FullKeyPath.substr(location.FullKeyPath.rfind('\\') + 1);
      auto flag = location.SubKeyValues.find(location.FullKeyPath + "|WindowsInstaller");
      const bool flagged = flag != location.SubKeyValues.end() && flag->second.ValueType == kRegDword &&
                           flag->second.ValueHex == "01000000";
      if (isProductCode(name) || flagged) return name;
    }
    return std::nullopt;
  }

  // Where Windows Installer keeps the product's files: its InstallLocation, else
  // the deepest folder common to its file components outside Windows.
  std::optional<std::string> installerFolder(const InstalledApp& app) const {
    const auto code = productCodeOf(app);
    if (!code || !machine_.installer) return std::nullopt;
    if (auto location = machine_.installer->productInfo(*code, "InstallLocation"); location && !location->empty())
      return *location;
    auto paths = machine_.installer->componentPaths(*code);
    if (!paths) return std::nullopt;
    std::optional<std::vector<fs::path>> common;  // the elements of the common folder
    for (const std::string& path : *paths) {
      // Registry key paths begin with a root number ("01:\\Software\\...").
      if (path.size() > 2 && std::isdigit(static_cast<unsigned char>(path[0])) &&
          std::isdigit(static_cast<unsigned char>(path[1])) && path[2] == ':')
        continue;
      // A key path names a file, or a folder when it ends in a separator:
      // either way its parent path is the folder.
      const fs::path folder = pathFromUtf8(path).parent_path();
      if (folder.empty() || isBelowWindowsFolder(toLowerWithoutTrailingSeparators(utf8FromPath(folder)))) continue;
      std::vector<fs::path> elements(folder.begin(), folder.end());
      if (!common) {
        common = std::move(elements);
        continue;
      }
      size_t same = 0;
      while (same < common->size() && same < elements.size() &&
             equalFold(utf8FromPath((*common)[same]), utf8FromPath(elements[same])))
        ++same;
      common->resize(same);
    }
    if (!common || common->empty()) return std::nullopt;
    fs::path folder;
    for (const auto& element : *common) folder /= element;
    return utf8FromPath(folder);
  }

  // The folders that the application's Start Menu shortcuts point into: the
  // shortcuts in its folders of the Start Menu and one beside them named after
  // it, all users' first, each menu's in name order.
  std::vector<std::string> shortcutFolders(const InstalledApp& app) const {
    std::vector<std::string> folders;
    if (!machine_.shellLinks) return folders;
    const std::string name = sanitizeFileName(app.DisplayName);
    for (const fs::path& menu : {menus_.systemMenu, menus_.userMenu}) {
      if (menu.empty()) continue;
      std::vector<fs::path> links;
      std::error_code ec;
      if (fs::is_regular_file(menu / pathFromUtf8(name + ".lnk"), ec))
        links.push_back(menu / pathFromUtf8(name + ".lnk"));
      for (fs::recursive_directory_iterator it(menu / pathFromUtf8(name), ec), end; !ec && it != end; it.increment(ec))
        if (toLowerAscii(utf8FromPath(it->path().extension())) == ".lnk") links.push_back(it->path());
      std::sort(links.begin(), links.end());
      for (const fs::path& link : links)
        if (auto target = machine_.shellLinks->shortcutTarget(link))
          folders.push_back(utf8FromPath(pathFromUtf8(*target).parent_path()));
    }
    return folders;
  }

  // A Program Files root, or a whole drive: folders that hold every
  // application's files, not one application's.
  bool isTooBroad(const std::string& folder, const std::string& lower) const {
    if (lower == "c:\\program files" || lower == "c:\\program files (x86)") return true;
    if (std::find(programFilesFolders_.begin(), programFilesFolders_.end(), lower) != programFilesFolders_.end())
      return true;
    const fs::path path = pathFromUtf8(folder);
    return path.has_root_path() && path.relative_path().empty();
  }

  // The Windows folder itself or any folder below it ("c:\\windowsapps" is not).
  bool isBelowWindowsFolder(const std::string& lower) const {
    auto below = [&lower](const std::string& windows) {
      return !windows.empty() && lower.starts_with(windows) &&
             (lower.size() == windows.size() || lower[windows.size()] == '\\' || lower[windows.size()] == '/');
    };
    return below(windowsFolder_) || below(machineWindowsFolder_);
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
  ParallelZipWriter& zw_;
  StartMenuFolders menus_;
  std::string windowsFolder_, machineWindowsFolder_;
  std::vector<std::string> programFilesFolders_;
  FolderNamer namer_;
  BackupManifest manifest_;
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

void handleDownload(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    writePlainError(w, 405, "Invalid method");
    return;
  }
  auto [form, parseStatus] = r.parseForm();
  (void)parseStatus;  // packing goes on with whatever was parsed
  w.addHeader("Set-Cookie", "fileDownload=true; path=/");

  // Before the analysis is published there is nothing to look keys up in:
  // only files are packed.
  std::shared_ptr<const SnapshotData> snap = publishedSnapshot();
  const auto apps = resolve(formValues(form, "app"), snap ? &snap->Apps : nullptr);
  const auto services = resolve(formValues(form, "svc"), snap ? &snap->Services : nullptr);
  const auto tasks = resolve(formValues(form, "task"), snap ? &snap->Tasks : nullptr);
  const auto envVars = resolve(formValues(form, "env"), snap ? &snap->EnvVars : nullptr);
  const std::vector<std::string> files = formValues(form, "file");

  // A passphrase is only taken from the posted body, never from the address.
  ContainerSecret secret{ctx.settings->encryptionKey, {}};
  auto [posted, postedStatus] = r.parseBodyForm();
  (void)postedStatus;
  if (auto given = formValues(posted, "passphrase"); !given.empty()) secret.passphrase = std::move(given.front());
  // A passphrase asks for a sealed fingerprint whatever the setting says.
  const bool encrypt = ctx.settings->useFingerprintEncryption || !secret.passphrase.empty();
  ResponseSink sink(w);
  std::unique_ptr<ChunkSealer> sealer;
  if (encrypt) {
    auto created = ChunkSealer::create(secret, sink, ScryptCost{ctx.settings->passphraseScryptLog2N, 1});
    wipe(secret.passphrase.data(), secret.passphrase.size());
    if (!created) {
      writePlainError(w, 500, "Encryption error: " + created.error().message);
      return;
    }
    sealer = std::move(*created);
  }
  ZipWriter zip(encrypt ? static_cast<OutputSink&>(*sealer) : sink);
  auto zw = ParallelZipWriter::create(zip, ThreadPool::hardwareThreads());
  if (!zw) {
    writePlainError(w, 500, "Could not start packing: " + zw.error().message);
    return;
  }

  w.setHeader("Content-Disposition",
              encrypt ? "attachment; filename=\"fingerprint.dat\"" : "attachment; filename=\"fingerprint.zip\"");
  w.setHeader("Content-Type", "application/octet-stream");
  Status status = sink.start();

  Builder builder(*ctx.machine, **zw);
  auto going = [&] { return status && !builder.stopped(); };
  for (const auto& [key, app] : apps)
    if (going()) builder.packApp(key, *app);
  for (const auto& [key, service] : services)
    if (going()) builder.packService(key, *service);
  for (const auto& [key, task] : tasks)
    if (going()) builder.packTask(key, *task);
  for (const auto& [key, value] : envVars) {
    if (!going()) break;
    auto stored = snap->EnvVarValues.find(key);
    builder.packEnvVar(key, *value, stored != snap->EnvVarValues.end() ? &stored->second : nullptr);
  }
  for (const auto& path : files)
    if (going()) builder.packPath(path);

  if (status) {
    builder.addManifest();
    status = (*zw)->flush();
  }
  if (status) status = zip.close();
  if (status && sealer) status = sealer->finish();
  if (status) status = sink.finish();
  if (!status) {
    logLine("The fingerprint download ended early: " + status.error().message);
    w.abort();
  }
}

}  // namespace pvx
