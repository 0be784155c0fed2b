/*
 * Drives the restore pages from end to end: a test builds a zip in memory, writes it as
 * fingerprint.dat or fingerprint.zip into a temporary folder, lists it, posts a form and then
 * reads the resulting page, the files on disk and the simulated registry, services and tools.
 * Listing has to come before restoring, because the listing loads the archive into the state that
 * a restore takes it from. Restores run on a job's thread, so a test waits for the job before it
 * looks at results. The later fixture adds a journal folder, through which restores are listed,
 * undone, retried, finished and forgotten.
 */
#include "web/restore_handlers.h"
#include "web/restores_handlers.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "base/embedded.h"
#include "base/json.h"
#include "base/text.h"
#include "fingerprint/container.h"
#include "fingerprint/settings.h"
#include "inventory/item_names.h"
#include "inventory/records.h"
#include "platform/sim/sim_machine.h"
#include "restore/extraction.h"
#include "restore/restore_fixture.h"
#include "web/http.h"
#include "web/pages.h"
#include "zip/zip_format.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::LogCapture;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::string manifestJson(const BackupManifest& m) { return toJsonIndented(toJson(m)); }

// The disk, with as many bytes free on every volume as the test says.
class DiskWithFreeSpace : public FileSystem {
 public:
  // Keeps a reference, not a copy: a test that changes its number afterwards changes what the disk
  // reports from then on. The number therefore has to live at least as long as this object.
  explicit DiskWithFreeSpace(const uint64_t& freeBytes) : freeBytes_(freeBytes) {}
  Result<FileStatus> status(const fs::path& path) override { return disk_->status(path); }
  Result<std::vector<FolderEntry>> list(const fs::path& folder) override { return disk_->list(folder); }
  Result<std::unique_ptr<PositionedFile>> openForReading(const fs::path& path) override {
    return disk_->openForReading(path);
  }
  Result<std::unique_ptr<PrivateFile>> createNew(const fs::path& path) override { return disk_->createNew(path); }
  Status setTimes(const fs::path& path, int64_t unixSeconds) override { return disk_->setTimes(path, unixSeconds); }
  Status createFolders(const fs::path& folder) override { return disk_->createFolders(folder); }
  Status remove(const fs::path& path) override { return disk_->remove(path); }
  // The path is ignored, so the temporary folder's volume and the target's volume report the same
  // amount. All the other calls go to the real disk.
  Result<uint64_t> freeSpace(const fs::path&) override { return freeBytes_; }
  Result<fs::path> temporaryFolder() override { return disk_->temporaryFolder(); }
  Result<fs::path> absolute(const fs::path& path) override { return disk_->absolute(path); }

 private:
  std::unique_ptr<FileSystem> disk_ = makeDiskFileSystem();
  const uint64_t& freeBytes_;
};

// The items of the results page's error list, in order.
std::vector<std::string> errorItems(const std::string& page) {
  std::vector<std::string> out;
  // Matches only list items without attributes and without tags inside. The captured text is still
  // HTML-escaped, so expected texts that hold quotes, ampersands or angle brackets go through
  // asShown before they are compared.
  std::regex item("<li>([^<]*)</li>");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), item); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// The text as the pages show it: HTML-escaped.
std::string asShown(std::string_view text) {
  std::string out;
  // One pass over the input, character by character, so an ampersand written by one replacement is
  // not escaped a second time: "a & <b>" becomes "a &amp; &lt;b&gt;". Running separate
  // replacements one after the other would depend on their order.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The technical detail of the listing's error page.
std::string errorDetail(const std::string& page) {
  std::smatch m;
  // Without the element the result is empty, which no expected detail in the tests begins with, so
  // a page of the wrong kind fails the comparison instead of passing by chance. The text returned
  // is still escaped.
  if (!std::regex_search(page, m, std::regex("<pre id=\"error-detail\"[^>]*>([^<]*)</pre>"))) return "";
  return m[1];
}

// The program's archive files in the temporary folder.
std::set<std::string> archiveTempFiles() {
  // The folder is shared with whatever else runs on the computer, so the tests compare this set
  // before and after an action rather than expecting it to be empty.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    std::string name = utf8FromPath(e.path().filename());
    if (name.starts_with("portavex-")) out.insert(name);
  }
  return out;
}

// The fixture for the listing, the restore and the job page. All three work on one RestoreState,
// one RestoreJobs and one simulated machine, so what listing() loads is what restore() restores,
// and job numbers go on counting within a test. The files are real ones below the temporary folder
// "work"; the registry, services, tools and identity belong to the simulation.
class RestoreHandlers : public ::testing::Test {
 protected:
  // The context gets pointers to the fixture's own members, so a test can still change settings
  // afterwards and the next listing sees it. The state and the jobs are passed by the helpers
  // directly; tests that reach handlers needing the context's jobs set ctx.restoreJobs themselves.
  void SetUp() override {
    auto parsed = PageSet::parse(templateFiles());
    // A fatal failure here makes googletest skip the test's body, so no test runs with pages that
    // did not parse.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    pages = std::move(*parsed);
    settings.encryptionKey = builtInEncryptionKey();
    ctx.machine = sim.machine.get();
    ctx.pages = &pages;
    ctx.settings = &settings;
    ctx.workDir = work.path();
  }

  RecordingResponseWriter listing(const std::string& passphrase = "") {
    RecordingResponseWriter w;
    // Hands over the passphrase as an argument, so the parsing of a posted form in
    // handleRestoreIndex is not part of these tests.
    restoreIndex(state, ctx, w, passphrase);
    return w;
  }

  // Posts the form. A post that starts a job (303 to its page) is followed:
  // once the job has ended, the answer is its page.
  RecordingResponseWriter restore(const std::string& body, const std::string& query = "",
                                  const std::string& method = "POST") {
    Request r;
    r.method = method;
    r.path = "/perform-restore";
    r.rawQuery = query;
    // The query is kept apart from the body because a form can carry the same field in both, and
    // one test posts an item each way.
    r.target = r.path + (query.empty() ? "" : "?" + query);
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.body = body;
    // The second member places the Start Menu below the temporary folder. Shortcuts restored by a
    // test can then be checked there and do not reach the Start Menu of the computer that runs it.
    RestoreContext rc{*sim.machine, work / "Start Menu"};
    RecordingResponseWriter w;
    performRestore(state, jobs, rc, work.path(), w, r);
    // Any answer other than the redirect is a refusal made before a job exists, so there is
    // nothing to wait for and the caller gets the refusal itself.
    if (w.status != 303) return w;
    auto job = jobOf(w.header("Location"));
    if (!job) return w;
    // Waits for at most 3000 times 10 ms, about 30 seconds. A job that hangs is reported by the
    // check below rather than stopping the whole test run.
    for (int i = 0; i < 3000 && !job->finishedOrFailed(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(job->finishedOrFailed());
    return jobPage(w.header("Location"));
  }

  // The job a "/restore-job?job=N" location names.
  std::shared_ptr<RestoreJob> jobOf(const std::string& location) {
    const std::string prefix = "/restore-job?job=";
    EXPECT_TRUE(location.starts_with(prefix)) << location;
    // The expectation above only records a failure and goes on, and the fatal kind cannot be used
    // in a function that returns a value. This return keeps substr from cutting a text that may be
    // shorter than the prefix.
    if (!location.starts_with(prefix)) return nullptr;
    // For "/restore-job?job=7" the rest is "7", which becomes the number 7 that the jobs are
    // looked up by.
    auto job = jobs.find(std::stoull(location.substr(prefix.size())));
    EXPECT_TRUE(job) << location;
    return job;
  }

  Request get(const std::string& location) {
    Request r;
    r.method = "GET";
    r.target = location;
    r.path = location.substr(0, location.find('?'));
    // Splits at the first question mark: "/restore-job?job=99" gives the path "/restore-job" and
    // the query "job=99". Without one, the path is the whole text and the query is empty.
    r.rawQuery = location.find('?') == std::string::npos ? "" : location.substr(location.find('?') + 1);
    return r;
  }

  RecordingResponseWriter jobPage(const std::string& location) {
    RecordingResponseWriter w;
    restoreJobPage(jobs, pages, w, get(location));
    return w;
  }

  // Makes the version 1 container, whose content is base64 text; the chunked version 2 is made
  // where it is needed. The result is what a test writes to fingerprint.dat.
  std::string sealed(const std::string& zip, const ContainerKey& key) {
    auto text = EncryptGCM(zip, key);
    EXPECT_TRUE(text) << text.error().message;
    return *text;
  }

  TempDir work;
  // 2 to the power 40 bytes is 1 TiB, far more than the items of these tests need, so the check
  // for free space passes unless a test lowers the number. It is declared before the machine
  // because members are built in this order and destroyed in reverse, and the machine's disk keeps
  // a reference to it.
  uint64_t freeBytes = uint64_t{1} << 40;  // what every volume has free
  SimMachine sim = makeSimMachine(std::make_unique<DiskWithFreeSpace>(freeBytes));
  PageSet pages;
  Settings settings;
  AppContext ctx;
  RestoreState state;
  RestoreJobs jobs;  // last: its thread is waited for before the rest goes
};

// performRestore checks in a fixed order: method, administrator rights, form, choice for existing
// files, loaded fingerprint. The three requests stop at different points of that order, which
// shows in their answers.
TEST_F(RestoreHandlers, PerformRestoreRefusesOtherMethodsAndAnEmptyState) {
  auto w = restore("", "", "GET");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "Invalid method\n");
  w = restore("app=x");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "No backup data loaded\n");
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  // "%zz" is no valid percent escape. The form is parsed before the state is looked at, so the
  // answer is 400 here although nothing is loaded, while the well-formed post above got as far as
  // the 500.
  w = restore("app=%zz");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "Failed to parse form\n");
}

