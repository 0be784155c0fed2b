/*
 * Renders the embedded templates through PageSet and the restore page functions, then searches the
 * HTML for exact fragments. Tests that render take their pages from embeddedPages and fill the
 * page's record by hand. Because the fragments include markup, class names and sometimes line
 * feeds, a change to a template's layout can fail a test even when the visible text stays the
 * same. Many checks come in pairs: what one state must show, another must not.
 */
#include "web/pages.h"

#include <gtest/gtest.h>

#include "web/restore_pages.h"

namespace pvx {
namespace {

// Moves on by one character after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

PageSet embeddedPages() {
  auto pages = PageSet::parse(templateFiles());
  // EXPECT and not ASSERT, since ASSERT returns without a value and so works only in void
  // functions. The error text is read only when the check fails.
  EXPECT_TRUE(pages.has_value()) << pages.error().message;
  return pages ? std::move(*pages) : PageSet{};
}

TEST(Pages, EmbeddedSetParsesAndEscapesValues) {
  auto pages = embeddedPages();
  PageData data;
  data.set("Done", false);
  // Holds the five characters that HTML text and quoted attributes need escaped, so the expected
  // fragment below shows each of them escaped exactly once.
  data.set("CurrentStage", "<b>\"x\" & 'y'</b>");
  data.set("CurrentStep", "0");
  data.set("TotalSteps", "3");
  auto html = pages.render("index.html", data);
  ASSERT_TRUE(html.has_value());
  EXPECT_NE(html->find("&lt;b&gt;&quot;x&quot; &amp; &apos;y&apos;&lt;/b&gt;"), std::string::npos);
  EXPECT_FALSE(pages.render("nope.html", data).has_value());
}

TEST(Pages, ParseFailureNamesTheFile) {
  // The section is opened but never closed, which makes the template invalid, so parse returns the
  // error instead of a set.
  std::vector<EmbeddedFile> files{{"templates/bad.html", "{{#open}} never closed"}};
  auto pages = PageSet::parse(files);
  ASSERT_FALSE(pages.has_value());
  EXPECT_NE(pages.error().message.find("bad.html"), std::string::npos);
}

// Values reach the browser only as HTML text or quoted attributes: no page puts
// a template tag inside a script, where the engine's escaping would not hold.
TEST(Pages, NoTemplateValueInsideAScript) {
  for (const auto& file : templateFiles()) {
    std::string_view text = file.data;
    for (size_t open = text.find("<script"); open != std::string_view::npos; open = text.find("<script", open + 1)) {
      size_t close = text.find("</script>", open);
      // Stops the test here, because without an end tag the length taken below would have no
      // meaning.
      ASSERT_NE(close, std::string_view::npos) << file.name;
      // The range begins at the opening tag itself, so a template tag in one of its attributes,
      // such as src, fails as well as one in the script's text.
      EXPECT_EQ(text.substr(open, close - open).find("{{"), std::string_view::npos) << file.name;
    }
  }
}

// Every page the program shows: the progress and selection views, the
// download's completion page, the restore listing and both results pages.
std::vector<std::string> renderEveryPage(const PageSet& pages) {
  // A name missing from the record counts as false in a template, so the empty record and this one
  // render index.html in both of its states.
  PageData selection;
  selection.set("Done", true);
  return {
      *pages.render("index.html", PageData{}),
      *pages.render("index.html", selection),
      *pages.render("fingerprint_complete.html", PageData{}),
      *renderRestoreListing(pages, RestoreListing{}),
      *renderRestoreComplete(pages, RestoreResult{}),
      *renderRestoreComplete(pages, RestoreResult{{}, {"App x: failed"}}),
      *renderRestoreComplete(pages, RestoreResult{.Running = true, .JobId = "1"}),
      *renderRestoreError(pages, RestoreListingError{"Heading", "Detail", true}),
  };
}

TEST(Pages, EveryPageHasTheCommonFrame) {
  auto pages = embeddedPages();
  for (const auto& html : renderEveryPage(pages)) {
    // The fragments are compared byte for byte. The last one holds a line feed and two blanks, so
    // rewrapping that sentence in the template fails the test.
    for (const char* part :
         {".pvx-navbar { background-color: #005494; }",
          "<img src=\"/assets/logo.svg\" alt=\"Portavex logo\" width=\"100\" height=\"70\"",
          "<b>Portavex for Windows</b>", "<a class=\"navbar-brand d-flex align-items-center\" href=\"/\">",
          "<link rel=\"icon\" type=\"image/svg+xml\" href=\"/assets/icon.svg\">",
          "<script src=\"/assets/bootstrap/bootstrap.bundle.min.js\"></script>",
          "cannot guarantee that every\n  application, service or scheduled task is covered"})
      EXPECT_NE(html.find(part), std::string::npos) << part;
  }
}

TEST(Pages, TheFrameAsksAStandardUserToRunAsAdministrator) {
  const std::string banner =
      "<i class=\"bi bi-shield-exclamation me-2\"></i>Restoring needs administrator rights; start Portavex with Run "
      "as administrator";
  auto pages = embeddedPages();
  // NotElevated is false by default, so no page may show the banner yet. The short search text
  // also catches a banner whose wording differs from the full one above.
  for (const auto& html : renderEveryPage(pages)) EXPECT_EQ(html.find("Restoring needs"), std::string::npos);
  // render reads the frame at each call, so the same page set shows the banner from here on
  // without being parsed again.
  pages.setFrame({.NotElevated = true});
  for (const auto& html : renderEveryPage(pages)) {
    // Exactly one: a page that included the banner itself besides the frame would show it twice.
    EXPECT_EQ(countOf(html, banner), 1u) << html;
    // Right below the navigation bar, before the page's own content.
    EXPECT_LT(html.find("</nav>"), html.find(banner));
    EXPECT_LT(html.find(banner), html.find("<main"));
  }
}

TEST(RestorePages, TabsOnlyForNonEmptyListsFirstOneActive) {
  auto pages = embeddedPages();
  // The listings below are filled by position: apps, services, tasks, environment variables,
  // files, then user folders. A member added in the middle of RestoreListing would shift the
  // values into the wrong lists.
  struct Case {
    RestoreListing listing;
    std::vector<std::string> tabs;  // the tab ids expected, in order
  } cases[] = {
      {{}, {}},
      {{{}, {}, {}, {}, {"C:\\Users\\me\\notes.txt"}}, {"files"}},
      {{{}, {"Spooler"}, {}, {"Path"}, {}}, {"services", "envvars"}},
      {{{"App"}, {"Svc"}, {"Task"}, {"Env"}, {"C:\\f"}}, {"apps", "services", "tasks", "envvars", "files"}},
      {{{}, {}, {}, {}, {"C:\\f"}, {"Documents"}}, {"files", "userfolders"}},
  };
  for (const auto& c : cases) {
    auto html = renderRestoreListing(pages, c.listing);
    ASSERT_TRUE(html.has_value()) << html.error().message;
    EXPECT_NE(html->find("Select which items you would like to restore, then click <em>Restore Selected</em>."),
              std::string::npos);
    EXPECT_NE(html->find("<i class=\"bi bi-download\"></i> Restore Selected</button>"), std::string::npos);
    // Counting the buttons and panes rules out extra tabs, which the search by id further down
    // would not notice.
    EXPECT_EQ(countOf(*html, "data-bs-toggle=\"pill\""), c.tabs.size());
    EXPECT_EQ(countOf(*html, "role=\"tabpanel\""), c.tabs.size());
    // An empty listing must leave out the tab bar altogether, not render an empty one.
    EXPECT_EQ(html->find("nav nav-pills") != std::string::npos, !c.tabs.empty());
    size_t last = 0;
    for (size_t i = 0; i < c.tabs.size(); ++i) {
      // Only the first tab may be active. For services and envvars, the envvars button must be
      // found with the class "nav-link" alone, so a second active tab fails the search.
      std::string button =
          std::string("<button class=\"nav-link") + (i == 0 ? " active" : "") + "\" id=\"" + c.tabs[i] + "-tab\"";
      size_t at = html->find(button);
      ASSERT_NE(at, std::string::npos) << button;
      // last is the position of the button before, so the buttons must stand in the page in the
      // expected order.
      EXPECT_GT(at, last);
      last = at;
      std::string pane =
          std::string("<div class=\"tab-pane fade") + (i == 0 ? " show active" : "") + "\" id=\"" + c.tabs[i] + "\"";
      EXPECT_NE(html->find(pane), std::string::npos) << pane;
    }
  }
}

TEST(RestorePages, EntriesAreShownAndPostedBackExactly) {
  auto pages = embeddedPages();
  RestoreListing listing;
  // The browser undoes the escaping when it reads the value attribute, so the form posts the name
  // exactly as it is listed here. The same text is shown as the label, escaped in the same way.
  listing.AppNames = {"Tom's <App> & \"Co\""};
  // The first path ends in a backslash right before the attribute's closing quote. HTML gives a
  // backslash no special meaning there, so it must come out unchanged.
  listing.FilePaths = {"C:\\Users\\me\\", "C:\\a&b\\<x>.txt"};
  auto html = renderRestoreListing(pages, listing);
  ASSERT_TRUE(html.has_value());
  for (const char* part :
       {"<i class=\"bi bi-collection\"></i> Apps</button>", "<h4>Apps</h4>",
        "<i class=\"bi bi-folder2-open\"></i> Files</button>", "<h4>Individual Files</h4>",
        "type=\"checkbox\" name=\"app\" value=\"Tom&apos;s &lt;App&gt; &amp; &quot;Co&quot;\">Tom&apos;s &lt;App&gt; "
        "&amp; &quot;Co&quot;</label>",
        "type=\"checkbox\" name=\"file\" value=\"C:\\Users\\me\\\">C:\\Users\\me\\</label>",
        "type=\"checkbox\" name=\"file\" value=\"C:\\a&amp;b\\&lt;x&gt;.txt\">C:\\a&amp;b\\&lt;x&gt;.txt</label>"})
    EXPECT_NE(html->find(part), std::string::npos) << part;
  // No box is ticked; of the choice for existing files, "overwrite" is.
  EXPECT_EQ(countOf(*html, " checked"), 1u);
  EXPECT_NE(html->find("name=\"existing\" id=\"existing-overwrite\" value=\"overwrite\" checked>"), std::string::npos);
}

// Each row tells what the item writes and warns of what is here already; the
// page says where and when the fingerprint was made, offers a new one on that
// computer, and says plainly what a fingerprint sealed with the built-in key means.
TEST(RestorePages, RowsTellWhatTheyWriteAndThePageWhereTheFingerprintComesFrom) {
  auto pages = embeddedPages();
  RestoreListing listing;
  listing.SvcNames = {"NoteSvc"};
  listing.EnvVarKeys = {"HKCU:Path", "JAVA_HOME"};
  // Facts are keyed by a short kind and the item's name as it is listed. The first list holds what
  // restoring writes, the second the warnings about what exists here.
  listing.Facts[{"svc", "NoteSvc"}] = {{"Service NoteSvc", "Program C:\\Notes\\svc.exe"},
                                       {"A service named NoteSvc exists here"}};
  listing.Facts[{"env", "HKCU:Path"}] = {{"User variable Path = C:\\A"}, {}};
  listing.MadeOn = "OLD-PC";
  listing.MadeAt = "2026-12-15 19:30:26 UTC";
  auto html = renderRestoreListing(pages, listing);
  ASSERT_TRUE(html.has_value());
  for (const char* part : {
           "<div class=\"small text-muted ms-4 pvx-writes\">Service NoteSvc</div>",
           "<div class=\"small text-muted ms-4 pvx-writes\">Program C:\\Notes\\svc.exe</div>",
           "<i class=\"bi bi-exclamation-triangle\"></i> A service named NoteSvc exists here</div>",
           "<div class=\"small text-muted ms-4 pvx-writes\">User variable Path = C:\\A</div>",
           "This fingerprint was made on <strong>OLD-PC</strong> on 2026-12-15 19:30:26 UTC.",
       })
    EXPECT_NE(html->find(part), std::string::npos) << part << "\n" << *html;
  // The one warning is the service's; the empty second list of HKCU:Path must add none. The three
  // lines counted next are two for the service and one for the variable.
  EXPECT_EQ(countOf(*html, "pvx-warning"), 1u);
  EXPECT_EQ(countOf(*html, "pvx-writes"), 3u);  // JAVA_HOME has no facts: its name alone
  // Neither flag is set yet, so the offer and the notice must both be absent. The second rendering
  // looks for the same texts with the flags on.
  EXPECT_EQ(html->find("Create a new fingerprint instead"), std::string::npos);
  EXPECT_EQ(html->find("Unprotected fingerprint"), std::string::npos);

  // Only the two flags change before the listing is rendered again, so what appears now is due to
  // them.
  listing.MadeHere = true;
  listing.Unprotected = true;
  html = renderRestoreListing(pages, listing);
  ASSERT_TRUE(html.has_value());
  for (const char* part : {
           "This fingerprint was made on this computer, <strong>OLD-PC</strong>, on 2026-12-15 19:30:26 UTC.",
           "<a id=\"new-fingerprint\" href=\"/?new=1\" class=\"btn btn-outline-primary btn-sm\"><i class=\"bi "
           "bi-plus-circle\"></i> Create a new fingerprint instead</a>",
           "Unprotected fingerprint",
           "Anyone who has Portavex could have read it, made it or changed it.",
       })
    EXPECT_NE(html->find(part), std::string::npos) << part;

  // An older fingerprint does not say where it comes from: nothing is claimed.
  RestoreListing older;
  // MadeOn and MadeAt are not filled in, so the whole origin block must be missing, not shown with
  // blanks in it.
  older.AppNames = {"App"};
  html = renderRestoreListing(pages, older);
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(html->find("fingerprint-origin"), std::string::npos);
}

TEST(RestorePages, ResultShowsEitherTheErrorsOrSuccess) {
  auto pages = embeddedPages();
  // One record type covers three outcomes: no errors, some errors and nothing selected. Each is
  // checked for its own marks and for the absence of the success marks or error marks that belong
  // to another.
  auto success = renderRestoreComplete(pages, RestoreResult{"Restore", {}});
  ASSERT_TRUE(success.has_value());
  EXPECT_NE(success->find("<h4 class=\"alert-heading\"><i class=\"bi bi-check-circle-fill\"></i> Success!</h4>"),
            std::string::npos);
  EXPECT_NE(success->find("Everything was restored successfully. Please reboot this machine."), std::string::npos);
  EXPECT_EQ(success->find("alert-danger"), std::string::npos);

  // The three entries hold angle brackets, an ampersand and single quotes, so the list must escape
  // each entry and keep their order.
  auto failed = renderRestoreComplete(pages, RestoreResult{"Restore", {"app <A>: failed", "svc B & C", "task 'D'"}});
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->find("<i class=\"bi bi-exclamation-triangle-fill\"></i> Restore encountered errors!</h4>"),
            std::string::npos);
  // The items are joined by a line feed and eight blanks, so this fragment depends on the
  // template's indentation.
  EXPECT_NE(failed->find("<li>app &lt;A&gt;: failed</li>\n        <li>svc B &amp; C</li>\n        <li>task "
                         "&apos;D&apos;</li>"),
            std::string::npos);
  EXPECT_EQ(failed->find("alert-success"), std::string::npos);
  EXPECT_EQ(failed->find("Success!"), std::string::npos);

