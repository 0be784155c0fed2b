/*
 * Turns the restore records into page data and hands it to the page engine, one template for each
 * render function. Records are only read, and each render call builds its own PageData, so no
 * state lasts between calls. Conditions that need more than one field are worked out here and
 * passed as booleans such as "CanUndo". The listing and error pages both pass their data through
 * setRestoresNotice before rendering, so its key names must not clash with theirs.
 */
#include "web/restore_pages.h"

#include <cstdio>
#include <iterator>

namespace pvx {

Result<std::string> renderRestoreListing(const PageSet& pages, const RestoreListing& listing) {
  // One row for each tab. The entries are held by reference, so the table must not outlive the
  // listing; the order of the rows is the order of the tabs.
  struct Kind {
    const std::vector<std::string>& entries;
    const char* id;
    const char* label;
    const char* icon;
    const char* heading;
    // Serves both as the tab's "Field" value and as the first half of the key into listing.Facts,
    // so the two must stay spelled alike.
    const char* field;
  };
  const Kind kinds[] = {
      {listing.AppNames, "apps", "Apps", "collection", "Apps", "app"},
      {listing.SvcNames, "services", "Services", "gear-fill", "Services", "svc"},
      {listing.TaskNames, "tasks", "Tasks", "list-check", "Tasks", "task"},
      {listing.EnvVarKeys, "envvars", "Env Vars", "clipboard-data", "Environment Variables", "env"},
      {listing.FilePaths, "files", "Files", "folder2-open", "Individual Files", "file"},
      {listing.UserFolders, "userfolders", "Your Folders", "person-fill", "Your Folders", "known"},
  };
  // An empty list gets neither tab nor pane; the first present tab is active.
  // Each row shows what restoring the item writes and what it would change.
  PageData tabs{PageData::type::list};
  for (const auto& k : kinds) {
    if (k.entries.empty()) continue;
    PageData items{PageData::type::list};
    for (const auto& name : k.entries) {
      // The key pairs field and name, so an app and a service of the same name keep separate
      // facts. With no match, both lists below are set empty rather than left out.
      auto facts = listing.Facts.find({k.field, name});
      PageData item;
      item.set("Value", name);
      item.set("Text", name);
      item.set("Writes", textList(facts != listing.Facts.end() ? facts->second.Writes : std::vector<std::string>{}));
      item.set("Warnings",
               textList(facts != listing.Facts.end() ? facts->second.Warnings : std::vector<std::string>{}));
      items.push_back(item);
    }
    PageData tab;
    tab.set("Id", k.id);
    tab.set("Label", k.label);
    tab.set("Icon", k.icon);
    tab.set("Heading", k.heading);
    tab.set("Field", k.field);
    // Must be read before the push_back below: the list is still empty only for the first tab
    // added. If there are no apps, "services" becomes the active one.
    tab.set("Active", tabs.is_empty_list());
    tab.set("Items", items);
    tabs.push_back(tab);
  }
  PageData data;
  data.set("HasTabs", !tabs.is_empty_list());
  data.set("Tabs", tabs);
  data.set("Unprotected", listing.Unprotected);
  // Either half is enough: with only MadeAt known, the origin is still shown and the computer gets
  // the fallback name.
  data.set("HasOrigin", !listing.MadeOn.empty() || !listing.MadeAt.empty());
  data.set("MadeOn", listing.MadeOn.empty() ? std::string("an unnamed computer") : listing.MadeOn);
  data.set("MadeAt", listing.MadeAt);
  data.set("HasMadeAt", !listing.MadeAt.empty());
  data.set("MadeHere", listing.MadeHere);
  setRestoresNotice(data, listing.Restores);
  data.set("Received", listing.Received);
  return pages.render("restore.html", data);
}

namespace {

// The colour of an item's outcome: green for restored, red for failed, blue for
// a value this machine kept on purpose, grey for skipped.
const char* badgeColour(const std::string& outcome) {
  if (outcome == "restored") return "success";
  if (outcome == "failed") return "danger";
  if (outcome == "kept") return "info";
  // Any outcome not matched exactly above, an empty one included, ends up grey.
  return "secondary";
}

}  // namespace

Result<std::string> renderRestoreComplete(const PageSet& pages, const RestoreResult& result) {
  PageData data;
  data.set("Title", result.Title);
  data.set("Errors", textList(result.Errors));
  data.set("Running", result.Running);
  data.set("JobId", result.JobId);
  // While the run goes, all three outcome flags stay false. Afterwards, success is judged by
  // Errors alone and not by the items' outcomes, so a failure must have its line there to hold
  // back "Succeeded".
  data.set("NothingSelected", !result.Running && result.NothingSelected);
  data.set("HasErrors", !result.Running && !result.Errors.empty());
  data.set("Succeeded", !result.Running && !result.NothingSelected && result.Errors.empty());
  PageData items{PageData::type::list};
  for (const auto& item : result.Items) {
    PageData entry;
    entry.set("Kind", item.Kind);
    entry.set("Name", item.Name);
    entry.set("Outcome", item.Outcome);
    entry.set("Badge", badgeColour(item.Outcome));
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
  data.set("Journal", result.Journal);
  data.set("HasJournal", !result.Journal.empty());
  data.set("JournalId", result.JournalId);
  // An undo run is not itself offered for undoing, and without a journal id there is nothing to
  // undo from.
  data.set("CanUndo", !result.Running && !result.Undo && !result.JournalId.empty() && !result.NothingSelected);
  data.set("Undo", result.Undo);
  data.set("KeptSome", result.KeptSome);
  PageData retry{PageData::type::list};
  for (const auto& [field, name] : result.RetryFields) {
    PageData f;
    f.set("Field", field);
    f.set("Name", name);
    retry.push_back(f);
  }
  // The retry writes to the same journal, hence the need for its id as well as for failed items.
  data.set("CanRetry", !result.Running && !result.Undo && !result.RetryFields.empty() && !result.JournalId.empty());
  data.set("RetryFields", retry);
  data.set("Existing", result.Existing.empty() ? std::string("overwrite") : result.Existing);
  return pages.render("restore_complete.html", data);
}

Result<std::string> renderRestoreError(const PageSet& pages, const RestoreListingError& error) {
  PageData data;
  data.set("Heading", error.Heading);
  data.set("Detail", error.Detail);
  data.set("AskPassphrase", error.AskPassphrase);
  setRestoresNotice(data, error.Restores);
  data.set("OfferReceive", error.OfferReceive);
  return pages.render("restore_error.html", data);
}

void setRestoresNotice(PageData& data, const RestoresNotice& notice) {
  data.set("HasRestores", notice.Count > 0);
  // A count of 1 gives "1 restore"; 0 and 2 give "0 restores" and "2 restores".
  data.set("RestoresCount", std::to_string(notice.Count) + (notice.Count == 1 ? " restore" : " restores"));
  data.set("RestoresSize", notice.Size);
  data.set("StoppedRestore", notice.Stopped);
  data.set("StoppedId", notice.StoppedId);
  data.set("StoppedExisting", notice.Existing);
  data.set("StoppedStarted", notice.StoppedStarted);
  data.set("StoppedFingerprint",
           notice.StoppedFingerprint.empty() ? std::string("a fingerprint") : notice.StoppedFingerprint);
  data.set("StoppedDone", textList(notice.Done));
  data.set("StoppedHasDone", !notice.Done.empty());
  data.set("StoppedNotDone", textList(notice.NotDone));
  data.set("StoppedHasNotDone", !notice.NotDone.empty());
  data.set("CanFinish", !notice.FinishFields.empty());
  // Explains why finishing is not on offer: with two items in NotDone but another fingerprint
  // beside the program, FinishFields is empty, so "CanFinish" is false and this is true.
  data.set("FinishNeedsFingerprint", notice.Stopped && notice.FingerprintGone && !notice.NotDone.empty());
  PageData fields{PageData::type::list};
  for (const auto& [field, name] : notice.FinishFields) {
    PageData f;
    f.set("Field", field);
    f.set("Name", name);
    fields.push_back(f);
  }
  data.set("FinishFields", fields);
}

}  // namespace pvx
