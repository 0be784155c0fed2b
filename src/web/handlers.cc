#include "web/handlers.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <type_traits>

#include "analysis/analysis_store.h"
#include "analysis/inventories.h"
#include "backup/backup_job.h"
#include "backup/sizes.h"
#include "base/embedded.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "inventory/user_folders.h"
#include "platform/file_system.h"
#include "web/pages.h"
#include "web/selection.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

void writePage(ResponseWriter& w, const std::string& page) {
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(page);
}

// A drive letter alone names the drive's root here, not the drive's current
// folder as Windows would read it: the program has none to offer.
std::string withDriveRoot(const std::string& path) {
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (path.size() == 2 && isLetter(path[0]) && path[1] == ':') return path + "\\";
  return path;
}

std::string_view contentTypeFor(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
  };
  for (auto [ext, type] : types)
    if (name.ends_with(ext)) return type;
  return "application/octet-stream";
}

}  // namespace

void handleIndex(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  // "/?new=1": the user, on the computer that made the fingerprint beside the
  // program, chose to make a new one instead of restoring it.
  const bool newFingerprint = r.queryValue("new").has_value();
  FileSystem& files = *ctx.machine->files;
  if (!newFingerprint &&
      (files.status(ctx.workDir / "fingerprint.dat") || files.status(ctx.workDir / "fingerprint.zip"))) {
    writeRedirect(w, "/restore", 302);
    return;
  }
  const AnalysisProgress progress = ctx.analysis->progress();
  // Taken after the progress lock is released: the two are never held together.
  std::shared_ptr<const SnapshotData> snap = ctx.analysis->snapshot();
  const bool done = progress.Done && snap != nullptr;

  PageData data;
  data.set("Done", done);
  data.set("CurrentStage", progress.CurrentStage);
  data.set("CurrentStep", std::to_string(progress.CurrentStep));
  data.set("TotalSteps", std::to_string(progress.TotalSteps));
  data.set("Failed", !progress.Error.empty());
  data.set("Error", progress.Error);
  if (done) {
    std::vector<std::string> drives = getMountedDrives(*ctx.machine);
    data.set("Tabs", selectionTabList(selectionTabs(*ctx.machine->files, *snap, windowsFolderOf(*ctx.machine))));
    data.set("Drives", textList(drives));
    // The user's own folders, offered above the folder browser.
    PageData userFolders{PageData::type::list};
    for (const UserFolder& folder : findUserFolders(*ctx.machine->environment)) {
      PageData row;
      row.set("Name", folder.Name);
      row.set("Path", folder.Path);
      userFolders.push_back(row);
    }
    data.set("HasUserFolders", !userFolders.is_empty_list());
    data.set("UserFolders", userFolders);
    // Without drive letters (the native build) the root "/" is the only drive.
    data.set("StartPath", drives == std::vector<std::string>{"/"} ? "/" : "C:\\");
  }
  auto page = ctx.pages->render("index.html", data);
  if (!page) {
    writePlainError(w, 500, "template error: " + page.error().message);
    return;
  }
  writePage(w, *page);
}

void handleProgress(const AppContext& ctx, ResponseWriter& w, const Request&) {
  const AnalysisProgress progress = ctx.analysis->progress();
  OrderedJson reply;
  reply["totalSteps"] = progress.TotalSteps;
  reply["currentStep"] = progress.CurrentStep;
  reply["currentStage"] = progress.CurrentStage;
  reply["done"] = progress.Done;
  if (!progress.Error.empty()) reply["error"] = progress.Error;
  writeJsonReply(w, toJsonLine(reply));
}

void handleFingerprintComplete(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  PageData data;
  // The figures of the page's own job, once it has sent its last byte.
  auto id = r.queryValue("job");
  std::shared_ptr<BackupJob> job = id && ctx.backupJobs ? ctx.backupJobs->find(*id) : nullptr;
  if (job) {
    JobReport report = job->report();
    if (report.State == JobState::Done) {
      data.set("Sent", true);
      data.set("FileName", report.FileName);
      data.set("Size", formatSize(report.SentBytes));
      data.set("Bytes", std::to_string(report.SentBytes));
      data.set("Read", formatSize(report.BytesRead));
      data.set("Seconds", std::to_string(static_cast<long long>(report.ElapsedSeconds + 0.5)));
      PageData items{PageData::type::list};
      bool incomplete = false;
      for (const auto& item : report.Items) {
        incomplete = incomplete || item.Outcome != "moved";
        PageData row;
        row.set("Kind", item.Kind);
        row.set("Name", item.Name);
        row.set("Outcome", item.Outcome);
        row.set("Moved", item.Outcome == "moved");
        row.set("Reason", item.Reason);
        row.set("HasReason", !item.Reason.empty());
        row.set("Size", formatSize(item.BytesRead));
        items.push_back(row);
      }
      data.set("Items", items);
      data.set("Incomplete", incomplete);
      data.set("ReportPath", report.ReportPath);
      data.set("HasReportPath", !report.ReportPath.empty());
    }
  }
  auto page = ctx.pages->render("fingerprint_complete.html", data);
  if (!page) {
    writePlainError(w, 500, "Template error: " + page.error().message);
    return;
  }
  writePage(w, *page);
}

