#include "backup/download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include "analysis/driver.h"
#include "analysis/inventories.h"
#include "backup/backup_report.h"
#include "backup/file_capture.h"
#include "backup/installer_registration.h"
#include "backup/pack_rules.h"
#include "backup/sizes.h"
#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/thread_pool.h"
#include "base/utf8_path.h"
#include "fingerprint/container.h"
#include "fingerprint/layout.h"
#include "fingerprint/regfile.h"
#include "fingerprint/user_profile.h"
#include "inventory/item_names.h"
#include "inventory/search.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "zip/parallel_zip_writer.h"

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
  ResponseSink(ResponseWriter& w, std::atomic<uint64_t>* sent) : w_(w), sent_(sent) {}

  Status write(const void* data, size_t size) override {
    std::string_view bytes(static_cast<const char*>(data), size);
    if (!started_) {
      pending_.append(bytes);
      return ok();
    }
    // The writer sends a chunk whenever it holds enough, so memory stays flat.
    if (!w_.write(bytes)) return gone();
    if (sent_) sent_->fetch_add(size, std::memory_order_relaxed);
    return ok();
  }

  // Sends the status and headers at once, so the browser sees the download
  // (and its cookie) while the archive is still being packed.
  Status start() {
    started_ = true;
    w_.writeHeader(200);
    if (!w_.flush()) return gone();
    std::string pending = std::move(pending_);
    return write(pending.data(), pending.size());
  }

  // Sends the response's end: once this returns, the browser has been handed
  // every byte.
  Status finish() {
    if (!w_.flush() || !w_.complete()) return gone();
    return ok();
  }

  bool browserGone() const { return browserGone_; }

 private:
  std::unexpected<Error> gone() {
    browserGone_ = true;
    return fail("the browser closed the connection");
  }

  ResponseWriter& w_;
  std::atomic<uint64_t>* sent_;
  bool started_ = false;
  bool browserGone_ = false;
  std::string pending_;
};

// Packs one request's selection, item after item, into the archive.
class Builder {
 public:
  Builder(Machine& machine, ParallelZipWriter& zw, BackupJob* job)
      : machine_(machine), zw_(zw), job_(job), rules_(machine) {
    menus_ = startMenuFolders(*machine.environment);
    // The restore moves paths below this user's profile to its own user's.
    manifest_.Profile = currentUserProfile(*machine.environment);
  }

  bool stopped() const { return zw_.error().has_value(); }

