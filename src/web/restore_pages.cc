#include "web/restore_pages.h"

#include <cstdio>
#include <iterator>

namespace pvx {
namespace {

std::vector<CheckItem> checkItems(const std::vector<std::string>& entries) {
  std::vector<CheckItem> items;
  items.reserve(entries.size());
  for (const auto& e : entries) items.push_back({e, e});
  return items;
}

}  // namespace

Result<std::string> renderRestoreListing(const PageSet& pages, const RestoreListing& listing) {
  struct Kind {
    const std::vector<std::string>& entries;
    const char* id;
    const char* label;
    const char* icon;
    const char* heading;
    const char* field;
  };
  const Kind kinds[] = {
      {listing.AppNames, "apps", "Apps", "collection", "Apps", "app"},
      {listing.SvcNames, "services", "Services", "gear-fill", "Services", "svc"},
      {listing.TaskNames, "tasks", "Tasks", "list-check", "Tasks", "task"},
      {listing.EnvVarKeys, "envvars", "Env Vars", "clipboard-data", "Environment Variables", "env"},
      {listing.FilePaths, "files", "Files", "folder2-open", "Individual Files", "file"},
  };
  // An empty list gets neither tab nor pane; the first present tab is active.
  std::vector<CheckTab> tabs;
  for (const auto& k : kinds)
    if (!k.entries.empty()) tabs.push_back({k.id, k.label, k.icon, k.heading, k.field, checkItems(k.entries)});
  PageData data;
  data.set("HasTabs", !tabs.empty());
  data.set("Tabs", tabList(tabs));
  data.set("Unprotected", listing.Unprotected);
  return pages.render("restore.html", data);
}

Result<std::string> renderRestoreComplete(const PageSet& pages, const RestoreResult& result) {
  PageData data;
  data.set("Title", result.Title);
  data.set("Errors", textList(result.Errors));
  data.set("Running", result.Running);
  data.set("JobId", result.JobId);
  data.set("NothingSelected", !result.Running && result.NothingSelected);
  data.set("HasErrors", !result.Running && !result.Errors.empty());
  data.set("Succeeded", !result.Running && !result.NothingSelected && result.Errors.empty());
  PageData items{PageData::type::list};
  for (const auto& item : result.Items) {
    PageData entry;
    entry.set("Kind", item.Kind);
    entry.set("Name", item.Name);
    entry.set("Outcome", item.Outcome);
    entry.set("Badge", item.Outcome == "restored" ? "success" : item.Outcome == "failed" ? "danger" : "secondary");
    entry.set("Size", item.Size);
    entry.set("Time", item.Time);
    entry.set("Problems", textList(item.Problems));
    entry.set("Notes", textList(item.Notes));
    items.push_back(entry);
  }
  data.set("HasItems", !result.Items.empty());
  data.set("Items", items);
  data.set("ReportFile", result.ReportFile);
  data.set("HasReportFile", !result.ReportFile.empty());
  data.set("ReportError", result.ReportError);
  data.set("HasReportError", !result.ReportError.empty());
  return pages.render("restore_complete.html", data);
}

Result<std::string> renderRestoreError(const PageSet& pages, const RestoreListingError& error) {
  PageData data;
  data.set("Heading", error.Heading);
  data.set("Detail", error.Detail);
  data.set("AskPassphrase", error.AskPassphrase);
  return pages.render("restore_error.html", data);
}

}  // namespace pvx