  // The green check and the completion heading only above a success.
  EXPECT_NE(success->find("Your migration is complete"), std::string::npos);
  EXPECT_NE(success->find("bi-check-circle pvx-check-icon"), std::string::npos);
  EXPECT_EQ(failed->find("Your migration is complete"), std::string::npos);
  EXPECT_EQ(failed->find("bi-check-circle pvx-check-icon"), std::string::npos);
  EXPECT_NE(failed->find("Not everything came back"), std::string::npos);

  RestoreResult nothing{"Restore", {}};
  // Without this flag the record equals the one that rendered as a success above, so the flag
  // alone must take away the success marks.
  nothing.NothingSelected = true;
  auto none = renderRestoreComplete(pages, nothing);
  ASSERT_TRUE(none.has_value());
  EXPECT_NE(none->find("Nothing was restored"), std::string::npos);
  EXPECT_EQ(none->find("Success!"), std::string::npos);
  EXPECT_EQ(none->find("bi-check-circle pvx-check-icon"), std::string::npos);

  // Every finished outcome offers the way back and none holds the progress view, which belongs to
  // a restore that is still running.
  for (const auto* html : {&*success, &*failed, &*none}) {
    EXPECT_NE(html->find("<a href=\"/restore\" class=\"btn btn-primary mt-2\"><i class=\"bi bi-arrow-left\"></i> "
                         "Return to Restore Dashboard</a>"),
              std::string::npos);
    EXPECT_EQ(html->find("progress-view"), std::string::npos);
  }
}

// Every item in a table with its outcome, size and time; the report's place below.
TEST(RestorePages, ResultListsEveryItemAndTheReport) {
  auto pages = embeddedPages();
  RestoreResult result{"Restore", {"File C:\\b: C:\\b: it is read-only"}};
  // An item gives its kind, name, outcome, size, time and errors; the table puts the name before
  // the kind. With no errors, the name's cell must close right after the name.
  result.Items = {{"App", "Tom's <Editor>", "restored", "1.5 MB", "0.2 s", {}},
                  {"File", "C:\\b", "failed", "0 bytes", "0.0 s", {"C:\\b: it is read-only"}}};
  result.ReportFile = "C:\\work\\portavex-restore-20261215-101010.log";
  auto html = renderRestoreComplete(pages, result);
  ASSERT_TRUE(html.has_value());
  // The outcome also picks the badge's color: "restored" gets the success class and "failed" the
  // danger class. A failed item's error stands in the same cell as its name.
  for (const char* part :
       {"<tr><td>Tom&apos;s &lt;Editor&gt;</td><td>App</td><td><span class=\"badge "
        "text-bg-success\">restored</span></td>"
        "<td class=\"text-end\">1.5 MB</td><td class=\"text-end\">0.2 s</td></tr>",
        "<tr><td>C:\\b<div class=\"small text-danger\">C:\\b: it is read-only</div></td><td>File</td><td><span "
        "class=\"badge text-bg-danger\">failed</span></td>",
        "This report was saved as <code>C:\\work\\portavex-restore-20261215-101010.log</code>."})
    EXPECT_NE(html->find(part), std::string::npos) << part;

  // Clearing the path and setting an error turns the same result into one whose report could not
  // be saved, so the page must give the reason in place of the path.
  result.ReportFile.clear();
  result.ReportError = "Access is denied.";
  html = renderRestoreComplete(pages, result);
  EXPECT_NE(html->find("The report could not be saved: Access is denied."), std::string::npos);
}

// While the run goes: the progress view that polls the job, nothing of an outcome.
TEST(RestorePages, ARunningRestoreShowsItsProgressView) {
  auto pages = embeddedPages();
  // The error is there to show that Running takes precedence: its text must not appear while the
  // job is still going.
  auto html = renderRestoreComplete(pages, RestoreResult{.Errors = {"not shown"}, .Running = true, .JobId = "42"});
  ASSERT_TRUE(html.has_value());
  // The job number reaches the page in a quoted attribute, in keeping with the rule that no
  // template value stands inside a script.
  EXPECT_NE(html->find("<div id=\"progress-view\" class=\"card\" data-job=\"42\">"), std::string::npos);
  EXPECT_NE(html->find("/restore-status?job="), std::string::npos);
  // The list holds marks of the finished states: success, an error's text, nothing selected and
  // the report.
  for (const char* absent :
       {"Success!", "not shown", "Nothing was restored", "bi-check-circle pvx-check-icon", "restore-report"})
    EXPECT_EQ(html->find(absent), std::string::npos) << absent;
}

}  // namespace
}  // namespace pvx