bool serveAsset(ResponseWriter& w, const Request& r) {
  constexpr std::string_view prefix = "/assets/";
  if (!r.path.starts_with(prefix)) return false;
  std::string_view name = std::string_view(r.path).substr(prefix.size());
  for (const auto& file : assetFiles()) {
    if (file.name != name) continue;
    w.setHeader("Content-Type", std::string(contentTypeFor(name)));
    w.setHeader("X-Content-Type-Options", "nosniff");
    // The files never change within one build of the program.
    w.setHeader("Cache-Control", "max-age=86400");
    w.writeHeader(200);
    w.write(file.data);
    return true;
  }
  return false;
}

void handleBrowse(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  auto raw = r.queryValue("path");
  if (!raw && !parseUrlEncoded(r.rawQuery).second) {
    writePlainError(w, 400, "The folder's path could not be read from the request: it holds a broken %-escape.");
    return;
  }
  if (!raw || raw->empty()) {
    writePlainError(w, 400, "Type the full path of a folder, such as C:\\Users.");
    return;
  }
  const std::string typed = withDriveRoot(*raw);
  fs::path folder = pathFromUtf8(typed);
  // A relative path would be read against the program's own folder, which is
  // never what the user meant.
  if (folder.is_relative()) {
    writePlainError(w, 400, quotePath(typed) + " is not a full path: start it with a drive, such as C:\\.");
    return;
  }

  FileSystem& files = *ctx.machine->files;
  auto listed = files.list(folder);
  if (!listed) {
    writePlainError(w, 500, "Cannot read " + quotePath(typed) + ": " + listed.error().message);
    return;
  }
  struct Entry {
    std::string name;
    bool isDir;
    std::optional<uint64_t> size;
    std::optional<long long> modified;
  };
  std::vector<Entry> entries;
  for (const auto& child : *listed) {
    // A link is listed as what it is, not as its target: junctions such as
    // "Application Data" would otherwise lead the user round in circles.
    Entry e{child.name, child.kind == FileKind::Folder && !child.isLink, std::nullopt, std::nullopt};
    if (auto status = files.status(folder / pathFromUtf8(child.name))) {
      if (!e.isDir) e.size = status->size;
      e.modified = status->modTime;
    }
    entries.push_back(std::move(e));
  }
  // Folders first, each group by name.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.isDir > b.isDir; });
  OrderedJson list = OrderedJson::array();
  for (const auto& e : entries) {
    OrderedJson item;
    item["name"] = e.name;
    item["isDir"] = e.isDir;
    item["size"] = e.size ? OrderedJson(*e.size) : OrderedJson(nullptr);
    item["modified"] = e.modified ? OrderedJson(*e.modified) : OrderedJson(nullptr);
    list.push_back(std::move(item));
  }
  writeJsonReply(w, toJsonLine(list));
}

void handleFreeSpace(const AppContext& ctx, ResponseWriter& w, const Request&) {
  fs::path folder = ctx.machine->files->absolute(ctx.workDir).value_or(ctx.workDir).lexically_normal();
  // "." made absolute ends in a separator; the page names the folder itself.
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  Result<uint64_t> free = ctx.machine->files->freeSpace(folder);
  OrderedJson reply;
  reply["folder"] = utf8FromPath(folder);
  if (free) {
    reply["bytes"] = *free;
  } else {
    reply["bytes"] = nullptr;
    reply["error"] = "Cannot tell the free space of " + quotePath(utf8FromPath(folder)) + ": " + free.error().message;
  }
  writeJsonReply(w, toJsonLine(reply));
}

void handleSizes(const AppContext& ctx, ResponseWriter& w, const Request&) {
  if (!ctx.sizes) {
    writeJsonReply(w, "{\"complete\":false,\"sizes\":{}}\n");
    return;
  }
  writeJsonReply(w, ctx.sizes->json());
}

void handlePathSize(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  auto raw = r.queryValue("path");
  if (!raw || raw->empty()) {
    writePlainError(w, 400, "Missing ?path=...");
    return;
  }
  // The path as packing will take it.
  // A folder's file count too, shown beside the user's own folders.
  OrderedJson reply;
  const auto path = pathFromUtf8(*raw);
  if (auto status = ctx.machine->files->status(path); status && status->kind == FileKind::Folder) {
    const FolderTally tally = folderTally(*ctx.machine->files, path);
    reply["bytes"] = tally.bytes;
    reply["files"] = tally.files;
  } else {
    reply["bytes"] = ItemSizer(*ctx.machine, ctx.folders).path(*raw);
  }
  writeJsonReply(w, toJsonLine(reply));
}

}  // namespace pvx