TEST_F(RestoreHandlers, ListingShowsTheSortedKeysOfAnEncryptedFingerprint) {
  BackupManifest m;
  m.Apps = {{"alpha", "apps/alpha"}, {"Zeta", "apps/Zeta"}};
  m.Files = {{"C:\\data\\a & <b>.txt", "filesRoot/a & _b_.txt"}};
  ArchiveBuilder archive;
  archive.add("manifest.json", manifestJson(m));
  writeFile(work / "fingerprint.dat", sealed(archive.bytes(), settings.encryptionKey));
  auto w = listing();
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
  // The keys are sorted by their bytes, not as a dictionary would: "Z" (0x5A) comes before "a"
  // (0x61), so "Zeta" stands above "alpha".
  size_t zeta = w.body.find("Zeta"), alpha = w.body.find("alpha");
  ASSERT_NE(zeta, std::string::npos);
  ASSERT_NE(alpha, std::string::npos);
  EXPECT_LT(zeta, alpha);
  // The key goes into the manifest raw and has to come out escaped, or the "<b>" in a file name
  // would become markup on the page.
  EXPECT_NE(w.body.find("C:\\data\\a &amp; &lt;b&gt;.txt"), std::string::npos);
  ASSERT_TRUE(state.Manifest);
  EXPECT_EQ(state.Manifest->Apps, m.Apps);
  ASSERT_TRUE(state.Archive);
  EXPECT_GT(state.Archive->size(), 0u);
}

// Fingerprints of both container versions are listed, and the state says how
// the loaded one was protected; each failure is told apart on the page.
TEST_F(RestoreHandlers, ListingOpensBothContainerVersionsAndTellsTheirProtection) {
  BackupManifest m;
  m.Apps = {{"Only", "apps/Only"}};
  ArchiveBuilder archive;
  archive.add("manifest.json", manifestJson(m));
  const std::string zip = archive.bytes();
  const ContainerKey builtIn = builtInEncryptionKey();
  ContainerKey configured{};
  configured[15] = 7;
  // Seals the same zip with a key and an optional passphrase, so the rows below differ only in how
  // the fingerprint is protected or damaged, not in what it holds.
  auto v2 = [&](const ContainerKey& key, const std::string& passphrase) {
    auto sealed = sealChunkedContainer(zip, {key, passphrase}, {10, 1});
    EXPECT_TRUE(sealed) << sealed.error().message;
    return *sealed;
  };
  const std::string locked = v2(builtIn, "open sesame");
  std::string changed = v2(builtIn, "");
  // Flips one bit and leaves the length alone. That separates this row from the one cut to 1000
  // bytes: the first has to be reported as changed, the second as truncated.
  changed[changed.size() - 100] ^= 0x04;
  struct Case {
    const char* name;
    std::string dat;  // "" for a fingerprint.zip instead
    ContainerKey key;
    std::string passphrase;
    int status;
    std::string body;  // the 500 page's detail begins with it
    FingerprintProtection protection;
  } cases[] = {
      {"version 2, built-in key", v2(builtIn, ""), builtIn, "", 200, "", FingerprintProtection::BuiltInKey},
      {"version 2, configured key", v2(configured, ""), configured, "", 200, "", FingerprintProtection::Key},
      {"version 2, passphrase", locked, builtIn, "open sesame", 200, "", FingerprintProtection::Passphrase},
      {"version 1, built-in key", sealed(zip, builtIn), builtIn, "", 200, "", FingerprintProtection::BuiltInKey},
      {"plain zip", "", builtIn, "", 200, "", FingerprintProtection::None},
      {"no passphrase given", locked, builtIn, "", 500, std::string("Decryption error: ") + kContainerNeedsPassphrase,
       FingerprintProtection::None},
      {"wrong passphrase", locked, builtIn, "open says me", 500,
       std::string("Decryption error: ") + kContainerWrongPassphrase, FingerprintProtection::None},
      {"cut short", v2(builtIn, "").substr(0, 1000), builtIn, "", 500,
       std::string("Decryption error: ") + kContainerTruncated, FingerprintProtection::None},
      {"changed", changed, builtIn, "", 500, std::string("Decryption error: ") + kContainerChanged,
       FingerprintProtection::None},
  };
  for (const auto& c : cases) {
    fs::remove(work / "fingerprint.dat");
    fs::remove(work / "fingerprint.zip");
    // Each file is written a moment before it is listed. stampOf gives no stamp to a file younger
    // than three seconds, so every row is opened for real and cannot be answered from what the row
    // before it loaded.
    writeFile(work / (c.dat.empty() ? "fingerprint.zip" : "fingerprint.dat"), c.dat.empty() ? zip : c.dat);
    settings.encryptionKey = c.key;
    // Clears what the previous row left behind, so a row that expects a key or a passphrase passes
    // only if its own listing recorded that.
    state.Protection = FingerprintProtection::None;
    auto w = listing(c.passphrase);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    if (c.status != 200) {
      EXPECT_TRUE(errorDetail(w.body).starts_with(asShown(c.body))) << c.name << ": " << w.body;
      EXPECT_EQ(w.body.find("sesame"), std::string::npos);
      // A passphrase problem asks for it; damage is told in plain words.
      const bool passphrase =
          c.body.ends_with(kContainerNeedsPassphrase) || c.body.ends_with(kContainerWrongPassphrase);
      // The two kinds of failure exclude each other on the page: the input field appears exactly
      // for a missing or wrong passphrase, and the sentence about an incomplete or foreign
      // fingerprint exactly for the other failures.
      EXPECT_EQ(w.body.find("name=\"passphrase\"") != std::string::npos, passphrase) << c.name;
      EXPECT_EQ(
          w.body.find("The fingerprint is incomplete or was made with another key; copy it again") != std::string::npos,
          !passphrase)
          << c.name;
      // A failed listing leaves the state as it was, so the checks of the loaded content below are
      // only for rows that succeed.
      continue;
    }
    EXPECT_NE(w.body.find("Only"), std::string::npos) << c.name;
    EXPECT_EQ(state.Protection, c.protection) << c.name;
  }
}

TEST_F(RestoreHandlers, ManifestMembersAreMatchedIgnoringCase) {
  // The first text shows three tolerances at once: member names in any case, an unknown member,
  // and words after the closing brace. The other two hold no items at all and still have to list
  // as an empty fingerprint.
  const char* manifests[] = {R"({"Apps": {"A": "apps/A"}, "ENVVARS": {"X": "envvars/X"}, "other": 1} more)", "null",
                             "{}"};
  for (const char* text : manifests) {
    ArchiveBuilder archive;
    archive.add("manifest.json", text);
    writeFile(work / "fingerprint.zip", archive.bytes());
    auto w = listing();
    ASSERT_EQ(w.status, 200) << text << ": " << w.body;
  }
  // The last one was empty; the first one held an app and a variable.
  EXPECT_TRUE(state.Manifest->Apps.empty());
  ArchiveBuilder archive;
  // The loop ended on the empty manifest, so the first one is listed again before its items are
  // looked up in the state.
  archive.add("manifest.json", manifests[0]);
  writeFile(work / "fingerprint.zip", archive.bytes());
  ASSERT_EQ(listing().status, 200);
  EXPECT_EQ(state.Manifest->Apps.at("A"), "apps/A");
  EXPECT_EQ(state.Manifest->EnvVars.at("X"), "envvars/X");
}

TEST_F(RestoreHandlers, ListingErrorsKeepTheEarlierFingerprintLoaded) {
  BackupManifest m;
  m.Files = {{utf8FromPath(work / "out/report.txt"), "filesRoot/report.txt"}};
  ArchiveBuilder good;
  // An item's entries lie below its manifest value plus the last part of its path: the value
  // "filesRoot/report.txt" and the file "report.txt" give "filesRoot/report.txt/report.txt".
  good.add("manifest.json", manifestJson(m)).add("filesRoot/report.txt/report.txt", "report");
  const std::string goodZip = good.bytes();
  writeFile(work / "fingerprint.zip", goodZip);
  ASSERT_EQ(listing().status, 200);
  // Holding the pointer lets the loop compare identity: the state must still have this very
  // archive after each failure, not merely one with the same content.
  auto loaded = state.Archive;

  ArchiveBuilder noManifest;
  // Neither name counts as the manifest: one differs in case, the other lies in a folder. Member
  // names inside the manifest ignore case, but the entry's own name has to be exact.
  noManifest.add("Manifest.json", "{}").add("x/manifest.json", "{}");
  ArchiveBuilder badManifest;
  badManifest.add("manifest.json", R"({"apps": ["not", "a", "map"]})");
  ArchiveBuilder brokenJson;
  brokenJson.add("manifest.json", R"({"apps": )");
  ContainerKey otherKey{};
  otherKey[0] = 1;
  std::string flipped = sealed(goodZip, settings.encryptionKey);
  // Swaps one base64 character for another valid one. The text still decodes, so the change is
  // found by the decryption's own check and not by the decoder, which has a separate row with "not
  // base64!".
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  std::string truncated = sealed(goodZip, settings.encryptionKey);
  // Five characters less may trouble the decoder or the decryption, so this row's expected text
  // stops at the prefix both share.
  truncated.resize(truncated.size() - 5);

  // Rows with a dat have the valid zip lying beside it. The dat is chosen because it exists, so a
  // listing that fell back to the zip after a failure would answer 200 and fail the row. The row
  // "AAAA" decodes to three bytes, too few for an encrypted fingerprint.
  struct Case {
    const char* name;
    std::string dat;       // "" for no fingerprint.dat
    std::string zip;       // "" for no fingerprint.zip
    std::string expected;  // the detail begins with it
  } cases[] = {
      {"no files", "", "", "Failed to read backup file: "},
      {"not a zip", "", "PK\x03\x04 this is not an archive", "Could not load backup: "},
      {"no manifest", "", noManifest.bytes(), "Could not load backup: manifest.json not found in backup"},
      {"manifest of the wrong type", "", badManifest.bytes(), "Could not load backup: failed to parse manifest.json: "},
      {"manifest cut short", "", brokenJson.bytes(), "Could not load backup: failed to parse manifest.json: "},
      {"not base64", "not base64!", goodZip, "Decryption error: failed to decode base64: "},
      {"other key", sealed(goodZip, otherKey), goodZip, "Decryption error: failed to decrypt data: "},
      {"flipped byte", flipped, goodZip, "Decryption error: failed to decrypt data: "},
      {"truncated", truncated, goodZip, "Decryption error: "},
      {"too short", "AAAA", goodZip, "Decryption error: combined ciphertext too short"},
  };
  // Taken after the good listing, so anything its loaded archive still shows in the folder is in
  // both sets, and the comparison after the loop sees only what the failed listings left.
  const auto tempBefore = archiveTempFiles();
  for (const auto& c : cases) {
    fs::remove(work / "fingerprint.dat");
    fs::remove(work / "fingerprint.zip");
    if (!c.dat.empty()) writeFile(work / "fingerprint.dat", c.dat);
    if (!c.zip.empty()) writeFile(work / "fingerprint.zip", c.zip);
    auto w = listing();
    EXPECT_EQ(w.status, 500) << c.name;
    EXPECT_TRUE(errorDetail(w.body).starts_with(asShown(c.expected))) << c.name << ": " << w.body;
    EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
    // In the program's frame, the problem in words above the detail.
    EXPECT_NE(w.body.find("<title>Portavex for Windows</title>"), std::string::npos);
    // Only the row without files has nothing to read; in all the others a file was read and its
    // content turned out wrong, which gets the other sentence.
    const char* heading = c.dat.empty() && c.zip.empty()
                              ? "The fingerprint could not be read"
                              : "The fingerprint is incomplete or was made with another key; copy it again";
    // This also proves that the heading is there: a text that is not found yields npos, the
    // largest value, which is not less than anything.
    EXPECT_LT(w.body.find(heading), w.body.find("error-detail")) << c.name;
    EXPECT_EQ(state.Archive, loaded) << c.name;
  }
  // Nothing of the failed listings stays behind.
  EXPECT_EQ(archiveTempFiles(), tempBefore);

  // A fingerprint.dat that cannot be read at all; the valid zip beside it is not tried.
  fs::remove(work / "fingerprint.dat");
  // A folder of that name has a status, so it is picked as the fingerprint, but it cannot be read
  // as a file. That reaches the failure to read, which is told apart from a failure to decrypt.
  fs::create_directories(work / "fingerprint.dat");
  writeFile(work / "fingerprint.zip", goodZip);
  auto unreadable = listing();
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_TRUE(errorDetail(unreadable.body).starts_with("Failed to read encrypted file: ")) << unreadable.body;
  EXPECT_NE(unreadable.body.find("The fingerprint could not be read"), std::string::npos);
  EXPECT_EQ(state.Archive, loaded);

  // A restore posted now still works on the first fingerprint.
  auto w = restore("file=" + urlQueryEscape(utf8FromPath(work / "out/report.txt")));
  // performRestore takes the manifest and the archive from the state and does not go back to the
  // files beside the program, which at this point are a folder and a zip.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(readFile(work / "out/report.txt"), "report");
}

