/*
 * Tests the parsing of typed addresses and then the transfer pages, with the handlers called
 * directly and their replies recorded. The fixture plays both machines: its desk listens on the
 * loopback address, and handleBackupSend connects to it over a real socket. What arrives is loaded
 * into the same restore state that the pages read, so a test can follow a fingerprint from the
 * selection to the listing. The port is chosen by the system, so tests start the receiver first
 * and read the port from its state.
 */
#include "web/transfer_handlers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "analysis/analysis_store.h"
#include "backup/backup_job.h"
#include "base/embedded.h"
#include "base/json.h"
#include "base/test_temp_dir.h"
#include "base/utf8_path.h"
#include "fingerprint/settings.h"
#include "platform/file_system.h"
#include "platform/sim/sim_machine.h"
#include "platform/temp_file.h"
#include "restore/restore_state.h"
#include "transfer/receive_desk.h"
#include "web/pages.h"
#include "web/restore_handlers.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Valid forms come first, then the refused ones, marked by a null host. 47825 is passed in as the
// default port, so it is expected wherever none was typed.
TEST(TypedAddress, HostsAndPortsAsUsersTypeThem) {
  const struct {
    const char* typed;
    const char* host;  // nullptr: refused
    uint16_t port;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20", 47825},
      {"192.168.1.20:5000", "192.168.1.20", 5000},
      {"new-pc", "new-pc", 47825},
      {"new-pc:65535", "new-pc", 65535},
      {"[::1]:6000", "::1", 6000},
      {"[fe80::1%3]", "fe80::1%3", 47825},
      {"fe80::1", "fe80::1", 47825},
      {"", nullptr, 0},
      {":5000", nullptr, 0},
      {"host:", nullptr, 0},
      {"host:0", nullptr, 0},
      {"host:65536", nullptr, 0},
      {"host:12a", nullptr, 0},
      {"[::1", nullptr, 0},
      {"[::1]x", nullptr, 0},
      {"two words", nullptr, 0},
      {"host;calc.exe", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto a = parseTypedAddress(c.typed, 47825);
    if (!c.host) {
      EXPECT_FALSE(a) << c.typed;
      continue;
    }
    // Must stop the test on failure, because the next lines read through the optional.
    ASSERT_TRUE(a) << c.typed;
    EXPECT_EQ(a->host, c.host) << c.typed;
    EXPECT_EQ(a->port, c.port) << c.typed;
  }
}

// The query stays empty unless a test sets rawQuery itself, which is how the test of a code in the
// address bar differs from the others.
Request request(const std::string& method, const std::string& path, const std::string& body = "") {
  Request r;
  r.method = method;
  r.path = path;
  r.target = path;
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = body;
  return r;
}

// Two programs in one process: this one receives, and sends to itself.
class TransferPages : public ::testing::Test {
 protected:
  // The context holds plain pointers to the fixture's members, so they must live as long as any
  // handler or job that uses it.
  void SetUp() override {
    auto parsed = PageSet::parse(templateFiles());
    ASSERT_TRUE(parsed) << parsed.error().message;
    pages = std::move(*parsed);
    settings.encryptionKey = builtInEncryptionKey();
    // Gives a scrypt cost of 2^10 = 1024, low enough to keep the key derivation quick in a test.
    settings.passphraseScryptLog2N = 10;
    // Short, so that a stuck transfer fails the test soon instead of holding it up.
    settings.transferStallSeconds = 5;
    // The same address the desk below listens on. Being a single address, it is also the one the
    // receive page lists, whatever network the test machine has.
    settings.transferListenAddress = "127.0.0.1";
    fs::create_directories(work.path() / "docs");
    std::ofstream(work.path() / "docs" / "a.txt") << "alpha";
    ctx.machine = sim.machine.get();
    ctx.pages = &pages;
    ctx.settings = &settings;
    // Kept apart from "docs", so the saved copy does not land among the files being sent.
    ctx.workDir = work.path() / "program";
    fs::create_directories(ctx.workDir);
    ctx.restore = &state;
    ctx.receiving = &desk;
    ctx.analysis = &analysis;
    ctx.backupJobs = &jobs;
    ctx.folders = folderTokensOf(*sim.machine->environment);
  }

  RecordingResponseWriter call(void (*handler)(const AppContext&, ResponseWriter&, const Request&), const Request& r) {
    RecordingResponseWriter w;
    handler(ctx, w, r);
    return w;
  }

  // Goes through the JSON route, so each use also checks that the reply parses.
  nlohmann::json receiveState() {
    return nlohmann::json::parse(call(handleReceiveState, request("GET", "/receive/state")).body);
  }

  // Posts the selection as the review step does, then sends it.
  RecordingResponseWriter send(const std::string& address, const std::string& code) {
    // A fresh job is made for each call because a job hands out its selection only once.
    BackupSelection selection;
    selection.Files = {utf8FromPath(work.path() / "docs")};
    std::shared_ptr<BackupJob> job = jobs.create(selection);
    // Kept so that a test can look at the job's report after the reply.
    lastJob = job;
    // The values go into the body unencoded, so callers must write a blank as "+" themselves.
    return call(handleBackupSend,
                request("POST", "/backup/send", "job=" + job->id() + "&address=" + address + "&code=" + code));
  }

  TempDir work;
  SimMachine sim = makeSimMachine(makeDiskFileSystem());
  PageSet pages;
  Settings settings;
  AnalysisStore analysis;
  BackupJobs jobs;
  RestoreState state;
  // Declared after the state and so destroyed before it, since its callback loads archives into
  // that state. The options are made in a lambda that reads the fixture when it is called.
  ReceiveDesk desk{[this] {
    ReceiverOptions o;
    o.address = "127.0.0.1";
    // Port 0 lets the system pick a free one, so parallel test runs do not collide.
    o.port = 0;
    // Claims 2^40 bytes free, so the result does not depend on the disk of the test machine.
    o.freeSpace = []() -> Result<uint64_t> { return uint64_t{1} << 40; };
    o.createScratch = [] { return createTempScratchFile("portavex-test-", ".zip"); };
    o.received = [this](std::shared_ptr<PositionedFile> archive) {
      return loadBackupArchive(state, std::move(archive), FingerprintProtection::Passphrase, std::nullopt, true);
    };
    return o;
  }};
  AppContext ctx;
  std::shared_ptr<BackupJob> lastJob;
};

// The status is 500 because there is no fingerprint to list, yet the body must still be a usable
// page with the form that starts receiving.
TEST_F(TransferPages, WithoutAFingerprintTheRestorePageOffersToReceive) {
  RecordingResponseWriter w;
  restoreIndex(state, ctx, w, "");
  EXPECT_EQ(w.status, 500);
  EXPECT_NE(w.body.find("<form method=\"post\" action=\"/receive\""), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("Receive from the old computer"), std::string::npos);
  EXPECT_EQ(receiveState()["state"], "none");
  auto page = call(handleReceive, request("GET", "/receive"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"receive-start\""), std::string::npos);
}

// Follows one fingerprint all the way: start, pairing, sending, listing, saving a copy and opening
// that copy. Each step needs the state left by the one before, so the order matters.
TEST_F(TransferPages, TheCodeShownOnTheReceivePageLetsTheFingerprintInAndTheListingOpens) {
  auto started = call(handleReceive, request("POST", "/receive"));
  ASSERT_EQ(started.status, 303);
  EXPECT_EQ(started.header("Location"), "/receive");
  auto page = call(handleReceive, request("GET", "/receive"));
  ASSERT_EQ(page.status, 200);
  auto s = receiveState();
  ASSERT_EQ(s["state"], "waiting");
  const std::string code = s["code"];
  const int port = s["port"];
  EXPECT_NE(page.body.find("<p id=\"pairing-code\" class=\"display-6 font-monospace my-2\">" + code + "</p>"),
            std::string::npos);
  EXPECT_NE(page.body.find("port <span id=\"receive-port\">" + std::to_string(port) + "</span>"), std::string::npos);
  EXPECT_NE(page.body.find("<li class=\"font-monospace\">127.0.0.1:" + std::to_string(port) + "</li>"),
            std::string::npos)
      << page.body;
  // A second start while waiting keeps the code.
  call(handleReceive, request("POST", "/receive"));
  EXPECT_EQ(receiveState()["code"], code);

  // Hyphens in place of blanks show that the receiver takes the code in either spelling, and they
  // also need no encoding in the form body.
  std::string typed = code;
  for (auto& c : typed)
    if (c == ' ') c = '-';
  auto sent = send("127.0.0.1:" + std::to_string(port), typed);
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(nlohmann::json::parse(sent.body)["state"], "done");
  JobReport report = lastJob->report();
  EXPECT_EQ(report.State, JobState::Done);
  EXPECT_GT(report.SentBytes, 0u);
  EXPECT_EQ(receiveState()["state"], "received");
  // The code is cleared once it has served, so the page no longer shows it.
  EXPECT_EQ(receiveState()["code"], "");

  // No file was saved yet, so this listing can only come from the received archive in the state.
  RecordingResponseWriter listing;
  restoreIndex(state, ctx, listing, "");
  ASSERT_EQ(listing.status, 200) << listing.body;
  EXPECT_NE(listing.body.find(utf8FromPath(work.path() / "docs")), std::string::npos);
  EXPECT_NE(listing.body.find("<form method=\"post\" action=\"/receive/save\""), std::string::npos);

  // "Save a copy": sealed with this program's key beside it, and listed from there.
  auto saved = call(handleReceiveSave, request("POST", "/receive/save"));
  ASSERT_EQ(saved.status, 303) << saved.body;
  ASSERT_TRUE(fs::exists(ctx.workDir / "fingerprint.dat"));
  // The second save must be refused with the first copy in place, not overwrite it.
  auto again = call(handleReceiveSave, request("POST", "/receive/save"));
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find("lies beside the program already"), std::string::npos);
  // Remembered before the page is opened again, to tell later whether the state has moved to
  // another archive.
  std::shared_ptr<PositionedFile> received;
  {
    std::lock_guard lock(state.mutex);
    received = state.Archive;
  }
  RecordingResponseWriter fromCopy;
  restoreIndex(state, ctx, fromCopy, "");
  ASSERT_EQ(fromCopy.status, 200) << fromCopy.body;
  EXPECT_NE(fromCopy.body.find(utf8FromPath(work.path() / "docs")), std::string::npos);
  // The save form is gone, because the listing now comes from the saved file.
  EXPECT_EQ(fromCopy.body.find("action=\"/receive/save\""), std::string::npos);
  std::lock_guard lock(state.mutex);
  ASSERT_TRUE(state.Archive);
  // A different object of the same size: the page opened the copy, and the copy holds as many
  // archive bytes as were received.
  EXPECT_NE(state.Archive, received);
  EXPECT_EQ(state.Archive->size(), received->size());
}