  void packApp(const std::string& key, const InstalledApp& published) {
    note(published.DisplayName);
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

    for (const auto& location : app.RegistryLocations)
      copyRegReferencedFiles(*machine_.files, zw_, files, location.SubKeyValues);
    if (app.ExtraRegistry && !app.ExtraRegistry->empty())
      copyRegReferencedFiles(*machine_.files, zw_, files, *app.ExtraRegistry);

    std::vector<std::string> tooBroad;
    if (auto found = rules_.appFolderToCopy(app, true, &tooBroad)) {
      logLine("Files of " + quote(app.DisplayName) + " from " + found->folder + " (" + found->rule + ")");
      noteProblems(copyFolderRecursive(*machine_.files, zw_, pathFromUtf8(found->folder), files));
      // The restore puts them back there, wherever the rule found them.
      app.FilesFolder = found->folder;
    } else if (!tooBroad.empty()) {
      std::string folders;
      for (const std::string& folder : tooBroad) folders += (folders.empty() ? "" : ", ") + folder;
      outcome_.Reason = "moved without its program folder: " + folders +
                        (tooBroad.size() == 1 ? " holds" : " hold") + " more than this application, so it was not packed";
    } else {
      outcome_.Reason = "moved without a program folder: none of its own was found";
    }

    backupAppShortcuts(*machine_.files, zw_, menus_, app.DisplayName, folder);

    ValueMap x86, x64;
    auto isX86 = [](const std::string& text) { return toLowerAscii(text).find("wow6432node") != std::string::npos; };
    for (const auto& location : app.RegistryLocations)
      for (const auto& [valueKey, entry] : location.SubKeyValues)
        (isX86(location.FullKeyPath) ? x86 : x64).insert_or_assign(valueKey, entry);
    if (app.ExtraRegistry)
      for (const auto& [valueKey, entry] : *app.ExtraRegistry)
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

    copyRegReferencedFiles(*machine_.files, zw_, files, service.SubKeyValues);
    if (service.ExtraRegistry) copyRegReferencedFiles(*machine_.files, zw_, files, *service.ExtraRegistry);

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

    copyRegReferencedFiles(*machine_.files, zw_, files, task.SubKeyValues);
    if (task.ExtraRegistry) copyRegReferencedFiles(*machine_.files, zw_, files, *task.ExtraRegistry);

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
    if (looksLikeFilePath(*machine_.files, value))
      copyOneFileToZip(*machine_.files, zw_, pathFromUtf8(*parsePotentialPath(value)), folder + "/files");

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

  // A Windows Installer product keeps its registration and the cached copy of
  // its package, so that it can be removed on the new machine. Its paths name
  // the package and the product's own files: none of them is copied as a file
  // the settings refer to.
  void packInstallerRegistration(const InstalledApp& app, const std::string& folder, ValueMap& values) {
    auto code = PackRules::productCodeOf(app);
    if (!code) return;
    ValueMap registration;
    auto package = captureInstallerRegistration(*machine_.registry, *code, registration);
    if (registration.empty()) return;
    logLine("Windows Installer registration of " + quote(app.DisplayName) + ": " +
            std::to_string(registration.size()) + " values" + (package ? ", package " + *package : ""));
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

  // What became of the item packed last, as its report tells it; "moved"
  // unless packing had something to say.
  struct Outcome {
    std::string Outcome = "moved";
    std::string Reason;
  };
  // Waits for the item's small files, which the compressing threads read, so
  // that their bytes and problems count for this item.
  Outcome takeOutcome() {
    (void)zw_.flush();
    const size_t problems = zw_.loadProblems();
    noteProblems(problems - loadProblemsSeen_);
    loadProblemsSeen_ = problems;
    return std::exchange(outcome_, Outcome{});
  }

 private:
  // Files of the item that could not be packed; the log lines name them.
  void noteProblems(size_t count) {
    if (count == 0) return;
    const std::string text = count == 1 ? "1 file or folder could not be packed (see the log)"
                                        : std::to_string(count) + " files or folders could not be packed (see the log)";
    outcome_.Reason = outcome_.Reason.empty() ? text : outcome_.Reason + "; " + text;
  }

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
  ParallelZipWriter& zw_;
  BackupJob* job_;
  PackRules rules_;
  StartMenuFolders menus_;
  FolderNamer namer_;
  BackupManifest manifest_;
  Outcome outcome_;
  size_t loadProblemsSeen_ = 0;  // zw_.loadProblems() when the last item ended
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

BackupSelection selectionOf(const Request& r) {
  auto [form, parseStatus] = r.parseForm();
  (void)parseStatus;  // packing goes on with whatever was parsed
  BackupSelection selection;
  selection.Apps = formValues(form, "app");
  selection.Services = formValues(form, "svc");
  selection.Tasks = formValues(form, "task");
  selection.EnvVars = formValues(form, "env");
  selection.Files = formValues(form, "file");
  // A passphrase is only taken from the posted body, never from the address.
  auto [posted, postedStatus] = r.parseBodyForm();
  (void)postedStatus;
  if (auto given = formValues(posted, "passphrase"); !given.empty()) selection.Passphrase = std::move(given.front());
  return selection;
}

namespace {

const char* fileNameOf(bool encrypt) { return encrypt ? "fingerprint.dat" : "fingerprint.zip"; }

// Packs the selection and streams the fingerprint as the response, telling the
// job (when there is one) what it does and how it ends.
void streamFingerprint(const AppContext& ctx, ResponseWriter& w, BackupSelection selection, BackupJob* job) {
  ThreadLogCapture capture;
  const auto startedAt = std::chrono::steady_clock::now();
  BackupReport report;
  report.Started = logPrefix(static_cast<long long>(std::time(nullptr)));
  report.Started.pop_back();  // the blank before a log line's text
  // Counted for the report whether or not a job watches.
  std::atomic<uint64_t> ownRead{0}, ownSent{0};
  std::atomic<uint64_t>& readCounter = job ? job->bytesRead() : ownRead;
  std::atomic<uint64_t>& sentCounter = job ? job->sentBytes() : ownSent;
  auto failed = [&](int status, const std::string& message) {
    if (job) job->fail(message);
    writePlainError(w, status, message);
  };

  // Before the analysis is published there is nothing to look keys up in:
  // only files are packed.
  std::shared_ptr<const SnapshotData> snap = publishedSnapshot();
  const auto apps = resolve(selection.Apps, snap ? &snap->Apps : nullptr);
  const auto services = resolve(selection.Services, snap ? &snap->Services : nullptr);
  const auto tasks = resolve(selection.Tasks, snap ? &snap->Tasks : nullptr);
  const auto envVars = resolve(selection.EnvVars, snap ? &snap->EnvVars : nullptr);

  BackupSelection estimated = selection;
  estimated.Passphrase.clear();
  ContainerSecret secret{ctx.settings->encryptionKey, std::move(selection.Passphrase)};
  // A passphrase asks for a sealed fingerprint whatever the setting says.
  const bool encrypt = ctx.settings->useFingerprintEncryption || !secret.passphrase.empty();
  report.FileName = fileNameOf(encrypt);
  if (job) job->setFileName(report.FileName);
  ResponseSink sink(w, &sentCounter);
  std::unique_ptr<ChunkSealer> sealer;
  if (encrypt) {
    auto created = ChunkSealer::create(secret, sink, ScryptCost{ctx.settings->passphraseScryptLog2N, 1});
    wipe(secret.passphrase.data(), secret.passphrase.size());
    if (!created) {
      failed(500, "Encryption error: " + created.error().message);
      return;
    }
    sealer = std::move(*created);
  }
  ZipWriter zip(encrypt ? static_cast<OutputSink&>(*sealer) : sink);
  auto zw = ParallelZipWriter::create(zip, ThreadPool::hardwareThreads());
  if (!zw) {
    failed(500, "Could not start packing: " + zw.error().message);
    return;
  }
  (*zw)->countReadsInto(&readCounter);

  w.setHeader("Content-Disposition", std::string("attachment; filename=\"") + fileNameOf(encrypt) + "\"");
  w.setHeader("Content-Type", "application/octet-stream");
  Status status = sink.start();
  // Measured once the browser has the download in hand: it costs a walk of
  // the folders' sizes, far less than packing them.
  if (job && status) job->setEstimate(estimateSelection(*ctx.machine, snap.get(), ctx.sizes, estimated));

  Builder builder(*ctx.machine, **zw, job);
  auto going = [&] { return status && !builder.stopped(); };
  auto stopReason = [&] {
    if (!status) return status.error().message;
    return builder.stopped() ? (*zw)->error()->message : std::string();
  };
  // Packs one item and notes what became of it for the report.
  auto pack = [&](const char* kind, const std::string& name, const auto& packIt) {
    if (!going()) {
      report.Items.push_back({kind, name, "not packed", "packing had stopped", 0, 0});
      return;
    }
    const uint64_t before = readCounter.load();
    const auto began = std::chrono::steady_clock::now();
    packIt();
    Builder::Outcome outcome = builder.takeOutcome();
    if (!going()) outcome = {"failed", "packing stopped: " + stopReason()};
    report.Items.push_back({kind, name, outcome.Outcome, outcome.Reason, readCounter.load() - before,
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()});
  };
  for (const auto& [key, app] : apps) pack("Application", app->DisplayName, [&] { builder.packApp(key, *app); });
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

  if (job) job->setItem("");
  if (status) {
    builder.addManifest();
    status = (*zw)->flush();
  }
  (*zw)->countReadsInto(nullptr);
  if (status) status = zip.close();
  if (status && sealer) status = sealer->finish();
  if (status) status = sink.finish();

  report.BytesRead = readCounter.load();
  report.SentBytes = sentCounter.load();
  report.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
  if (status) {
    report.Outcome = "complete";
  } else {
    logLine("The fingerprint download ended early: " + status.error().message);
    w.abort();
    report.Outcome = sink.browserGone() ? "abandoned" : "failed";
    report.Reason = sink.browserGone() ? "The browser stopped taking the download: " + status.error().message
                                       : "Packing failed: " + status.error().message;
  }
  std::string reportPath;
  if (!ctx.reportDir.empty()) {
    report.LogLines = capture.lines();
    auto saved =
        saveBackupReport(*ctx.machine->files, ctx.reportDir, reportStamp(report.Started), backupReportText(report));
    if (saved) {
      reportPath = utf8FromPath(*saved);
      logLine("The backup report is in " + reportPath);
    } else {
      logLine("Could not save the backup report: " + saved.error().message);
    }
  }
  if (!job) return;
  job->setReport(std::move(report.Items), reportPath);
  if (status) {
    job->finish();
  } else if (sink.browserGone()) {
    job->abandon(report.Reason);
  } else {
    job->fail(report.Reason);
  }
}

constexpr char kNothingToPack[] =
    "Nothing to pack: tick at least one application, service, task, variable, file or folder";

}  // namespace

void handleDownload(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    writePlainError(w, 405, "Invalid method");
    return;
  }
  w.addHeader("Set-Cookie", "fileDownload=true; path=/");
  BackupSelection selection = selectionOf(r);
  if (selection.empty()) {
    writePlainError(w, 400, kNothingToPack);
    return;
  }
  streamFingerprint(ctx, w, std::move(selection), nullptr);
}

void handleBackupStart(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    writePlainError(w, 405, "Invalid method");
    return;
  }
  BackupSelection selection = selectionOf(r);
  if (selection.empty()) {
    writePlainError(w, 400, kNothingToPack);
    return;
  }
  std::shared_ptr<BackupJob> job = ctx.backupJobs->create(std::move(selection));
  OrderedJson reply;
  reply["job"] = job->id();
  writeJsonReply(w, toJsonLine(reply));
}

namespace {

// The job the request names with "?job=", or a 404 answer and nullptr.
std::shared_ptr<BackupJob> namedJob(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  auto id = r.queryValue("job");
  std::shared_ptr<BackupJob> job = id ? ctx.backupJobs->find(*id) : nullptr;
  if (!job) writePlainError(w, 404, "No such fingerprint job; make the fingerprint again from the selection page");
  return job;
}

}  // namespace

void handleBackupState(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  std::shared_ptr<BackupJob> job = namedJob(ctx, w, r);
  if (!job) return;
  writeJsonReply(w, toJsonLine(jobReportJson(job->report())));
}

void handleBackupFingerprint(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  std::shared_ptr<BackupJob> job = namedJob(ctx, w, r);
  if (!job) return;
  auto selection = job->start();
  if (!selection) {
    writePlainError(w, 409, "This fingerprint has been handed out already; make a new one from the selection page");
    return;
  }
  streamFingerprint(ctx, w, std::move(*selection), job.get());
}

OrderedJson jobReportJson(const JobReport& report) {
  OrderedJson j;
  j["state"] = jobStateName(report.State);
  j["item"] = report.Item;
  j["bytesRead"] = report.BytesRead;
  j["estimatedBytes"] = report.EstimatedBytes ? OrderedJson(*report.EstimatedBytes) : OrderedJson(nullptr);
  j["elapsedSeconds"] = report.ElapsedSeconds;
  j["secondsLeft"] = report.SecondsLeft ? OrderedJson(*report.SecondsLeft) : OrderedJson(nullptr);
  j["sentBytes"] = report.SentBytes;
  j["fileName"] = report.FileName;
  j["error"] = report.Error;
  j["reportPath"] = report.ReportPath;
  OrderedJson items = OrderedJson::array();
  for (const auto& item : report.Items) {
    OrderedJson i;
    i["kind"] = item.Kind;
    i["name"] = item.Name;
    i["outcome"] = item.Outcome;
    i["reason"] = item.Reason;
    i["bytesRead"] = item.BytesRead;
    i["seconds"] = item.Seconds;
    items.push_back(std::move(i));
  }
  j["items"] = std::move(items);
  return j;
}

}  // namespace pvx
