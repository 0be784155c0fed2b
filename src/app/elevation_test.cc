/*
 * Tests the rights check alone and then behind the router, on simulated machines whose identity is
 * elevated, not elevated or unknown. The second test joins pages, state objects and a temporary
 * work folder in an AppContext and hands requests straight to the router, without a socket. It
 * runs the same steps for a standard user and an administrator and compares what each gets.
 */
#include "app/elevation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "analysis/analysis_store.h"
#include "app/routes.h"
#include "base/json.h"
#include "fingerprint/layout.h"
#include "fingerprint/settings.h"
#include "platform/sim/sim_machine.h"
#include "restore/restore_fixture.h"
#include "restore/restore_job.h"
#include "restore/restore_state.h"
#include "web/pages.h"

namespace pvx {
namespace {

using testing::ArchiveBuilder;
using testing::LogCapture;
using testing::writeFile;

// Spelled out here instead of using the program's constant, so a change of that wording fails
// these tests.
const char* const kBanner = "Restoring needs administrator rights; start Portavex with Run as administrator";

TEST(CheckElevation, LogsOnlyWhenRightsAreMissingOrUnknown) {
  struct Case {
    std::optional<bool> elevated;  // none: the process token cannot be read
    bool answer;
    std::vector<std::string> lines;
  } cases[] = {
      {true, true, {}},
      {false, false, {std::string("Portavex runs without administrator rights. ") + kBanner}},
      {std::nullopt,
       false,
       {std::string("Could not tell whether Portavex runs with administrator rights (GetTokenInformation: Access is "
                    "denied.). ") +
        kBanner}},
  };
  for (const auto& c : cases) {
    SimMachine sim = makeSimMachine();
    sim.identity->elevated = c.elevated;
    // A new capture for each case keeps lines logged by an earlier one out of the comparison.
    LogCapture log;
    EXPECT_EQ(checkElevation(*sim.identity), c.answer);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

// The program's start wiring over a simulated standard user: every page the
// router serves carries the banner, and the restore is refused.
TEST(CheckElevation, AStandardUserSeesTheBannerEverywhereAndCannotRestore) {
  for (bool elevated : {false, true}) {
    SCOPED_TRACE(elevated ? "administrator" : "standard user");
    SimMachine sim = makeSimMachine();
    sim.identity->elevated = elevated;
    TempDir work;
    auto pages = PageSet::parse(templateFiles());
    ASSERT_TRUE(pages.has_value());
    Settings settings;
    // The frame carries the opposite of the check's answer, and it is set before any page is
    // requested.
    pages->setFrame({.NotElevated = !checkElevation(*sim.identity)});
    AnalysisStore analysis;
    RestoreState restore;
    RestoreJobs restoreJobs;
    AppContext ctx;
    ctx.machine = sim.machine.get();
    ctx.pages = &*pages;
    ctx.settings = &settings;
    ctx.analysis = &analysis;
    ctx.restore = &restore;
    ctx.restoreJobs = &restoreJobs;
    ctx.workDir = work.path();
    // The router keeps the address of ctx, so ctx and everything it points to must live until the
    // last serve call.
    Router router = buildRouter(ctx);
    auto serve = [&](const std::string& method, const std::string& path, const std::string& body = "") {
      Request r;
      r.method = method;
      r.target = path;
      // Without a question mark, find gives npos and the whole string is kept; "/a?b=1" gives the
      // path "/a" and the query "b=1".
      r.path = path.substr(0, path.find('?'));
      if (path.find('?') != std::string::npos) r.rawQuery = path.substr(path.find('?') + 1);
      r.headers = {{"Host", "localhost:1"}, {"Content-Type", "application/x-www-form-urlencoded"}};
      r.body = body;
      RecordingResponseWriter w;
      router.serve(w, r);
      return w;
    };
    auto expectBanner = [&](const RecordingResponseWriter& w) {
      EXPECT_EQ(w.status, 200) << w.body;
      // Comparing two booleans checks both directions: the banner must be there for a standard
      // user and absent for an administrator.
      EXPECT_EQ(w.body.find(kBanner) != std::string::npos, !elevated) << w.body;
    };

    expectBanner(serve("GET", "/"));
    expectBanner(serve("GET", "/fingerprint_complete.html"));
    BackupManifest m;
    // The original path lies in the work folder, so the test can look there for the restored file.
    m.Files = {{utf8FromPath(work.path() / "restored.txt"), "filesRoot/restored.txt"}};
    ArchiveBuilder archive;
    archive.add("filesRoot/restored.txt/restored.txt", "data").add("manifest.json", toJsonIndented(toJson(m)));
    writeFile(work.path() / "fingerprint.zip", archive.bytes());
    expectBanner(serve("GET", "/restore"));

    auto restored =
        serve("POST", "/perform-restore", "file=" + urlQueryEscape(utf8FromPath(work.path() / "restored.txt")));
    if (elevated) {
      // The restore runs as a job; its page carries the banner as well.
      ASSERT_EQ(restored.status, 303) << restored.body;
      RecordingResponseWriter page;
      // At most 3000 tries with 10 ms pauses, so a stuck job ends the wait after some 30 seconds
      // and the last page is checked as it is.
      for (int i = 0; i < 3000; ++i) {
        page = serve("GET", restored.header("Location"));
        if (page.body.find("/restore-status?job=") == std::string::npos) break;  // no longer running
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      expectBanner(page);
      EXPECT_TRUE(std::filesystem::exists(work.path() / "restored.txt"));
    } else {
      EXPECT_EQ(restored.status, 403);
      EXPECT_EQ(restored.body, std::string(kBanner) + "\n");
      // The status alone would not show that the refusal came before anything was written; the
      // missing file does.
      EXPECT_FALSE(std::filesystem::exists(work.path() / "restored.txt"));
    }
  }
}

}  // namespace
}  // namespace pvx
