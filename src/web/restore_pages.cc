#include "web/restore_pages.h"

namespace pvx {

Result<std::string> renderRestoreListing(const PageSet& pages, const RestoreListing& listing) {
  PageData data;
  data.set("AppNames", textList(listing.AppNames));
  data.set("SvcNames", textList(listing.SvcNames));
  data.set("TaskNames", textList(listing.TaskNames));
  data.set("EnvVarKeys", textList(listing.EnvVarKeys));
  data.set("FilePaths", textList(listing.FilePaths));
  return pages.render("restore.html", data);
}

Result<std::string> renderRestoreComplete(const PageSet& pages, const RestoreResult& result) {
  PageData data;
  data.set("Title", result.Title);
  data.set("Errors", textList(result.Errors));
  data.set("HasErrors", !result.Errors.empty());
  return pages.render("restore_complete.html", data);
}

}  // namespace pvx
