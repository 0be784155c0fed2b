/*
 * Calls the selection side's handlers directly, with no server between: a fixture builds a
 * Request, runs a handler against its own AppContext and returns the recorded status, headers and
 * body. The context points at a simulated machine, a page set and an analysis store held by the
 * fixture, so a test sets the scene by changing these before the call. Files are real ones in a
 * fresh temporary folder, except where a test swaps in an in-memory file system. The page tests
 * compare exact pieces of HTML, so a change to a template's markup, even to the order of its
 * classes, has to be matched here.
 */
#include "web/handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "analysis/driver.h"
#include "backup/backup_job.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/sim/sim_machine.h"
#include "web/pages.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

// Makes an empty folder whose name joins a random number, drawn once per process, with a counter:
// "...-77-0", then "...-77-1". The counter keeps the tests of one run apart, the random number
// keeps runs going on at the same time apart.
fs::path freshFolder() {
  static const std::string run = std::to_string(std::random_device{}());
  static std::atomic<int> counter{0};
  fs::path dir = fs::temp_directory_path() / ("pvx-web-test-" + run + "-" + std::to_string(counter++));
  // Should the number repeat, a leftover folder could still hold a fingerprint.dat, and the index
  // page would then redirect in tests that expect a view.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Binary mode stops Windows from turning "\n" into two bytes, so the file is as long as the text.
// The stream closes on return, so the content is on disk before a handler looks.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The UTF-8 text of a path, as the browser would send it.
std::string text(const fs::path& path) {
  // In C++20 u8string() yields char8_t units, which do not convert to std::string, hence the copy
  // by iterators. path.string() would use the narrow system encoding on Windows and could lose
  // letters such as é.
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

// Counts the places where part begins. The search goes on one character after each match, so
// overlapping ones count too: "aa" occurs twice in "aaa".
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// Gives each test its own machine, pages, store and working folder. ctx only borrows the first
// three by pointer; they are declared before it and so outlive it.
class WebHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parsing sits in SetUp and not in a constructor because ASSERT_TRUE needs a void function to
    // return from; a broken template then stops the test before its body runs.
    auto parsed = PageSet::parse(templateFiles());
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    pages = std::move(*parsed);
    ctx.machine = sim.machine.get();
    ctx.pages = &pages;
    ctx.analysis = &analysis;
    ctx.workDir = freshFolder();
    resetAnalysis();
  }
  void TearDown() override {
    resetAnalysis();
    fs::remove_all(ctx.workDir);
  }
  // Back to the state before an analysis has begun: step 0 of 0, no stage text, not done, no
  // snapshot. The index page answers this with its progress view.
  void resetAnalysis() {
    analysis.setProgress(0, 0, "", false);
    analysis.publish(nullptr);
  }
  // Sets both things the selection view needs, the snapshot and the done mark. A test that wants
  // one without the other calls the store itself, or overwrites the progress afterwards.
  void publish(std::shared_ptr<SnapshotData> snap) {
    analysis.publish(std::move(snap));
    analysis.setProgress(3, 3, "All done!", true);
  }

  // Sends one GET to a handler and returns what it wrote, with a new writer per call so that
  // answers do not mix. rawQuery goes in as it is, without "?" and already escaped; the path stays
  // unset, so this suits handlers that do not look at it.
  RecordingResponseWriter get(void (*handler)(const AppContext&, ResponseWriter&, const Request&),
                              const std::string& rawQuery = "") {
    Request r;
    r.method = "GET";
    r.rawQuery = rawQuery;
    RecordingResponseWriter w;
    handler(ctx, w, r);
    return w;
  }
  RecordingResponseWriter browse(const std::string& path) { return get(handleBrowse, "path=" + urlQueryEscape(path)); }

  // A simulated machine on the real disk: drives and the like can be set by a test, while files
  // made with writeFile are there for the handlers to find.
  SimMachine sim = makeSimMachine(makeDiskFileSystem());
  PageSet pages;
  AnalysisStore analysis;
  AppContext ctx;
};

