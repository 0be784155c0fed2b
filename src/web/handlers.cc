#include "web/handlers.h"

#include "base/utf8_path.h"

#include <algorithm>
#include <filesystem>
#include <type_traits>

#include "analysis/driver.h"
#include "analysis/inventories.h"
#include "backup/backup_job.h"
#include "backup/sizes.h"
#include "base/embedded.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/file_system.h"
#include "web/pages.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

void writePage(ResponseWriter& w, const std::string& page) {
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(page);
}

// The four check-box tabs of the selection view, in page order.
std::vector<CheckTab> selectionTabs(const SnapshotData& snap) {
  std::vector<std::string> appKeys;
  for (const auto& [key, app] : snap.Apps) appKeys.push_back(key);
  std::stable_sort(appKeys.begin(), appKeys.end(), [&](const std::string& a, const std::string& b) {
    return snap.Apps.at(a).DisplayName < snap.Apps.at(b).DisplayName;
  });

  CheckTab apps{"apps", "Applications", "collection", "Installed Applications", "app", {}};
  for (const auto& key : appKeys) {
    const InstalledApp& app = snap.Apps.at(key);
    apps.Items.push_back(
        {key, app.DisplayName + " (Publisher: " + app.Publisher + ")" + (isUserAppKey(key) ? " (for this user)" : "")});
  }
  // The maps below are ordered by key bytes already.
  CheckTab services{"services", "Services", "gear-fill", "Services", "svc", {}};
  for (const auto& [key, svc] : snap.Services) services.Items.push_back({key, key + " (" + svc.DisplayName + ")"});
  CheckTab tasks{"tasks", "Tasks", "list-check", "Tasks", "task", {}};
  for (const auto& [key, task] : snap.Tasks) tasks.Items.push_back({key, key});
  CheckTab env{"envvars", "Env Vars", "clipboard-data", "Environment Variables", "env", {}};
  for (const auto& [key, value] : snap.EnvVars) env.Items.push_back({key, key + "=\"" + value + "\""});
  return {std::move(apps), std::move(services), std::move(tasks), std::move(env)};
}

std::string_view contentTypeFor(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".css", "text/css; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".woff2", "font/woff2"},            {".woff", "font/woff"},
      {".svg", "image/svg+xml"},           {".png", "image/png"},
      {".ico", "image/x-icon"},
  };
  for (auto [ext, type] : types)
    if (name.ends_with(ext)) return type;
  return "application/octet-stream";
}

}  // namespace

void handleIndex(const AppContext& ctx, ResponseWriter& w, const Request&) {
  std::error_code ec;
  if (fs::exists(ctx.workDir / "fingerprint.dat", ec) || fs::exists(ctx.workDir / "fingerprint.zip", ec)) {
    writeRedirect(w, "/restore", 302);
    return;
  }
  bool done = false;
  int step = 0;
  int total = 0;
  std::string stage, error;
  {
    std::lock_guard lock(globalProgress.Mutex);
    done = globalProgress.Done;
    step = globalProgress.CurrentStep;
    total = globalProgress.TotalSteps;
    stage = globalProgress.CurrentStage;
    error = globalProgress.Error;
  }
  // Taken after the progress lock is released: the two are never held together.
  std::shared_ptr<const SnapshotData> snap = publishedSnapshot();
  done = done && snap != nullptr;

  PageData data;
  data.set("Done", done);
  data.set("CurrentStage", stage);
  data.set("CurrentStep", std::to_string(step));
  data.set("TotalSteps", std::to_string(total));
  data.set("Failed", !error.empty());
  data.set("Error", error);
  if (done) {
    std::vector<std::string> drives = getMountedDrives(*ctx.machine);
    data.set("Tabs", tabList(selectionTabs(*snap)));
    data.set("Drives", textList(drives));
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
      for (const auto& item : report.Items) {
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
    writePlainError(w, 400, "Missing ?path=...");
    return;
  }
  fs::path folder = pathFromUtf8(*raw);
  if (folder.is_relative()) folder = ctx.workDir / folder;

  auto entries = listFolder(folder);
  if (!entries) {
    writePlainError(w, 500, "Cannot read " + quote(*raw) + ": " + entries.error().message);
    return;
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& e : *entries) {
    OrderedJson item;
    item["name"] = e.name;
    // A link is listed as what it is, not as its target: junctions such as
    // "Application Data" would otherwise lead the user round in circles.
    item["isDir"] = e.kind == FileKind::Folder && !e.isLink;
    list.push_back(std::move(item));
  }
  writeJsonReply(w, toJsonLine(list));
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
  OrderedJson reply;
  reply["bytes"] = ItemSizer(*ctx.machine).path(*raw);
  writeJsonReply(w, toJsonLine(reply));
}

}  // namespace pvx