TEST_F(TransferPages, SendingRefusesWhatCannotBeSent) {
  // A receiver has to be waiting, so that the wrong code at the end is refused by it and not by a
  // failed connection.
  ASSERT_TRUE(desk.start());
  const int port = receiveState()["port"];
  auto noAddress = send("", "x");
  EXPECT_EQ(noAddress.status, 400);
  // Decodes to a blank, a hyphen and a blank, which are separators only and so count as no code.
  auto noCode = send("127.0.0.1:" + std::to_string(port), "+-+");
  EXPECT_EQ(noCode.status, 400);
  // Address and code pass their checks here, so the request gets as far as the job lookup.
  auto unknown = call(handleBackupSend, request("POST", "/backup/send", "job=nope&address=127.0.0.1&code=1"));
  EXPECT_EQ(unknown.status, 404);
  auto get = call(handleBackupSend, request("GET", "/backup/send"));
  EXPECT_EQ(get.status, 405);
  // The code in the address bar is not taken.
  BackupSelection selection;
  // The file need not exist: the request is refused for its missing code before the job is
  // started.
  selection.Files = {"x"};
  std::shared_ptr<BackupJob> job = jobs.create(selection);
  Request inQuery = request("POST", "/backup/send", "job=" + job->id() + "&address=127.0.0.1");
  inQuery.rawQuery = "code=271828";
  EXPECT_EQ(call(handleBackupSend, inQuery).status, 400);

  // Passes the local checks and reaches the receiver, so the refusal comes back as a 502.
  auto wrong = send("127.0.0.1:" + std::to_string(port), "000000+baba+baba+baba+baba+baba");
  EXPECT_EQ(wrong.status, 502);
  EXPECT_NE(wrong.body.find("refused the pairing code"), std::string::npos) << wrong.body;
  // The job was started before the receiver answered, so it ends as failed and cannot be sent
  // again.
  EXPECT_EQ(lastJob->report().State, JobState::Failed);
  // Exactly one refusal is counted, which shows that the earlier requests were stopped before they
  // reached the receiver.
  EXPECT_EQ(receiveState()["refusedOnCode"], 1);
}

}  // namespace
}  // namespace pvx