TEST_F(WebHandlers, IndexRedirectsToRestoreWhenAFingerprintLiesInTheWorkingFolder) {
  // With a finished analysis the index would otherwise answer 200 with the selection view, so the
  // 302 shows that the fingerprint is looked for first.
  publish(std::make_shared<SnapshotData>());
  for (const char* name : {"fingerprint.dat", "fingerprint.zip"}) {
    SCOPED_TRACE(name);
    writeFile(ctx.workDir / name, "x");
    auto w = get(handleIndex);
    EXPECT_EQ(w.status, 302);
    EXPECT_EQ(w.header("Location"), "/restore");
    // Removed so that the second name is tried alone; otherwise fingerprint.dat would still cause
    // the redirect when fingerprint.zip has its turn.
    fs::remove(ctx.workDir / name);
  }
  resetAnalysis();
  writeFile(ctx.workDir / "fingerprint.zip", "x");
  EXPECT_EQ(get(handleIndex).status, 302) << "the analysis state plays no part";
}

TEST_F(WebHandlers, IndexShowsProgressUntilDoneAndSnapshotAreBothThere) {
  auto w = get(handleIndex);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.body.find("<title>Initializing Portavex for Windows</title>"), std::string::npos);
  EXPECT_NE(w.body.find("<h1 class=\"h3\">Initializing Portavex for Windows...</h1>"), std::string::npos);
  // The two spaces are right: the stage text between them is empty.
  EXPECT_NE(w.body.find(">Current stage:  (0 / 0)</p>"), std::string::npos);
  EXPECT_NE(w.body.find("fetch('/progress'"), std::string::npos);
  EXPECT_EQ(w.body.find("<form"), std::string::npos);

  // The total comes first and the current step second, so (3, 1) is shown as "(1 / 3)". The stage
  // carries markup characters to show that it is escaped.
  analysis.setProgress(3, 1, "Storing <Analysis> & \"more\"", false);
  w = get(handleIndex);
  EXPECT_NE(w.body.find(">Current stage: Storing &lt;Analysis&gt; &amp; &quot;more&quot; (1 / 3)</p>"),
            std::string::npos);

  // Done without a published snapshot, or a snapshot without done: still progress.
  analysis.setProgress(3, 3, "All done!", true);
  EXPECT_NE(get(handleIndex).body.find("Initializing Portavex for Windows..."), std::string::npos);
  publish(std::make_shared<SnapshotData>());
  // publish() has just set the done mark; this takes it back while the snapshot stays in the
  // store.
  analysis.setProgress(3, 1, "Storing Analysis...", false);
  EXPECT_NE(get(handleIndex).body.find("Initializing Portavex for Windows..."), std::string::npos);
}