TEST_F(RestoreHandlers, TheLoadedArchiveLeavesNothingInTheTemporaryFolder) {
  const auto tempBefore = archiveTempFiles();
  BackupManifest first;
  first.Apps = {{"First", "apps/First"}};
  ArchiveBuilder archive;
  archive.add("manifest.json", manifestJson(first));
  writeFile(work / "fingerprint.dat", sealed(archive.bytes(), settings.encryptionKey));
  ASSERT_EQ(listing().status, 200);

  // A restore that took the first archive still reads it after another
  // listing replaced it, even though the fingerprint on disk changed.
  std::shared_ptr<PositionedFile> heldByARestore = state.Archive;
  ArchiveBuilder other;
  other.add("manifest.json", "{}");
  writeFile(work / "fingerprint.dat", sealed(other.bytes(), settings.encryptionKey));
  ASSERT_EQ(listing().status, 200);
  EXPECT_NE(state.Archive, heldByARestore);
  EXPECT_TRUE(state.Manifest->Apps.empty());
  {
    // The block ends the reader's life, and with it any hold it has on the archive, before the
    // holders are released one by one below.
    auto zip = ZipReader::open(heldByARestore);
    ASSERT_TRUE(zip) << zip.error().message;
    EXPECT_EQ(*readZipFileText(*zip, "manifest.json"), manifestJson(first));
  }

  // The system frees the files with their last holder (here; at the latest
  // when the process ends).
  heldByARestore.reset();
  // Two archives are alive at this point: the first through the variable above and the second
  // through the state. Both have to be let go before the folder can look as it did at the start.
  state.Archive.reset();
  EXPECT_EQ(archiveTempFiles(), tempBefore);
}

TEST_F(RestoreHandlers, RestoresKindsInOrderAndListsTheFailedItems) {
  auto appMetadata = [](const std::string& location) {
    InstalledApp app;
    app.DisplayName = "App";
    app.InstallLocation = location;
    return toJsonIndented(toJson(app));
  };
  ServiceInfo svc;
  svc.BinaryPath = utf8FromPath(work / "svc/svc.exe");
  BackupManifest m;
  // Each app shows another way to end: "No Folder" has metadata without an install location,
  // "Good" is complete, and "Empty" is listed with an empty value and so points at nothing in the
  // archive.
  m.Apps = {{"No Folder", "apps/No Folder"}, {"Good", "apps/Good"}, {"Empty", ""}};
  m.Services = {{"Svc", "services/Svc"}};
  m.Tasks = {{"T", "tasks/T"}};
  m.EnvVars = {{"E", "envvars/E"}};
  m.Files = {{utf8FromPath(work / "data/report.txt"), "filesRoot/report.txt"}};
  ArchiveBuilder archive;
  archive.add("apps/No Folder/metadata.json", appMetadata(""))
      .add("apps/Good/metadata.json", appMetadata(utf8FromPath(work / "good")))
      .add("apps/Good/files/g.txt", "g")
      .add("services/Svc/metadata.json", toJsonIndented(toJson(svc)))
      .add("services/Svc/files/svc.exe", "MZ")
      .add("envvars/E/envvar.reg", "garbage")
      .add("filesRoot/report.txt/report.txt", "report")
      .add("manifest.json", manifestJson(m));
  writeFile(work / "fingerprint.zip", archive.bytes());
  ASSERT_EQ(listing().status, 200);
  // The service's files can still be copied; only the step that talks to the service manager
  // fails. The item then counts as failed although its program file is in place, as the check of
  // svc.exe further down shows.
  sim.services->failConnect = true;

  LogCapture log;
  // The kinds are posted in the reverse of the order they are restored in, so the results can only
  // come out right if the plan sorts them. "No Folder" is posted in the body and in the query, and
  // "Unknown" is not in the fingerprint.
  auto w = restore("file=" + urlQueryEscape(utf8FromPath(work / "data/report.txt")) +
                       "&env=E&task=T&svc=Svc&app=No+Folder&app=Unknown&app=Empty&app=Good",
                   "app=No+Folder");
  ASSERT_EQ(w.status, 200) << w.body;
  // Every item that did not come back, by the name the listing showed; names
  // the fingerprint does not hold are told as well.
  EXPECT_EQ(
      errorItems(w.body),
      (std::vector<std::string>{
          "App No Folder: no installation folder is known for it; its files were not restored",
          "App No Folder: no installation folder is known for it; its files were not restored",
          "Service Svc: failed to connect to Service Control Manager: Access is denied.",
          "Task T: no XML definition found; the task was not registered",
          "Env var E: its registry setting could not be imported: envvars/E/envvar.reg: not a registry export (no "
          "header line)",
          "App Unknown: the loaded fingerprint does not hold it", "App Empty: the fingerprint holds nothing for it"}));
  EXPECT_NE(w.body.find("Restore encountered errors!"), std::string::npos);
  EXPECT_EQ(w.body.find("Success!"), std::string::npos);
  EXPECT_EQ(w.body.find("bi-check-circle pvx-check-icon"), std::string::npos);  // no green check above an error list
  EXPECT_EQ(w.body.find("apps/"), std::string::npos);                           // no names from inside the archive
  auto job = jobs.find(1);
  ASSERT_TRUE(job);
  std::vector<std::pair<std::string, ItemOutcome>> outcomes;
  // The body's values come before the query's, so the apps run as No Folder, Good, No Folder: a
  // name posted twice is tried twice. Names that hold nothing to restore go to the end as skipped,
  // behind the other kinds, yet each still puts a line in the error list.
  for (const auto& item : job->snapshot().results) outcomes.emplace_back(item.kind + " " + item.name, item.outcome);
  EXPECT_EQ(outcomes, (std::vector<std::pair<std::string, ItemOutcome>>{
                          {"App No Folder", ItemOutcome::Failed},
                          {"App Good", ItemOutcome::Restored},
                          {"App No Folder", ItemOutcome::Failed},
                          {"Service Svc", ItemOutcome::Failed},
                          {"Task T", ItemOutcome::Failed},
                          {"Env var E", ItemOutcome::Failed},
                          {"File " + utf8FromPath(work / "data/report.txt"), ItemOutcome::Restored},
                          {"App Unknown", ItemOutcome::Skipped},
                          {"App Empty", ItemOutcome::Skipped}}));
  EXPECT_EQ(readFile(work / "good/g.txt"), "g");
  EXPECT_EQ(readFile(work / "svc/svc.exe"), "MZ");
  EXPECT_EQ(readFile(work / "data/report.txt"), "report");

  // The log shows the kinds one after the other: apps, services, tasks, variables.
  auto lines = log.lines();
  auto indexOf = [&](const std::string& start) {
    // Gives the first line that begins with the text, or -1. The index is signed so that -1 stays
    // below every real position.
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].starts_with(start)) return static_cast<int>(i);
    return -1;
  };
  int app = indexOf("No valid installation folder"), task = indexOf("No scheduled task metadata for T"),
      env = indexOf("Failed to import env var .reg for E");
  // Checking the app's line alone is enough: if the task's or the variable's line were missing,
  // its -1 would break one of the two comparisons below.
  ASSERT_GE(app, 0);
  EXPECT_LT(app, task);
  EXPECT_LT(task, env);
}