TEST_F(WebHandlers, SelectionViewListsEveryKindSortedAndEscaped) {
  auto snap = std::make_shared<SnapshotData>();
  // Keys differ from display names so that the sort visibly follows the names.
  auto addApp = [&](const std::string& key, const std::string& name, const std::string& publisher) {
    InstalledApp app;
    app.DisplayName = name;
    app.Publisher = publisher;
    snap->Apps[key] = app;
  };
  // By bytes the names run Tom's, Zulu, alpha, zeta, which the keys k4, k3, k2, k1 reverse. The
  // two applications called zeta come out in the order of their keys, "HKCU:zeta" before "k1".
  addApp("k1", "zeta", "Z Corp");
  addApp("k2", "alpha", "");
  addApp("k3", "Zulu", "Z");
  addApp("k4", "Tom's <App> & \"Co\"", "A&B");
  addApp("HKCU:zeta", "zeta", "Fabrikam");  // installed for this user only
  // Service names sort by bytes as well: "SvcA" comes before "svcB" because a capital S is smaller
  // than a small one. The 3 of SvcA is the start type the page words as "Manual".
  snap->Services["svcB"] = ServiceInfo{"Beta Service", "", 2, {}, std::nullopt};
  snap->Services["SvcA"] = ServiceInfo{"A <b>", "", 3, {}, std::nullopt};
  // Task keys use forward slashes, while the page shows backslashes with one in front. The task
  // below Microsoft/Windows is the one expected to be marked as a Windows component.
  snap->Tasks["Microsoft/Windows/Defrag"] = ScheduledTaskInfo{};
  snap->Tasks["Backup 'Nightly'"] = ScheduledTaskInfo{};
  snap->EnvVars["Path"] = "C:\\Tools;%SystemRoot%\\";
  // The "HKCU:" prefix becomes the scope "User" and is left out of the shown name, but stays in
  // the checkbox's value. This list does not follow the shown names, where Path would precede
  // TEMP: the order expected is that of the keys, "HKCU:TEMP" before "Path".
  snap->EnvVars["HKCU:TEMP"] = "\"quoted\"";
  publish(snap);
  sim.environment->drives = {"C:\\", "D:\\"};

  auto w = get(handleIndex);
  ASSERT_EQ(w.status, 200);
  const std::string& page = w.body;
  EXPECT_NE(page.find("<title>Portavex for Windows</title>"), std::string::npos);
  EXPECT_EQ(page.find("fetch('/progress'"), std::string::npos);

  // Builds the markup of one row's checkbox: value is the key the form posts, name the text shown
  // beside it. Both must be passed already escaped, since they are pasted in unchanged.
  auto box = [](const std::string& field, const std::string& value, const std::string& name) {
    return "<input class=\"form-check-input me-2\" type=\"checkbox\" name=\"" + field + "\" value=\"" + value +
           "\"><span class=\"pvx-name fw-semibold\">" + name + "</span></label>";
  };
  // Display names by bytes: capitals before small letters; each row with its facts.
  std::vector<std::string> inOrder = {
      box("app", "k4", "Tom&apos;s &lt;App&gt; &amp; &quot;Co&quot;"),
      "Publisher: <span class=\"text-body\">A&amp;B</span>",
      box("app", "k3", "Zulu"),
      box("app", "k2", "alpha"),
      box("app", "HKCU:zeta", "zeta"),
      "Publisher: <span class=\"text-body\">Fabrikam</span></span><span class=\"pvx-fact me-3\">Installed: "
      "<span class=\"text-body\">for this user only</span>",
      box("app", "k1", "zeta"),
      box("svc", "SvcA", "SvcA"),
      "Display name: <span class=\"text-body\">A &lt;b&gt;</span>",
      "Start: <span class=\"text-body\">Manual</span>",
      box("svc", "svcB", "svcB"),
      box("task", "Backup &apos;Nightly&apos;", "\\Backup &apos;Nightly&apos;"),
      "<div class=\"pvx-row border-bottom py-1 pvx-system\">",
      box("task", "Microsoft/Windows/Defrag", "\\Microsoft\\Windows\\Defrag"),
      "Windows component</span>",
      box("env", "HKCU:TEMP", "TEMP"),
      "Scope: <span class=\"text-body\">User</span></span><span class=\"pvx-fact me-3\">Value: "
      "<span class=\"text-body\">&quot;quoted&quot;</span>",
      box("env", "Path", "Path"),
      "Scope: <span class=\"text-body\">Machine</span>",
  };
  // Checks the order by position: every fragment must begin after the one before it. The search
  // starts at the top of the page each time, so a fragment has to be specific enough not to occur
  // in an earlier row.
  size_t last = 0;
  for (const auto& fragment : inOrder) {
    size_t at = page.find(fragment);
    // Has to stop the test: npos is the largest size_t, so a missing fragment would pass the
    // comparison below and then make the following ones fail.
    ASSERT_NE(at, std::string::npos) << fragment;
    EXPECT_GT(at, last) << fragment;
    last = at;
  }

  // Five pill tabs, Applications first and active, each pane with its heading.
  EXPECT_EQ(countOf(page, "data-bs-toggle=\"pill\""), 5u);
  EXPECT_NE(page.find("<button class=\"nav-link active\" id=\"apps-tab\""), std::string::npos);
  // Together with the line above, this proves that no tab but Applications starts active.
  EXPECT_EQ(countOf(page, "nav-link active"), 1u);
  // Per list a filter, select all or none and the count; one Windows component, hidden at first.
  EXPECT_EQ(countOf(page, "class=\"form-control form-control-sm pvx-filter\""), 4u);
  // The totals are those of the snapshot above, 5 applications and 2 of each other kind. Files is
  // a folder browser without a list, hence four filters for five tabs.
  for (const char* part : {"id=\"apps-count\">0 of 5 selected</span>", "id=\"services-count\">0 of 2 selected</span>",
                           "id=\"tasks-count\">0 of 2 selected</span>", "id=\"envvars-count\">0 of 2 selected</span>",
                           "id=\"envvars-all\">Select all</button>", "id=\"envvars-none\">Select none</button>",
                           "<form id=\"selection\" method=\"post\" action=\"/download\" class=\"pvx-hide-system\">",
                           "<i class=\"bi bi-windows\"></i> Show Windows components</button>"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
  // One match for two tasks, as "Backup 'Nightly'" is the user's own. The form's "pvx-hide-system"
  // does not contain the searched text.
  EXPECT_EQ(countOf(page, "pvx-system\""), 1u);
  for (const char* part :
       {"<i class=\"bi bi-collection\"></i> Applications</button>",
        "<i class=\"bi bi-gear-fill\"></i> Services</button>", "<i class=\"bi bi-list-check\"></i> Tasks</button>",
        "<i class=\"bi bi-clipboard-data\"></i> Env Vars</button>",
        "<i class=\"bi bi-folder2-open\"></i> Files</button>", "<h4>Installed Applications</h4>",
        "<h4>Environment Variables</h4>", "<h4>Select desired files</h4>",
        "<i class=\"bi bi-archive-fill\"></i> Create Fingerprint</button>",
        "Please wait while your Fingerprint is being created. This is going to take a while..."})
    EXPECT_NE(page.find(part), std::string::npos) << part;

  // The drives as buttons carrying their root in a data- attribute; C:\ prefilled.
  EXPECT_NE(page.find("data-path=\"C:\\\"><i class=\"bi bi-hdd\"></i> C:\\</button>"), std::string::npos);
  EXPECT_NE(page.find("data-path=\"D:\\\">"), std::string::npos);
  EXPECT_NE(page.find("id=\"browse-path\" value=\"C:\\\""), std::string::npos);
}

TEST_F(WebHandlers, SelectionViewWithoutDriveLettersStartsAtTheRoot) {
  publish(std::make_shared<SnapshotData>());
  // A root without a letter, as on a system that has no drives; it must serve both as the button
  // and as the prefilled path.
  sim.environment->drives = {"/"};
  auto page = get(handleIndex).body;
  EXPECT_NE(page.find("data-path=\"/\"><i class=\"bi bi-hdd\"></i> /</button>"), std::string::npos);
  EXPECT_NE(page.find("id=\"browse-path\" value=\"/\""), std::string::npos);
  // Empty lists still give all five tabs, with empty panes.
  EXPECT_EQ(countOf(page, "data-bs-toggle=\"pill\""), 5u);
  EXPECT_EQ(page.find("type=\"checkbox\""), std::string::npos);
}

TEST_F(WebHandlers, RenderFailuresAnswer500WithEachPagesText) {
  // Parsing no templates succeeds; the failure comes when a handler asks for a page by name. The
  // result is a local, which is enough because TearDown does not touch ctx.pages.
  auto empty = PageSet::parse({});
  ASSERT_TRUE(empty.has_value());
  ctx.pages = &*empty;
  struct Case {
    void (*handler)(const AppContext&, ResponseWriter&, const Request&);
    std::string text;
  } cases[] = {
      {handleIndex, "template error: no page named \"index.html\" is built into the program\n"},
      {handleFingerprintComplete,
       "Template error: no page named \"fingerprint_complete.html\" is built into the program\n"},
  };
  // Bodies are compared whole, so the small "template" of the index, the capital "Template" of the
  // completion page and the closing newline are all fixed. No snapshot is published here, which
  // shows that the progress view is drawn from "index.html" too.
  for (const auto& c : cases) {
    auto w = get(c.handler);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body, c.text);
  }
}

TEST_F(WebHandlers, FingerprintCompletePage) {
  auto w = get(handleFingerprintComplete);
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
  for (const char* part :
       {"<title>Portavex for Windows</title>", "bi-check-circle pvx-check-icon",
        "<h4 class=\"alert-heading\">Success!</h4>",
        "<li>Copy \"fingerprint.dat\" from your Downloads directory to the destination machine.</li>",
        "<a href=\"/\" class=\"btn btn-primary mt-2\"><i class=\"bi bi-arrow-left\"></i> Return to "
        "the Portavex Dashboard</a>"})
    EXPECT_NE(w.body.find(part), std::string::npos) << part;
  EXPECT_EQ(countOf(w.body, "<li>"), 3u);
}

// With its job done, the completion page gives the fingerprint's real size
// and every item's account, with a warning when an item was not moved whole;
// an unknown or unfinished job gives no figures.
TEST_F(WebHandlers, FingerprintCompletePageShowsTheJobsFigures) {
  BackupJobs jobs;
  ctx.backupJobs = &jobs;
  auto job = jobs.create({});
  EXPECT_EQ(get(handleFingerprintComplete, "job=" + job->id()).body.find("id=\"figures\""), std::string::npos)
      << "a queued job has sent nothing";
  // The job goes from queued through running to finished, and its figures are filled in between.
  // finish() comes last, as the page gives figures for a finished job.
  ASSERT_TRUE(job->start());
  job->setFileName("fingerprint.dat");
  // 1572864 is 1.5 times 1048576, shown as "1.5 MB", with the exact number kept in data-bytes; the
  // 2048 bytes read become "2.0 KB".
  job->sentBytes() += 1572864;
  job->bytesRead() += 2048;
  // One item of each outcome: the moved one has no reason, the skipped one shows "not found" under
  // its state and brings up the warning above the table.
  job->setReport({{"Application", "Contoso <Notes>", "moved", "", 2048, 1.5},
                  {"File or folder", "C:\\gone.txt", "skipped", "not found", 0, 0}},
                 "C:\\Tools\\portavex-backup-2026-12-15-143500.log");
  job->finish();
  auto page = get(handleFingerprintComplete, "job=" + job->id()).body;
  for (const char* part :
       {"data-bytes=\"1572864\">fingerprint.dat, 1.5 MB, was sent whole to your browser (2.0 KB read from this machine",
        "<td>Contoso &lt;Notes&gt;</td><td>Application</td><td><span class=\"text-success\">moved</span></td>",
        "<td>C:\\gone.txt</td><td>File or folder</td><td><span class=\"text-danger\">skipped</span><div class=\"small "
        "text-muted\">not found</div></td><td class=\"text-end\">0 bytes</td>",
        "The report of this backup is saved as C:\\Tools\\portavex-backup-2026-12-15-143500.log.",
        // The skipped file is not in the fingerprint, and the page says so above the rows.
        "<div id=\"incomplete-items\" class=\"alert alert-warning text-start mt-3\" role=\"alert\">Not everything"})
    EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
  EXPECT_EQ(get(handleFingerprintComplete, "job=unknown").body.find("id=\"figures\""), std::string::npos);
}

// A failed analysis: the progress view shows the log line, not the spinner.
TEST_F(WebHandlers, AFailedAnalysisIsShownWithItsLogLine) {
  // Both blocks are in the page from the start, and Bootstrap's d-none class decides which one is
  // seen. After the failure that class must have moved from the alert to the spinner.
  auto before = get(handleIndex).body;
  EXPECT_NE(before.find("<div id=\"analysis-failed\" class=\"alert alert-danger mt-3 d-none\""), std::string::npos);
  // The analysis passed in fails at once. Its message comes back with "Error in Analysis: " in
  // front and with its angle brackets escaped.
  runAnalysis(analysis, [] { return Result<std::shared_ptr<SnapshotData>>(fail("no <registry>")); });
  auto page = get(handleIndex).body;
  EXPECT_NE(page.find("<div id=\"working\" class=\"d-flex align-items-center mt-3 d-none\">"), std::string::npos);
  EXPECT_NE(page.find("<div id=\"analysis-failed\" class=\"alert alert-danger mt-3\" role=\"alert\">"),
            std::string::npos);
  EXPECT_NE(page.find("<pre id=\"analysis-error\" class=\"mb-1\">Error in Analysis: no &lt;registry&gt;</pre>"),
            std::string::npos)
      << page;
}

TEST_F(WebHandlers, BrowseAnswersStatusesAndSortedJson) {
  fs::path dir = ctx.workDir / "tree";
  fs::create_directories(dir / "Sub Folder");
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / u8"caf\u00e9 & 'x'");
  // Sizes and names are chosen to tell entries apart: b.txt has two bytes, the others one. By
  // bytes "." comes before "A" and "A" before "b", and among the folders "S" before "c" before
  // "e".
  writeFile(dir / "b.txt", "bb");
  writeFile(dir / "A.txt", "a");
  writeFile(dir / ".hidden", "h");
  writeFile(dir / u8"caf\u00e9 & 'x'" / "inner.txt", "i");
  // A time 400 days back cannot be confused with the moment the test runs, so a handler that
  // reported the current time would fail.
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(dir / "A.txt", stamp);
  // The file clock may count from another starting point than 1970, so the time is converted to
  // the system clock before it is cut to whole seconds.
  const long long stampSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(stamp).time_since_epoch())
          .count();

  // The bad queries cover a missing, an empty and a misnamed path, escapes that are wrong or cut
  // short, and bytes that are not UTF-8, which the message spells as "<0xFF>". Where path is given
  // twice, the first one counts.
  struct Case {
    std::string query;
    int status;
    std::string body;  // for 200 the entries as "name dir|size"; for a 500 the start of the body
  } cases[] = {
      {"", 400, "Type the full path of a folder, such as C:\\Users.\n"},
      {"path=", 400, "Type the full path of a folder, such as C:\\Users.\n"},
      {"other=x", 400, "Type the full path of a folder, such as C:\\Users.\n"},
      {"path=%zz", 400, "The folder's path could not be read from the request: it holds a broken %-escape.\n"},
      {"path=C%3A%5", 400, "The folder's path could not be read from the request: it holds a broken %-escape.\n"},
      // Folders first, then files, each by name.
      {"path=" + urlQueryEscape(text(dir)), 200,
       "Sub Folder dir, caf\u00e9 & 'x' dir, empty dir, .hidden 1, A.txt 1, b.txt 2"},
      {"path=" + urlQueryEscape(text(dir / "empty")), 200, ""},
      {"path=" + urlQueryEscape(text(dir / u8"caf\u00e9 & 'x'")), 200, "inner.txt 1"},
      // A relative path is refused: it would be read against the program's folder.
      {"path=tree%2Fempty&path=nope", 400, "\"tree/empty\" is not a full path: start it with a drive, such as C:\\.\n"},
      {"path=Documents", 400, "\"Documents\" is not a full path: start it with a drive, such as C:\\.\n"},
      {"path=%FF%FE", 400, "\"<0xFF><0xFE>\" is not a full path: start it with a drive, such as C:\\.\n"},
      {"path=" + urlQueryEscape(text(dir / "missing")), 500, "Cannot read " + quotePath(text(dir / "missing")) + ": "},
      {"path=" + urlQueryEscape(text(dir / "A.txt")), 500, "Cannot read " + quotePath(text(dir / "A.txt")) + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Uses get() and not browse(), which would escape the text and so could not send a broken
    // escape or leave the path out.
    auto w = get(handleBrowse, c.query);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 500) {
      // rfind from position 0 tests whether the body starts with the text. What follows is the
      // system's own wording, which differs between platforms.
      EXPECT_EQ(w.body.rfind(c.body, 0), 0u) << w.body;
      // The extra 1 stands for the final newline, so at least one character of the message must
      // lie between.
      EXPECT_GT(w.body.size(), c.body.size() + 1) << "the error's message follows";
      EXPECT_EQ(w.body.back(), '\n');
    } else if (c.status == 200) {
      std::string entries;
      for (const auto& e : nlohmann::json::parse(w.body)) {
        if (!entries.empty()) entries += ", ";
        // The size is read for files alone: a folder's is null, and get<long long>() on null
        // throws.
        entries += e["name"].get<std::string>() + " " +
                   (e["isDir"].get<bool>() ? std::string("dir") : std::to_string(e["size"].get<long long>()));
        EXPECT_TRUE(e["modified"].is_number()) << w.body;
        if (e["isDir"].get<bool>()) {
          EXPECT_TRUE(e["size"].is_null()) << w.body;
        }
        if (e["name"] == "A.txt") {
          EXPECT_EQ(e["modified"].get<long long>(), stampSeconds);
        }
      }
      // For the empty folder the loop adds nothing and "" is expected, yet the body must still be
      // valid JSON, as parse throws on an empty one.
      EXPECT_EQ(entries, c.body);
    } else {
      EXPECT_EQ(w.body, c.body);
    }
    EXPECT_EQ(w.header("Content-Type"), c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }
}

TEST_F(WebHandlers, FreeSpaceNamesTheWorkingFolderAndItsFreeBytes) {
  // Replaces the disk by an in-memory file system whose free space can be set. The reference is
  // taken before the move and stays valid, because moving a unique_ptr hands over the object
  // without relocating it. ctx.machine still points at the same machine and so sees the new files.
  auto memory = std::make_unique<SimFileSystem>();
  SimFileSystem& files = *memory;
  sim.machine->files = std::move(memory);
  files.setFreeSpace(123456789);
  auto w = get(handleFreeSpace);
  EXPECT_EQ(w.status, 200);
  // Compared as text to fix the order of the fields and the final newline. The folder goes through
  // dump() because backslashes in a Windows path must be escaped.
  EXPECT_EQ(w.body,
            "{\"folder\":" + nlohmann::json(text(fs::absolute(ctx.workDir))).dump() + ",\"bytes\":123456789}\n");
  // One measurement, made on the absolute path; checked before the second request, which measures
  // again.
  EXPECT_EQ(files.calls(), std::vector<std::string>{"space " + text(fs::absolute(ctx.workDir))});
  files.failOn(fs::absolute(ctx.workDir), makeError("the disk is <gone>"));
  // A failed measurement is still answered in JSON, with the reason in "error"; the angle brackets
  // stay as they are, since this is not HTML.
  auto failed = nlohmann::json::parse(get(handleFreeSpace).body);
  EXPECT_TRUE(failed["bytes"].is_null());
  EXPECT_EQ(failed["error"],
            "Cannot tell the free space of " + quotePath(text(fs::absolute(ctx.workDir))) + ": the disk is <gone>");
}