// Without administrator rights nothing is attempted: no file, no tool, no
// service, and one clear answer instead of a line per item.
TEST_F(RestoreHandlers, AStandardUsersRestoreIsRefusedAsAWhole) {
  BackupManifest m;
  m.EnvVars = {{"E", "envvars/E"}};
  m.Files = {{utf8FromPath(work / "data/report.txt"), "filesRoot/report.txt"}};
  ArchiveBuilder archive;
  archive.add("envvars/E/envvar.reg", "Windows Registry Editor Version 5.00\r\n")
      .add("filesRoot/report.txt/report.txt", "report")
      .add("manifest.json", manifestJson(m));
  writeFile(work / "fingerprint.zip", archive.bytes());
  ASSERT_EQ(listing().status, 200);
  const std::string body = "file=" + urlQueryEscape(utf8FromPath(work / "data/report.txt")) + "&env=E";

  // The refused rows come first and the allowed one last. In the other order the restored file and
  // the tool's command line would already be there when the refused rows check that nothing
  // happened.
  struct Case {
    std::optional<bool> elevated;  // none: the process token cannot be read
    int status;
  } cases[] = {{false, 403}, {std::nullopt, 403}, {true, 200}};
  for (const auto& c : cases) {
    // An unreadable process token counts like a token without the rights: when in doubt, the
    // restore is refused.
    sim.identity->elevated = c.elevated;
    LogCapture log;
    auto w = restore(body);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (c.status != 403) continue;
    EXPECT_EQ(w.body, "Restoring needs administrator rights; start Portavex with Run as administrator\n");
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(fs::exists(work / "data"));
    EXPECT_TRUE(sim.tools->commandLines().empty());
    EXPECT_TRUE(log.lines().empty());
  }
  // Once allowed, the same post restores.
  EXPECT_EQ(readFile(work / "data/report.txt"), "report");
  // The single command line is the import of the variable's registry file. The file item needs no
  // tool.
  EXPECT_EQ(sim.tools->commandLines().size(), 1u);
  // A wrong method is still told as such.
  sim.identity->elevated = false;
  // The method is looked at before the rights, so a GET from a standard user gets 405 and not 403.
  EXPECT_EQ(restore("", "", "GET").status, 405);
}