TEST_F(WebHandlers, BrowseListsALinkAsItselfNotAsItsTarget) {
  fs::path dir = ctx.workDir / "links";
  fs::create_directories(dir / "real");
  std::error_code ec;
  fs::create_directory_symlink(dir / "real", dir / "link", ec);
  // Windows lets an account create symbolic links only with a certain right or in developer mode,
  // so a refusal skips the test instead of failing it.
  if (ec) GTEST_SKIP() << "this system cannot make folder links here: " << ec.message();
  auto entries = nlohmann::json::parse(browse(text(dir)).body);
  ASSERT_EQ(entries.size(), 2u);
  // The order is evidence as well: by name "link" would precede "real", so it comes second because
  // it is not listed among the folders.
  EXPECT_EQ(entries[0]["name"], "real");
  EXPECT_EQ(entries[0]["isDir"], true);
  EXPECT_EQ(entries[1]["name"], "link");
  EXPECT_EQ(entries[1]["isDir"], false);
}

TEST_F(WebHandlers, AssetsReferencedByThePagesAreServedWithTheirTypes) {
  // Gather every local reference from every page in both views.
  std::string html = get(handleIndex).body + get(handleFingerprintComplete).body;
  // Publishing switches the index page from the progress view, gathered above, to the selection
  // view; done earlier, the progress view's references would be missed.
  publish(std::make_shared<SnapshotData>());
  html += get(handleIndex).body;
  // The pages must not load anything from the internet; "//cdn" also catches addresses that leave
  // out the scheme.
  EXPECT_EQ(html.find("http://"), std::string::npos);
  EXPECT_EQ(html.find("https://"), std::string::npos);
  EXPECT_EQ(html.find("//cdn"), std::string::npos);
  std::set<std::string> refs;
  std::regex ref("(?:src|href)=\"(/assets/[^\"]+)\"");
  // Group 1 is the address without its attribute, and the set keeps one copy of an asset that
  // several pages share.
  for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it) refs.insert((*it)[1]);
  // The icon font, referenced from its style sheet by a relative address.
  refs.insert("/assets/bootstrap-icons/fonts/bootstrap-icons.woff2");
  refs.insert("/assets/bootstrap-icons/fonts/bootstrap-icons.woff");
  // The two fonts added by hand are among the seven. A page that refers to a new asset needs this
  // number raised.
  EXPECT_EQ(refs.size(), 7u);

  std::map<std::string, std::string> typeByExtension = {{".css", "text/css; charset=utf-8"},
                                                        {".js", "text/javascript; charset=utf-8"},
                                                        {".svg", "image/svg+xml"},
                                                        {".woff2", "font/woff2"},
                                                        {".woff", "font/woff"}};
  for (const auto& path : refs) {
    SCOPED_TRACE(path);
    Request r;
    r.path = path;
    RecordingResponseWriter w;
    ASSERT_TRUE(serveAsset(w, r));
    EXPECT_EQ(w.status, 200);
    // The type is looked up by what follows the last dot, so "bootstrap-icons.min.css" counts as
    // ".css". at() throws for an extension the map lacks, so a new kind of asset needs an entry
    // above.
    EXPECT_EQ(w.header("Content-Type"), typeByExtension.at(path.substr(path.rfind('.'))));
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
    EXPECT_GT(w.body.size(), 100u);
  }
  Request css;
  css.path = "/assets/bootstrap-icons/bootstrap-icons.min.css";
  RecordingResponseWriter w;
  serveAsset(w, css);
  // The browser resolves this relative address against the style sheet's own folder, which gives
  // the /assets/bootstrap-icons/fonts/ path requested above.
  EXPECT_NE(w.body.find("url(\"fonts/bootstrap-icons.woff2?"), std::string::npos);

  // A refusal must leave the writer untouched, status still 0, so that the caller can give another
  // answer. Paths are matched as written: "/assets/../assets/logo.svg" is refused and not folded
  // into "/assets/logo.svg".
  for (const char* path : {"/", "/assets/", "/assets/nope.css", "/assets/../assets/logo.svg", "/favicon.ico"}) {
    Request r;
    r.path = path;
    RecordingResponseWriter none;
    EXPECT_FALSE(serveAsset(none, r)) << path;
    EXPECT_EQ(none.status, 0) << path;
  }
}

}  // namespace
}  // namespace pvx