// Hand-made fingerprints as an attacker would make them: every entry or line
// that reaches beyond its item is refused, named on the results page, and
// leaves nothing behind; what the item owns is still restored.
TEST_F(RestoreHandlers, HostileFingerprintsAreRefusedOnTheResultsPage) {
  const std::string target = utf8FromPath(work / "target");
  const std::string docs = utf8FromPath(work / "target" / "docs");
  auto appMetadata = [&](const std::string& displayName) {
    InstalledApp app;
    app.DisplayName = displayName;
    // All app rows share one install folder below the temporary folder; only the display name
    // varies, because the rows test which name decides the Start Menu folder.
    app.InstallLocation = utf8FromPath(work / "app");
    return toJsonIndented(toJson(app));
  };
  auto taskMetadata = [](const std::string& path) {
    ScheduledTaskInfo info;
    info.Path = path;
    return toJsonIndented(toJson(info));
  };
  const std::string reg = "Windows Registry Editor Version 5.00\n\n";
  using Items = std::map<std::string, std::string>;
  auto filesOf = [](Items items) {
    BackupManifest m;
    m.Files = std::move(items);
    return m;
  };
  auto appsOf = [](Items items) {
    BackupManifest m;
    m.Apps = std::move(items);
    return m;
  };
  auto tasksOf = [](Items items) {
    BackupManifest m;
    m.Tasks = std::move(items);
    return m;
  };
  auto envVarsOf = [](Items items) {
    BackupManifest m;
    m.EnvVars = std::move(items);
    return m;
  };
  // One row is one fingerprint, one post and its expected traces. "written" holds entries such as
  // "target/docs/a.txt=a", a path and its content joined by an equals sign; "notWritten" names
  // paths that must not exist afterwards, whether as files or as folders.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;  // besides the manifest
    BackupManifest manifest;
    std::string form;
    std::vector<std::string> errors;      // the results page's lines
    std::vector<std::string> written;     // below work, with their content
    std::vector<std::string> notWritten;  // below work
  };
  // In the first rows the item may only write below "filesRoot/docs/docs". "docs2" begins with the
  // same letters but is another folder, and "NUL. ." still names a device because Windows drops
  // trailing dots and spaces. "sub" must not appear either, since its only entry is refused. The
  // row with StartUp as display name expects no error: the Start Menu folder takes the listed
  // name, here "Contoso Notes", so the recorded display name has no effect.
  const Case cases[] = {
      {"device names",
       {{"filesRoot/docs/docs/a.txt", "a"},
        {"filesRoot/docs/docs/COM1", "x"},
        {"filesRoot/docs/docs/com1.txt", "x"},
        {"filesRoot/docs/docs/sub/COM1.log", "x"},
        {"filesRoot/docs/docs/NUL. .", "x"}},
       filesOf({{docs, "filesRoot/docs"}}),
       "file=" + urlQueryEscape(docs),
       {"File " + docs +
        ": refused filesRoot/docs/docs/COM1: \"COM1\" names a device; refused filesRoot/docs/docs/com1.txt: "
        "\"com1.txt\" names a device; refused filesRoot/docs/docs/sub/COM1.log: \"COM1.log\" names a device; "
        "refused filesRoot/docs/docs/NUL. .: \"NUL. .\" names a device"},
       {"target/docs/a.txt=a"},
       {"target/docs/COM1", "target/docs/com1.txt", "target/docs/sub"}},
      {"entries beside the listed path",
       {{"filesRoot/docs/docs/a.txt", "a"},
        {"filesRoot/docs/sibling.txt", "x"},
        {"filesRoot/docs/Windows/System32/planted.dll", "x"},
        {"filesRoot/docs/docs2/x.txt", "x"}},
       filesOf({{docs, "filesRoot/docs"}}),
       "file=" + urlQueryEscape(docs),
       {"File " + docs +
        ": refused filesRoot/docs/sibling.txt: outside \"docs\"; refused "
        "filesRoot/docs/Windows/System32/planted.dll: outside \"docs\"; refused filesRoot/docs/docs2/x.txt: "
        "outside \"docs\""},
       {"target/docs/a.txt=a"},
       {"target/sibling.txt", "target/Windows", "target/docs2"}},
      {"keys that are not absolute",
       {{"filesRoot/docs/docs/a.txt", "x"}},
       filesOf({{"docs", "filesRoot/docs"}, {"..\\x\\docs", "filesRoot/docs"}, {"", "filesRoot/docs"}}),
       "file=docs&file=..%5Cx%5Cdocs&file=",
       {"File docs: \"docs\" is not an absolute path", "File ..\\x\\docs: \"..\\x\\docs\" is not an absolute path",
        "File : \"\" is not an absolute path"},
       {},
       {"docs", "x"}},
      {"a task whose recorded path is relative",
       {{"tasks/T/metadata.json", taskMetadata("Tasks\\T")}, {"tasks/T/files/T", "x"}},
       tasksOf({{"T", "tasks/T"}}),
       "task=T",
       {"Task T: \"Tasks\\T\" is not an absolute path; no XML definition found; the task was not registered"},
       {},
       {"T"}},
      {"the StartUp folder as the listed name",
       {{"apps/StartUp/metadata.json", appMetadata("StartUp")},
        {"apps/StartUp/files/a.txt", "a"},
        {"apps/StartUp/startMenu/run.bat", "x"}},
       appsOf({{"StartUp", "apps/StartUp"}}),
       "app=StartUp",
       {"App StartUp: the Start Menu folder \"StartUp\" is one of the shell's own folders"},
       {"app/a.txt=a"},
       {"Start Menu/StartUp"}},
      {"the StartUp folder as the display name",
       {{"apps/Contoso Notes/metadata.json", appMetadata("StartUp")},
        {"apps/Contoso Notes/startMenu/Notes.lnk", "lnk"}},
       appsOf({{"Contoso Notes", "apps/Contoso Notes"}}),
       "app=Contoso+Notes",
       {},
       {"Start Menu/Contoso Notes/Notes.lnk=lnk"},
       {"Start Menu/StartUp"}},
      {"foreign keys and deletions in a variable's export",
       {{"envvars/E/envvar.reg",
         reg + "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment]\n"
               "\"E\"=\"kept\"\n\"Path\"=-\n\n"
               "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Evil]\n\"ImagePath\"=\"evil.exe\"\n\n"
               "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]\n\"Evil\"=\"evil.exe\"\n\n"
               "[-HKEY_CURRENT_USER\\Software\\Victim]\n\n"}},
       envVarsOf({{"E", "envvars/E"}}),
       "env=E",
       {"Env var E: refused \"\\\"Path\\\"=-\": deleting a value (envvars/E/envvar.reg); refused "
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Evil]: outside the variable's Environment key "
        "with 1 value (envvars/E/envvar.reg); refused "
        "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]: outside the variable's "
        "Environment key with 1 value (envvars/E/envvar.reg); refused [-HKEY_CURRENT_USER\\Software\\Victim]: "
        "deleting a key (envvars/E/envvar.reg)"},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two rows write the same target/docs/a.txt. Clearing the folder makes each row show
    // its own work.
    fs::remove_all(work / "target");
    ArchiveBuilder archive;
    for (const auto& [name, data] : c.entries) archive.add(name, data);
    archive.add("manifest.json", manifestJson(c.manifest));
    writeFile(work / "fingerprint.zip", archive.bytes());
    // The zip was written just now and so has no stamp, which makes the listing open this row's
    // archive instead of keeping the previous one.
    ASSERT_EQ(listing().status, 200);
    LogCapture log;
    auto w = restore(c.form);
    ASSERT_EQ(w.status, 200) << w.body;
    std::vector<std::string> escaped;
    // The expected lines are written as plain text in the table and escaped here, as the page
    // shows them. The comparison covers the whole list, so an extra error line fails the row as
    // well.
    for (const auto& e : c.errors) escaped.push_back(asShown(e));
    EXPECT_EQ(errorItems(w.body), escaped);
    for (const auto& file : c.written) {
      // Splits at the first equals sign, so a content that holds one itself would still be
      // compared whole.
      const size_t eq = file.find('=');
      EXPECT_EQ(readFile(work / file.substr(0, eq)), file.substr(eq + 1)) << file;
    }
    for (const auto& path : c.notWritten) EXPECT_FALSE(fs::exists(work / path)) << path;
  }
  // Of the variable's export only its own value reached the registry.
  EXPECT_EQ(sim.registry->find(Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Evil"), nullptr);
  EXPECT_EQ(sim.registry->find(Hive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run"), nullptr);
  auto* environment =
      sim.registry->find(Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment");
  ASSERT_NE(environment, nullptr);
  // Exactly one value shows both halves of the rule: the variable's own setting was imported, and
  // the line that would have deleted "Path" left no trace in the key.
  ASSERT_EQ(environment->values.size(), 1u);
  EXPECT_EQ(environment->values.begin()->first, "E");
}

// The offset of the central directory record of entry n (from 0).
size_t centralRecord(const std::string& zip, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(zip.data());
  // The end record is taken to be the last kEndSize bytes, which holds only for an archive without
  // a comment. Its field at offset 16 is the position where the central directory starts.
  size_t at = zipfmt::get32(p + zip.size() - zipfmt::kEndSize + 16);
  // A record has a fixed part followed by the name, the extra field and the comment, whose lengths
  // stand at offsets 28, 30 and 32. Adding all four leads to the next record. There is no check of
  // the bounds, so n has to be smaller than the number of entries.
  for (size_t i = 0; i < n; ++i)
    at += zipfmt::kCentralHeaderSize + zipfmt::get16(p + at + 28) + zipfmt::get16(p + at + 30) +
          zipfmt::get16(p + at + 32);
  return at;
}

// Archives whose entries share data, or whose manifest would fill the memory,
// are refused when listed; the earlier fingerprint stays loaded.
TEST_F(RestoreHandlers, HostileArchivesAreRefusedWhenListed) {
  BackupManifest m;
  m.Files = {{utf8FromPath(work / "big.bin"), "filesRoot/big.bin"}};
  ArchiveBuilder plain;
  // The order of adding matters for the changes below: the file is entry 0 and starts at offset 0
  // of the archive, and the manifest is entry 1.
  plain.add("filesRoot/big.bin/big.bin", std::string(1 << 20, '\0')).add("manifest.json", manifestJson(m));
  const std::string good = plain.bytes();

  // The manifest's record points at the data of the other entry.
  std::string overlapping = good;
  const size_t second = centralRecord(good, 1);
  // The four bytes at offset 42 of a central record say where the entry's local header begins. Set
  // to zero, they send the manifest to the start of the archive, which is where big.bin lies, so
  // both entries claim the same data.
  for (int i = 0; i < 4; ++i) overlapping[second + 42 + i] = 0;
  // The two records swapped: the manifest's data lies after the file's.
  std::string reordered = good;
  const size_t first = centralRecord(good, 0), end = good.size() - zipfmt::kEndSize;
  // Both records together keep their length, so the end record still gives the right start and
  // size of the directory. Only their order changes, and the archive is otherwise well formed.
  reordered.replace(first, end - first, good.substr(second, end - second) + good.substr(first, second - first));
  // A manifest of 17 MiB of blanks: a few kilobytes in the archive.
  ArchiveBuilder bomb;
  // 17 times 1,048,576 is 17,825,792 bytes, just above the limit of 16 MiB (16,777,216) for an
  // entry that is read whole. The size is what gets it refused, before its blanks could fail as
  // JSON.
  bomb.add("manifest.json", std::string(17 << 20, ' '));

  struct Case {
    const char* name;
    std::string zip;
    std::string answer;
  } cases[] = {
      {"overlapping entries", overlapping,
       "Could not load backup: zip: entry manifest.json overlaps filesRoot/big.bin/big.bin or lies before it\n"},
      {"entries out of order", reordered,
       "Could not load backup: zip: entry filesRoot/big.bin/big.bin overlaps manifest.json or lies before it\n"},
      {"a manifest bomb", bomb.bytes(),
       "Could not load backup: manifest.json holds 17825792 bytes, more than the 16 MiB an entry read whole may "
       "hold\n"},
  };
  writeFile(work / "fingerprint.zip", good);
  ASSERT_EQ(listing().status, 200);
  auto loaded = state.Archive;
  for (const auto& c : cases) {
    writeFile(work / "fingerprint.zip", c.zip);
    auto w = listing();
    EXPECT_EQ(w.status, 500) << c.name;
    // The expected texts end with a line break that the page's detail does not have, so the last
    // character is cut off before the comparison. Here the whole detail has to match, not only its
    // beginning.
    EXPECT_EQ(errorDetail(w.body), asShown(c.answer.substr(0, c.answer.size() - 1))) << c.name;
    EXPECT_EQ(state.Archive, loaded) << c.name;
  }
}

// A fingerprint may declare more than the target machine holds: then nothing
// at all is written, and the page says why.
TEST_F(RestoreHandlers, NothingIsWrittenWhenTheTickedItemsDoNotFit) {
  const std::string docs = utf8FromPath(work / "docs");
  BackupManifest m;
  m.Files = {{docs, "filesRoot/docs"}};
  m.EnvVars = {{"E", "envvars/E"}};
  ArchiveBuilder archive;
  archive.add("filesRoot/docs/docs/a.bin", std::string(3000, 'a'))
      .add("filesRoot/docs/docs/b.bin", std::string(2000, 'b'))
      .add("envvars/E/envvar.reg", "Windows Registry Editor Version 5.00\n\n")
      .add("manifest.json", manifestJson(m));
  writeFile(work / "fingerprint.zip", archive.bytes());
  ASSERT_EQ(listing().status, 200);
  const std::string form = "env=E&file=" + urlQueryEscape(docs);

  // 3000 and 2000 bytes for the two files and 38 for the registry text (36 characters and two line
  // breaks) make 5038. The assignment takes effect at once because the disk refers to this
  // variable.
  freeBytes = 5038;  // the files and the variable's export, exactly
  // Free space equal to the need is enough; the refusal starts one byte lower, at the 5037 set
  // further down.
  auto w = restore(form);
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(errorItems(w.body), std::vector<std::string>{});
  EXPECT_EQ(readFile(work / "docs/b.bin"), std::string(2000, 'b'));
  // The files of the successful run have to go first, or the later check that "docs" does not
  // exist would find them. The number of tool runs is kept for the same reason: the first run
  // imported the variable, and the second must not add another.
  fs::remove_all(work / "docs");
  const size_t imports = sim.tools->commandLines().size();

  freeBytes = 5037;
  w = restore(form);
  ASSERT_EQ(w.status, 200);
  std::string placeText;
  // The set drops a repeated root. If the temporary folder and the target lie on different
  // volumes, the loop keeps the one that sorts last, and that is the place the message is expected
  // to name.
  for (const auto& p : std::set<fs::path>{fs::temp_directory_path().root_path(), work.path().root_path()})
    placeText = utf8FromPath(p);
  const std::string nothing =
      ": nothing was restored: the ticked items need 5038 bytes, but only 5037 bytes are free on " + placeText;
  // Both items carry the same reason although the variable alone would have fitted: the sum over
  // all ticked items decides, and it stops all of them.
  EXPECT_EQ(errorItems(w.body), (std::vector<std::string>{"Env var E" + nothing, "File " + docs + nothing}));
  EXPECT_FALSE(fs::exists(work / "docs"));
  EXPECT_EQ(sim.tools->commandLines().size(), imports);
}

// Nothing ticked is no success: the page says that nothing was restored.
TEST_F(RestoreHandlers, NothingTickedRestoresNothingAndSaysSo) {
  ArchiveBuilder archive;
  archive.add("manifest.json", "{}");
  writeFile(work / "fingerprint.zip", archive.bytes());
  ASSERT_EQ(listing().status, 200);
  // An empty form passes the checks of performRestore, so a job with no items is started and ends
  // as done without results. resultOf recognises exactly that combination as nothing selected.
  auto w = restore("");
  ASSERT_EQ(w.status, 200);
  EXPECT_TRUE(errorItems(w.body).empty());
  EXPECT_EQ(w.body.find("Success!"), std::string::npos);
  EXPECT_EQ(w.body.find("bi-check-circle pvx-check-icon"), std::string::npos);
  EXPECT_NE(w.body.find("Nothing was restored"), std::string::npos);
}

// The post answers at once with the job's page; the page and its state can be
// read any number of times without restoring anything again.
TEST_F(RestoreHandlers, ARestoreRunsAsAJobThatReloadingNeverRepeats) {
  const std::string target = utf8FromPath(work / "data/report.txt");
  BackupManifest m;
  m.Files = {{target, "filesRoot/report.txt"}};
  m.EnvVars = {{"E", "envvars/E"}};
  ArchiveBuilder archive;
  archive.add("envvars/E/envvar.reg", "Windows Registry Editor Version 5.00\r\n")
      .add("filesRoot/report.txt/report.txt", std::string(5000, 'r'))
      .add("manifest.json", manifestJson(m));
  writeFile(work / "fingerprint.zip", archive.bytes());
  ASSERT_EQ(listing().status, 200);

  Request post;
  post.method = "POST";
  post.path = post.target = "/perform-restore";
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  post.body = "env=E&file=" + urlQueryEscape(target);
  RestoreContext rc{*sim.machine, work / "Start Menu"};
  RecordingResponseWriter posted;
  // Calls performRestore itself and not the helper, which would follow the redirect and hide the
  // answer to the post.
  performRestore(state, jobs, rc, work.path(), posted, post);
  ASSERT_EQ(posted.status, 303) << posted.body;
  const std::string location = posted.header("Location");
  auto job = jobOf(location);
  ASSERT_TRUE(job);
  for (int i = 0; i < 3000 && !job->finishedOrFailed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above ends for a failed job as well, so the state is checked before its effects are.
  ASSERT_EQ(job->snapshot().state, RestoreJobState::Done);
  EXPECT_EQ(readFile(work / "data/report.txt"), std::string(5000, 'r'));
  EXPECT_EQ(sim.tools->commandLines().size(), 1u);

  // The restored file goes; reloading the page and reading the state twice
  // bring nothing back and run no tool.
  fs::remove(work / "data/report.txt");
  for (int i = 0; i < 2; ++i) {
    auto page = jobPage(location);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Success!"), std::string::npos);
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    RecordingResponseWriter status;
    restoreJobStatus(jobs, status, get("/restore-status?job=" + std::to_string(job->id())));
    ASSERT_EQ(status.status, 200);
    auto json = nlohmann::json::parse(status.body);
    EXPECT_EQ(json["state"], "done");
    EXPECT_EQ(json["itemCount"], 2);
    // The number counts from 1 and stays at the last item once the job is done. Files come after
    // variables in the plan, so item 2 is the file, and the current item is read from the names at
    // index 2 - 1.
    EXPECT_EQ(json["itemNumber"], 2);
    EXPECT_EQ(json["currentItem"], target);
    // Files count as written; the variable's registry file goes to reg.exe.
    EXPECT_EQ(json["bytesWritten"], 5000);
    // The total counts all ticked items, 5000 bytes of the file and 38 of the registry text, and
    // therefore stays above the bytes written even when the job is complete.
    EXPECT_EQ(json["bytesTotal"], 5000 + std::string("Windows Registry Editor Version 5.00\r\n").size());
    // A finished job has no time left to estimate, and the member is then null rather than missing
    // or zero.
    EXPECT_TRUE(json["secondsLeft"].is_null());
  }
  EXPECT_FALSE(fs::exists(work / "data/report.txt"));
  EXPECT_EQ(sim.tools->commandLines().size(), 1u);

  // Unknown jobs, and a second post that starts a new run once the first is over.
  EXPECT_EQ(jobPage("/restore-job?job=99").status, 404);
  EXPECT_EQ(jobPage("/restore-job?job=x").status, 404);
  auto again = restore(post.body);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(readFile(work / "data/report.txt"), std::string(5000, 'r'));
  // Numbers start at 1 and go up with each new run. While the first job was still running, the
  // second post would have been sent to job 1 instead.
  EXPECT_TRUE(jobs.find(2));
}

// A file that cannot be written is listed with its reason and the path it has
// here; the intact file in its place stays; the report beside the fingerprint
// tells every item and holds the run's log lines.
TEST_F(RestoreHandlers, FailedFilesAreListedKeptAndReported) {
  const fs::path good = work / "data/good.txt";
  const fs::path damaged = work / "data/damaged.txt";
  BackupManifest m;
  m.Files = {{utf8FromPath(good), "filesRoot/good.txt"}, {utf8FromPath(damaged), "filesRoot/damaged.txt"}};
  ArchiveBuilder archive;
  // 20000 equal characters make an entry of some length whose data stays intact; only the recorded
  // checksum is changed below.
  const std::string payload(20000, 'n');
  archive.add("filesRoot/good.txt/good.txt", "good").add("filesRoot/damaged.txt/damaged.txt", payload);
  archive.add("manifest.json", manifestJson(m));
  std::string zip = archive.bytes();
  // The damaged entry's CRC-32 no longer fits its data.
  const uint32_t crc = archive.reader().entries()[1].crc32;
  // Copies the checksum in this processor's byte order. A zip stores it with the lowest byte
  // first, so the search below finds it on a little-endian processor.
  const std::string crcBytes(reinterpret_cast<const char*>(&crc), 4);
  // The checksum is stored more than once in an archive, with the entry and again in the central
  // directory. Each copy gets the same bit flipped, so the copies still agree with each other and
  // only the comparison with the data fails. Going on four bytes later skips the copy just
  // changed.
  for (size_t at = zip.find(crcBytes); at != std::string::npos; at = zip.find(crcBytes, at + 4)) zip[at] ^= 0x01;
  writeFile(work / "fingerprint.zip", zip);
  writeFile(damaged, "the intact file on this machine");
  // The listing succeeds although an entry is damaged, because only reading that entry's data
  // brings the mismatch to light. The failure therefore belongs to the restore of this one item.
  ASSERT_EQ(listing().status, 200);

  LogCapture log;
  auto w = restore("file=" + urlQueryEscape(utf8FromPath(good)) + "&file=" + urlQueryEscape(utf8FromPath(damaged)));
  ASSERT_EQ(w.status, 200) << w.body;
  auto errors = errorItems(w.body);
  ASSERT_EQ(errors.size(), 1u) << w.body;
  // The file's own path is its name; the reason follows it once.
  EXPECT_EQ(errors[0], asShown("File " + utf8FromPath(damaged) +
                               ": the copy in the fingerprint is damaged (checksum error); the file already there "
                               "was left as it was"));
  EXPECT_EQ(readFile(damaged), "the intact file on this machine");
  // The damaged item does not stop the run: the other file is restored whichever of the two comes
  // first.
  EXPECT_EQ(readFile(good), "good");
  EXPECT_EQ(w.body.find("Success!"), std::string::npos);

  // The report: named on the page, beside the fingerprint.
  std::vector<fs::path> reports;
  for (const auto& e : fs::directory_iterator(work.path()))
    if (utf8FromPath(e.path().filename()).starts_with("portavex-restore-")) reports.push_back(e.path());
  // One run writes one report, into the folder given to performRestore, which here is the one the
  // fingerprint lies in.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(utf8FromPath(reports[0].filename()), std::regex(R"(portavex-restore-\d{8}-\d{6}\.log)")));
  EXPECT_NE(w.body.find(asShown(utf8FromPath(reports[0]))), std::string::npos);
  const std::string report = readFile(reports[0]);
  EXPECT_NE(report.find("Items: 2 (1 restored, 0 skipped, 1 failed)"), std::string::npos) << report;
  // The four bytes are the word "good". The seconds that follow in the line vary from run to run,
  // so the text searched for ends before them.
  EXPECT_NE(report.find("restored: File " + utf8FromPath(good) + " (4 bytes written, "), std::string::npos) << report;
  EXPECT_NE(report.find("failed: File " + utf8FromPath(damaged)), std::string::npos) << report;
  EXPECT_NE(report.find("    " + utf8FromPath(damaged) + ": the copy in the fingerprint is damaged"),
            std::string::npos);
  // The log lines of the run, with their time.
  EXPECT_TRUE(std::regex_search(
      report, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to extract filesRoot/damaged.txt/damaged.txt)")))
      << report;
  // The message about saving is logged only once the report is on disk, so it is looked for in the
  // captured log and not in the report.
  EXPECT_FALSE(log.startingWith("Saved the restore report as ").empty());
}

// The posted choice for existing files reaches the run: its results page and
// report name every file kept and why; a choice the program does not know is
// refused before anything is written.
TEST_F(RestoreHandlers, TheChoiceForExistingFilesIsTakenFromTheFormAndReported) {
  const fs::path kept = work / "data/report.txt";
  BackupManifest m;
  m.Files = {{utf8FromPath(kept), "filesRoot/report.txt"}};
  ArchiveBuilder archive;
  archive.addFile("filesRoot/report.txt/report.txt", "old machine", 1714979290);
  archive.add("manifest.json", manifestJson(m));
  writeFile(work / "fingerprint.zip", archive.bytes());
  writeFile(kept, "edited here");
  ASSERT_EQ(listing().status, 200);
  const std::string item = "file=" + urlQueryEscape(utf8FromPath(kept));

  auto w = restore(item + "&existing=sometimes");
  EXPECT_EQ(w.status, 400);
  // The choice is checked before a job is started, so this post leaves neither a report nor a
  // journal, and the file keeps its content.
  EXPECT_EQ(w.body, "Unknown choice for files that exist already: give overwrite, newer or skip\n");
  EXPECT_EQ(readFile(kept), "edited here");

  w = restore(item + "&existing=skip");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(readFile(kept), "edited here");
  // A file kept because of the user's choice is a note and not an error: the page still reports
  // success and shows the reason below the item.
  EXPECT_NE(w.body.find("Success!"), std::string::npos);
  const std::string note = utf8FromPath(kept) + ": kept as it was: existing files are skipped";
  EXPECT_NE(w.body.find("<div class=\"small text-muted pvx-note\">" + asShown(note) + "</div>"), std::string::npos)
      << w.body;
  std::string report;
  // The refused post wrote no report, so the only one in the folder at this point is from the run
  // that skipped.
  for (const auto& e : fs::directory_iterator(work.path()))
    if (utf8FromPath(e.path().filename()).starts_with("portavex-restore-")) report = readFile(e.path());
  EXPECT_NE(report.find("    " + note + "\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("files that exist already: skip existing"), std::string::npos) << report;

  // A script that posts today's form overwrites.
  w = restore(item);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(readFile(kept), "old machine");
}

// A variable that describes the machine the fingerprint was made on stays as
// this machine has it: its outcome is "kept", in its own colour, on the page
// and in the report, beside an ordinary variable that is restored.
TEST_F(RestoreHandlers, AMachineSpecificVariableIsKeptNotRestored) {
  // Gives this machine a value of its own, 2, that differs from the 16 in the fingerprint, so
  // there is something to keep.
  sim.registry->setValue(Hive::LocalMachine, kMachineEnvironmentPath, "NUMBER_OF_PROCESSORS",
                         RawRegistryValue{kRegSz, encodeUTF16LE("2")});
  // The value goes into the export as it is given. Backslashes have to be doubled in a registry
  // file, and doubled again in a C++ literal, so four of them in the call below stand for the
  // single one in C:\jdk.
  auto setting = [](const std::string& name, const std::string& value) {
    return std::string("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\") + kMachineEnvironmentPath +
           "]\n\"" + name + "\"=\"" + value + "\"\n\n";
  };
  BackupManifest m;
  m.EnvVars = {{"NUMBER_OF_PROCESSORS", "envvars/NUMBER_OF_PROCESSORS"}, {"JAVA_HOME", "envvars/JAVA_HOME"}};
  ArchiveBuilder archive;
  archive.add("envvars/NUMBER_OF_PROCESSORS/envvar.reg", setting("NUMBER_OF_PROCESSORS", "16"))
      .add("envvars/JAVA_HOME/envvar.reg", setting("JAVA_HOME", "C:\\\\jdk"))
      .add("manifest.json", manifestJson(m));
  writeFile(work / "fingerprint.zip", archive.bytes());
  ASSERT_EQ(listing().status, 200);

  auto w = restore("env=NUMBER_OF_PROCESSORS&env=JAVA_HOME");
  ASSERT_EQ(w.status, 200) << w.body;
  auto job = jobs.find(1);
  ASSERT_TRUE(job);
  std::vector<std::pair<std::string, ItemOutcome>> outcomes;
  for (const auto& item : job->snapshot().results) outcomes.emplace_back(item.name, item.outcome);
  // Only the name decides between the two outcomes: both variables are posted the same way and
  // both have a valid export in the fingerprint.
  EXPECT_EQ(outcomes, (std::vector<std::pair<std::string, ItemOutcome>>{{"NUMBER_OF_PROCESSORS", ItemOutcome::Kept},
                                                                        {"JAVA_HOME", ItemOutcome::Restored}}));
  EXPECT_EQ(errorItems(w.body), std::vector<std::string>{});
  // A kept item counts as neither failed nor skipped, so it does not spoil the success of the run.
  EXPECT_NE(w.body.find("Success!"), std::string::npos) << w.body;
  const std::string why = "kept this machine's own value: the fingerprint's describes the machine it was made on";
  EXPECT_NE(w.body.find("<tr><td>NUMBER_OF_PROCESSORS<div class=\"small text-muted pvx-note\">" + asShown(why) +
                        "</div></td><td>Env var</td><td><span class=\"badge text-bg-info\">kept</span>"),
            std::string::npos)
      << w.body;
  EXPECT_NE(w.body.find("<tr><td>JAVA_HOME</td><td>Env var</td><td><span class=\"badge text-bg-success\">restored"),
            std::string::npos)
      << w.body;

  std::string report;
  for (const auto& e : fs::directory_iterator(work.path()))
    if (utf8FromPath(e.path().filename()).starts_with("portavex-restore-")) report = readFile(e.path());
  // The summary has a part for kept items here. In the test of the damaged file, where nothing was
  // kept, the same line goes straight from restored to skipped.
  EXPECT_NE(report.find("Items: 2 (1 restored, 1 kept, 0 skipped, 0 failed)"), std::string::npos) << report;
  EXPECT_NE(report.find("\r\nkept: Env var NUMBER_OF_PROCESSORS (0 bytes written, "), std::string::npos) << report;
  EXPECT_NE(report.find("    " + why + "\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\r\nrestored: Env var JAVA_HOME ("), std::string::npos) << report;
}

// The manifest's computer and date are shown; on that computer the page offers
// a new fingerprint instead, and "/?new=1" leads there.
TEST_F(RestoreHandlers, AFingerprintMadeOnThisComputerOffersANewOneInstead) {
  sim.environment->variables["COMPUTERNAME"] = "THIS-PC";
  // "this-pc" differs from the computer's name only in case and has to count as the same computer;
  // "OTHER-PC" shows the page without the offer.
  for (const char* made : {"OTHER-PC", "this-pc"}) {
    SCOPED_TRACE(made);
    BackupManifest m;
    m.Apps = {{"App", "apps/App"}};
    m.MachineName = made;
    m.Created = "2026-12-15T19:30:26Z";
    ArchiveBuilder archive;
    archive.add("manifest.json", manifestJson(m));
    writeFile(work / "fingerprint.zip", archive.bytes());
    // Forgets which file is loaded. A stamp can then not match, so the second fingerprint is
    // opened whatever its size and time are.
    state.LoadedFrom.reset();
    auto w = listing();
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_NE(w.body.find(std::string("<strong>") + made + "</strong>"), std::string::npos);
    EXPECT_NE(w.body.find("2026-12-15 19:30:26 UTC"), std::string::npos);
    // The loop variable is a pointer to characters. Wrapping the literal in a string compares the
    // texts, where two pointers would compare addresses.
    EXPECT_EQ(w.body.find("Create a new fingerprint instead") != std::string::npos, made == std::string("this-pc"));
  }
}

// The listing opens a fingerprint once; a changed file is opened again.
TEST_F(RestoreHandlers, TheListingOpensAFingerprintOnce) {
  BackupManifest m;
  m.Apps = {{"Only", "apps/Only"}};
  ArchiveBuilder archive;
  archive.add("manifest.json", manifestJson(m));
  const fs::path dat = work / "fingerprint.dat";
  const std::string sealedText = sealed(archive.bytes(), settings.encryptionKey);
  writeFile(dat, sealedText);
  // A file written a moment ago is read on every visit: its time may keep
  // whole seconds only. This one has settled.
  const auto time = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  // One minute is well past the three seconds within which a file gets no stamp, so this listing
  // records the path, the size and the time.
  fs::last_write_time(dat, time);
  ASSERT_EQ(listing().status, 200);
  auto loaded = state.Archive;

  // Same size, same time, other bytes: not read again, so still listed.
  writeFile(dat, std::string(sealedText.size(), 'x'));
  // Writing has set a new time, so the old one is put back. Now all three parts of the stamp agree
  // with the loaded file although the bytes are different.
  fs::last_write_time(dat, time);
  auto second = listing();
  EXPECT_EQ(second.status, 200);
  EXPECT_NE(second.body.find("Only"), std::string::npos);
  EXPECT_EQ(state.Archive, loaded);

  // A new time: read again, and found damaged.
  fs::last_write_time(dat, time + std::chrono::seconds(5));
  auto third = listing();
  EXPECT_EQ(third.status, 500);
  EXPECT_NE(third.body.find("The fingerprint is incomplete or was made with another key; copy it again"),
            std::string::npos);
  EXPECT_EQ(state.Archive, loaded);

  // Replaced just now by another of the same size: read again at once.
  writeFile(dat, sealedText);
  ASSERT_EQ(listing().status, 200);
  // The size matches, and the time may fall into the same second as the write before. Without the
  // rule for fresh files this replacement could pass as unchanged and list the old content.
  writeFile(dat, std::string(sealedText.size(), 'x'));
  EXPECT_EQ(listing().status, 500);
}

}  // namespace
}  // namespace pvx

namespace pvx {
namespace {

// The restores list, its undo and forget, and a stopped restore on the
// restore page, through the handlers a browser reaches.
class RestoresPages : public RestoreHandlers {
 protected:
  void SetUp() override {
    // The base has to run first, since it fills the context. The variable set after it moves the
    // journals below the temporary folder; journals() further down builds the same path for the
    // checks.
    RestoreHandlers::SetUp();
    sim.environment->variables["ProgramData"] = utf8FromPath(work / "ProgramData");
  }

  // Calls one of the handlers with the fixture's context, so ctx.restoreJobs has to be set before
  // a handler that starts or shows jobs. A redirect is returned as it is and not followed, which
  // lets a test look at the status and the location.
  RecordingResponseWriter call(void (*handler)(const AppContext&, ResponseWriter&, const Request&),
                               const std::string& path, const std::string& body, const std::string& method = "POST") {
    Request r = get(path);
    // get() has split the path and its query but fills in GET, so the wanted method is set
    // afterwards.
    r.method = method;
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.body = body;
    RecordingResponseWriter w;
    handler(ctx, w, r);
    return w;
  }

  // A fingerprint with one file, listed; returns the file's target.
  fs::path fingerprintWithTwoFiles() {
    BackupManifest m;
    // Both targets lie in work/data, the folder that is returned. Neither file is created here: a
    // test writes the ones it wants overwritten, and the others are new to the machine.
    m.Files = {{utf8FromPath(work / "data/a.txt"), "files/a"}, {utf8FromPath(work / "data/b.txt"), "files/b"}};
    m.MachineName = "OLD-PC";
    m.Created = "2026-12-01T10:00:00Z";
    ArchiveBuilder archive;
    archive.add("files/a/a.txt", "new a").add("files/b/b.txt", "new b").add("manifest.json", manifestJson(m));
    writeFile(work / "fingerprint.zip", archive.bytes());
    EXPECT_EQ(listing().status, 200);
    return work / "data";
  }

  fs::path journals() const { return work / "ProgramData" / "Portavex" / "Restores"; }
};

TEST_F(RestoresPages, ARestoreIsListedUndoneFromItsPageAndForgottenAfterAConfirmation) {
  const fs::path data = fingerprintWithTwoFiles();
  // The two files cover both ways to undo: a.txt existed and has to get its old content back,
  // while b.txt did not and has to be removed again.
  writeFile(data / "a.txt", "the target's own a");
  ctx.restoreJobs = &jobs;
  auto done = restore("file=" + urlQueryEscape(utf8FromPath(data / "a.txt")) +
                      "&file=" + urlQueryEscape(utf8FromPath(data / "b.txt")));
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(readFile(data / "a.txt"), "new a");
  // The match keeps positions inside done.body, so that page has to stay alive and unchanged for
  // as long as the id is used below.
  std::smatch id;
  ASSERT_TRUE(std::regex_search(done.body, id, std::regex("name=\"id\" value=\"([0-9-]+)\"")));
  EXPECT_NE(done.body.find("Undo this restore"), std::string::npos);

  auto list = call(handleRestores, "/restores", "", "GET");
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("data-id=\"" + id[1].str() + "\""), std::string::npos);
  EXPECT_NE(list.body.find("OLD-PC"), std::string::npos);
  EXPECT_NE(list.body.find("Undo this restore"), std::string::npos);
  // The restore page links to it.
  EXPECT_NE(listing().body.find("href=\"/restores\""), std::string::npos);

  // Only a post undoes; an unknown restore is refused.
  EXPECT_EQ(call(handleUndoRestore, "/restores/undo", "id=" + id[1].str(), "GET").status, 405);
  // Has the form of an id but names no journal, so the answer is 404 and no job is started. The
  // accepted undo after it is a job like a restore and redirects to the same kind of page.
  EXPECT_EQ(call(handleUndoRestore, "/restores/undo", "id=2000-01-01-000000").status, 404);
  auto undo = call(handleUndoRestore, "/restores/undo", "id=" + id[1].str());
  ASSERT_EQ(undo.status, 303);
  auto job = jobOf(undo.header("Location"));
  ASSERT_TRUE(job);
  for (int i = 0; i < 3000 && !job->finishedOrFailed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto page = jobPage(undo.header("Location"));
  EXPECT_NE(page.body.find("The restore was undone"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("Success!"), std::string::npos);
  EXPECT_EQ(page.body.find("Undo this restore"), std::string::npos);
  EXPECT_EQ(readFile(data / "a.txt"), "the target's own a");
  EXPECT_FALSE(fs::exists(data / "b.txt"));
  // A restore can be undone once. The second post is told of the conflict with 409, which differs
  // from the 404 for an id that does not exist.
  EXPECT_EQ(call(handleUndoRestore, "/restores/undo", "id=" + id[1].str()).status, 409);
  EXPECT_NE(call(handleRestores, "/restores", "", "GET").body.find("undone"), std::string::npos);

  // Forgetting asks first; nothing is deleted until confirmed.
  auto ask = call(handleForgetRestore, "/restores/forget", "id=" + id[1].str());
  // The first post only returns the question, with status 200 and the field that confirms it. The
  // journal's folder is still there until that field comes back with the value "yes".
  ASSERT_EQ(ask.status, 200);
  EXPECT_NE(ask.body.find("name=\"confirm\" value=\"yes\""), std::string::npos);
  EXPECT_TRUE(fs::exists(journals() / id[1].str()));
  auto forgot = call(handleForgetRestore, "/restores/forget", "id=" + id[1].str() + "&confirm=yes");
  ASSERT_EQ(forgot.status, 303);
  EXPECT_FALSE(fs::exists(journals() / id[1].str()));
  // The location goes in with its query, since the list shows the message about the deletion only
  // on the page reached through this redirect.
  auto after = call(handleRestores, forgot.header("Location"), "", "GET");
  EXPECT_NE(after.body.find("was deleted"), std::string::npos);
  EXPECT_NE(after.body.find("No restore has been made on this machine yet."), std::string::npos);
}

TEST_F(RestoresPages, FailedItemsAreTriedAgainInTheSameJournalAndUndoneWithIt) {
  const fs::path data = fingerprintWithTwoFiles();
  writeFile(data / "a.txt", "the target's own a");
  writeFile(data / "b.txt", "the target's own b");
  // Takes away the right to write b.txt, so this item fails while a.txt succeeds, and there is
  // something left to try again.
  fs::permissions(data / "b.txt", fs::perms::owner_write, fs::perm_options::remove);
  ctx.restoreJobs = &jobs;
  auto first = restore("file=" + urlQueryEscape(utf8FromPath(data / "a.txt")) +
                       "&file=" + urlQueryEscape(utf8FromPath(data / "b.txt")) + "&existing=overwrite");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(readFile(data / "b.txt"), "the target's own b");
  std::smatch form;
  // The form spans several lines, and a dot does not match a line break in this regular expression
  // syntax, hence the class of all characters. The lazy repeat stops at the first closing tag, so
  // a later form is not taken in.
  ASSERT_TRUE(std::regex_search(first.body, form, std::regex("<form id=\"retry-restore\"[\\s\\S]*?</form>")))
      << first.body;
  const std::string retry = form[0];
  EXPECT_NE(retry.find("name=\"file\" value=\"" + asShown(utf8FromPath(data / "b.txt")) + "\""), std::string::npos);
  // Only items that failed go into the form for another try; a.txt came back and must not be
  // written a second time.
  EXPECT_EQ(retry.find(asShown(utf8FromPath(data / "a.txt"))), std::string::npos);
  EXPECT_NE(retry.find("Try these again"), std::string::npos);
  auto journalsBefore = listJournals(journals());
  ASSERT_EQ(journalsBefore.size(), 1u);
  EXPECT_NE(retry.find("name=\"journal\" value=\"" + journalsBefore[0].id + "\""), std::string::npos);

  // The user closes the program holding it; the retry restores it, in the same journal.
  fs::permissions(data / "b.txt", fs::perms::owner_write, fs::perm_options::add);
  // The journal field names the first run. It is accepted because that run has ended and was not
  // undone, and the retry then records its changes there instead of opening a journal of its own.
  auto again = restore("file=" + urlQueryEscape(utf8FromPath(data / "b.txt")) +
                       "&existing=overwrite&journal=" + journalsBefore[0].id);
  ASSERT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("Success!"), std::string::npos);
  EXPECT_EQ(readFile(data / "b.txt"), "new b");
  auto journalsAfter = listJournals(journals());
  // Still one journal. With a second one, a single undo would take back only one of the two runs,
  // and the last two checks of this test would fail.
  ASSERT_EQ(journalsAfter.size(), 1u);

  auto undo = call(handleUndoRestore, "/restores/undo", "id=" + journalsAfter[0].id);
  ASSERT_EQ(undo.status, 303);
  auto job = jobOf(undo.header("Location"));
  ASSERT_TRUE(job);
  for (int i = 0; i < 3000 && !job->finishedOrFailed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(readFile(data / "a.txt"), "the target's own a");
  EXPECT_EQ(readFile(data / "b.txt"), "the target's own b");
}

TEST_F(RestoresPages, AnUndoThatKeptAnEditedFileDoesNotClaimEverythingIsBack) {
  const fs::path data = fingerprintWithTwoFiles();
  writeFile(data / "a.txt", "the target's own a");
  ctx.restoreJobs = &jobs;
  ASSERT_EQ(restore("file=" + urlQueryEscape(utf8FromPath(data / "a.txt"))).status, 200);
  // The content now differs from what the restore wrote. Putting the old file back would destroy
  // this edit, so the undo is expected to leave the file alone and say so.
  writeFile(data / "a.txt", "edited after the restore");
  // The new variable has the same name as the method and hides it already in its own initializer,
  // so the method is reached through "this".
  auto journals = listJournals(this->journals());
  ASSERT_EQ(journals.size(), 1u);
  auto undo = call(handleUndoRestore, "/restores/undo", "id=" + journals[0].id);
  ASSERT_EQ(undo.status, 303);
  auto job = jobOf(undo.header("Location"));
  ASSERT_TRUE(job);
  for (int i = 0; i < 3000 && !job->finishedOrFailed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto page = jobPage(undo.header("Location"));
  // The title comes from the outcomes: one kept item and no error give this sentence, whereas an
  // error would have led to "undone in part".
  EXPECT_NE(page.body.find("The restore was undone, except what changed since"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("back as it was before it"), std::string::npos);
  EXPECT_NE(page.body.find("changed since the restore, kept"), std::string::npos);
  EXPECT_EQ(readFile(data / "a.txt"), "edited after the restore");
}

TEST_F(RestoresPages, AStoppedRestoreIsOfferedToFinishOrUndoFirst) {
  const fs::path data = fingerprintWithTwoFiles();
  ctx.restoreJobs = &jobs;
  ASSERT_EQ(restore("file=" + urlQueryEscape(utf8FromPath(data / "a.txt")) +
                    "&file=" + urlQueryEscape(utf8FromPath(data / "b.txt")) + "&existing=newer")
                .status,
            200);
  auto record = listJournals(journals());
  ASSERT_EQ(record.size(), 1u);
  // As a restore killed while its second item was about to begin.
  const fs::path file = record[0].folder / kJournalFileName;
  std::string text = readFile(file);
  const size_t firstItem = text.find("{\"op\":\"item\"");
  ASSERT_NE(firstItem, std::string::npos);
  // Cuts the journal just before its second item, so the record knows of the first item's work and
  // has neither the second item nor an end mark. The missing end mark is what makes it a stopped
  // restore.
  text = text.substr(0, text.find("{\"op\":\"item\"", firstItem + 1));
  writeFile(file, text);
  // In a run stopped at that point b.txt would not have been written yet, so the disk is brought
  // in line with the shortened journal.
  fs::remove(data / "b.txt");

  auto page = listing();
  ASSERT_EQ(page.status, 200);
  const size_t notice = page.body.find("A restore was stopped before its end");
  ASSERT_NE(notice, std::string::npos);
  // The notice stands above the selection, so the user meets the unfinished restore before
  // starting another one.
  EXPECT_LT(notice, page.body.find("Select which items you would like to restore"));
  EXPECT_NE(page.body.find("<li>File " + asShown(utf8FromPath(data / "b.txt")) + "</li>"), std::string::npos);
  EXPECT_NE(page.body.find("Undo what was done"), std::string::npos);
  // Finishing posts the items not done yet (and the half-done one) with the same choice.
  std::smatch form;
  ASSERT_TRUE(std::regex_search(page.body, form, std::regex("<form id=\"finish-restore\"[\\s\\S]*?</form>")));
  const std::string finish = form[0];
  // The choice for existing files is the one the stopped run was given. Falling back to the
  // default would overwrite files that the first run was told to keep when they are newer.
  EXPECT_NE(finish.find("value=\"newer\""), std::string::npos);
  EXPECT_NE(finish.find("name=\"file\" value=\"" + asShown(utf8FromPath(data / "b.txt")) + "\""), std::string::npos);
  EXPECT_NE(finish.find("name=\"finishes\" value=\"" + record[0].id + "\""), std::string::npos);

  // The field "finishes" is what ties the new run to the stopped one: once the new run has a
  // journal, the old one gets its end mark, and the listing below no longer shows the notice.
  auto finished = restore("file=" + urlQueryEscape(utf8FromPath(data / "a.txt")) + "&file=" +
                          urlQueryEscape(utf8FromPath(data / "b.txt")) + "&existing=newer&finishes=" + record[0].id);
  ASSERT_EQ(finished.status, 200);
  EXPECT_EQ(readFile(data / "b.txt"), "new b");
  EXPECT_EQ(listing().body.find("A restore was stopped before its end"), std::string::npos);

  // Another fingerprint beside the program: the stopped one cannot be finished from it.
  record = listJournals(journals());
  // Finishing keeps a journal of its own, unlike a retry, so there are two records now. One of
  // them is cut before its end mark to stand for another stopped restore.
  ASSERT_EQ(record.size(), 2u);
  std::string stopped = readFile(record[1].folder / kJournalFileName);
  writeFile(record[1].folder / kJournalFileName, stopped.substr(0, stopped.find("{\"op\":\"end\"")));
  // Without a file the listing answers with its error page. That page still carries the notice,
  // but with no fingerprint to take the items from it has no form to finish the restore.
  fs::remove(work / "fingerprint.zip");
  auto gone = listing();
  EXPECT_NE(gone.body.find("A restore was stopped before its end"), std::string::npos);
  EXPECT_EQ(gone.body.find("finish-restore"), std::string::npos);
}

}  // namespace
}  // namespace pvx
