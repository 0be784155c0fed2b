/*
 * Exercises the restore listing and the restore post against a simulated machine and real files in
 * a temporary folder. A test builds a zip in memory, writes it as fingerprint.zip or sealed as
 * fingerprint.dat, and has the fixture list it, which loads manifest and archive into the shared
 * RestoreState. A posted restore then works from that state and not from the file in the work
 * folder, so a listing has to succeed first. The checks read the recorded reply, the state, the
 * restored files, the log and the simulated tools' command lines.
 */
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>

#include "backup/container.h"
#include "base/embedded.h"
#include "base/json.h"
#include "base/settings.h"
#include "inventory/records.h"
#include "platform/sim/sim_machine.h"
#include "restore/extraction.h"
#include "restore/restore_fixture.h"
#include "restore/restore_handlers.h"
#include "web/pages.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::LogCapture;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::string manifestJson(const BackupManifest& m) { return toJsonIndented(toJson(m)); }

// The items of the results page's error list, in order.
std::vector<std::string> errorItems(const std::string& page) {
  std::vector<std::string> out;
  // The group stops at the next "<", so an item with markup inside would not match, and escaped
  // characters come back as the page has them, "&amp;" for "&".
  std::regex item("<li>([^<]*)</li>");
  // The iterator refers to both the page and the regex, so the regex needs a name of its own that
  // outlives the loop.
  for (auto it = std::sregex_iterator(page.begin(), page.end(), item); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// The program's archive files in the temporary folder.
std::set<std::string> archiveTempFiles() {
  // A set, so that two snapshots compare equal whatever order the directory is read in.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    std::string name = utf8FromPath(e.path().filename());
    if (name.starts_with("portavex-")) out.insert(name);
  }
  return out;
}

// Googletest builds a new fixture for each test, so state and work folder start fresh. The context
// holds pointers to the fixture's members, which is why a test can change settings between two
// listings and have the next one use them.
class RestoreHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto parsed = PageSet::parse(templateFiles());
    // A fatal failure here makes googletest skip the test body, so no test runs with unparsed
    // pages.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    pages = std::move(*parsed);
    settings.encryptionKey = builtInEncryptionKey();
    ctx.machine = sim.machine.get();
    ctx.pages = &pages;
    ctx.settings = &settings;
    ctx.workDir = work.path();
  }

  // Runs the listing on the fixture's state; a successful one replaces the manifest and archive
  // that later restores use.
  RecordingResponseWriter listing(const std::string& passphrase = "") {
    RecordingResponseWriter w;
    restoreIndex(state, ctx, w, passphrase);
    return w;
  }

  // Posts a form to the restore handler. Neither settings nor passphrase is passed on, since the
  // archive in the state is already opened. Fields can come from the body and from the query.
  RecordingResponseWriter restore(const std::string& body, const std::string& query = "",
                                  const std::string& method = "POST") {
    Request r;
    r.method = method;
    r.path = "/perform-restore";
    r.rawQuery = query;
    // The question mark is added only with a query, as in "/perform-restore?app=No+Folder".
    r.target = r.path + (query.empty() ? "" : "?" + query);
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.body = body;
    RestoreContext rc{*sim.machine, work / "Start Menu"};
    RecordingResponseWriter w;
    performRestore(state, rc, pages, w, r);
    return w;
  }

  // Seals in the version 1 form, which is base64 text. The check is a non-fatal one because
  // googletest's fatal assertions need a function returning void.
  std::string sealed(const std::string& zip, const ContainerKey& key) {
    auto text = EncryptGCM(zip, key);
    EXPECT_TRUE(text) << text.error().message;
    return *text;
  }

  // Members are destroyed in reverse order: the state lets go of its archive first, and the
  // context goes before the machine, pages and settings it points to.
  TempDir work;
  SimMachine sim = makeSimMachine();
  PageSet pages;
  Settings settings;
  AppContext ctx;
  RestoreState state;
};

// The replies fix the order of the checks: method, then form, then state. With nothing loaded, a
// GET gets 405, the bad escape "%zz" gets 400, and only the well-formed post gets as far as the
// 500 for the missing backup.
TEST_F(RestoreHandlers, PerformRestoreRefusesOtherMethodsAndAnEmptyState) {
  auto w = restore("", "", "GET");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "Invalid method\n");
  w = restore("app=x");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "No backup data loaded\n");
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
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
  size_t zeta = w.body.find("Zeta"), alpha = w.body.find("alpha");
  // Both names must be found before their positions are compared; a missing "alpha" would give
  // npos, the largest value, and pass as coming later.
  ASSERT_NE(zeta, std::string::npos);
  ASSERT_NE(alpha, std::string::npos);
  // The order is by byte value, in which "Z" (0x5A) comes before "a" (0x61); sorting without
  // regard to case would put alpha first.
  EXPECT_LT(zeta, alpha);
  // File paths are escaped for HTML, so the "<b>" in the name shows as text and does not become
  // markup.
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
  auto v2 = [&](const ContainerKey& key, const std::string& passphrase) {
    auto sealed = sealChunkedContainer(zip, {key, passphrase}, {10, 1});
    EXPECT_TRUE(sealed) << sealed.error().message;
    return *sealed;
  };
  // Sealed once and used by three cases, so the right, the missing and the wrong passphrase meet
  // the very same bytes.
  const std::string locked = v2(builtIn, "open sesame");
  std::string changed = v2(builtIn, "");
  // Flips a single bit and leaves the length alone, so the container has to report a change and
  // not a truncation.
  changed[changed.size() - 100] ^= 0x04;
  struct Case {
    const char* name;
    std::string dat;  // "" for a fingerprint.zip instead
    ContainerKey key;
    std::string passphrase;
    int status;
    std::string body;  // the 500 reply's text begins with it
    FingerprintProtection protection;
  } cases[] = {
      {"version 2, built-in key", v2(builtIn, ""), builtIn, "", 200, "", FingerprintProtection::BuiltInKey},
      {"version 2, configured key", v2(configured, ""), configured, "", 200, "", FingerprintProtection::Key},
      {"version 2, passphrase", locked, builtIn, "open sesame", 200, "", FingerprintProtection::Passphrase},
      {"version 1, built-in key", sealed(zip, builtIn), builtIn, "", 200, "", FingerprintProtection::BuiltInKey},
      {"plain zip", "", builtIn, "", 200, "", FingerprintProtection::None},
      {"no passphrase given", locked, builtIn, "", 500,
       std::string("Decryption error: ") + kContainerNeedsPassphrase, FingerprintProtection::None},
      {"wrong passphrase", locked, builtIn, "open says me", 500,
       std::string("Decryption error: ") + kContainerWrongPassphrase, FingerprintProtection::None},
      {"cut short", v2(builtIn, "").substr(0, 1000), builtIn, "", 500,
       std::string("Decryption error: ") + kContainerTruncated, FingerprintProtection::None},
      {"changed", changed, builtIn, "", 500, std::string("Decryption error: ") + kContainerChanged,
       FingerprintProtection::None},
  };
  for (const auto& c : cases) {
    // Both names are cleared, because a fingerprint.dat left by the case before would be opened in
    // place of the zip.
    fs::remove(work / "fingerprint.dat");
    fs::remove(work / "fingerprint.zip");
    writeFile(work / (c.dat.empty() ? "fingerprint.zip" : "fingerprint.dat"), c.dat.empty() ? zip : c.dat);
    settings.encryptionKey = c.key;
    // Reset so that a value left by an earlier case cannot be taken for this one's.
    state.Protection = FingerprintProtection::None;
    auto w = listing(c.passphrase);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    if (c.status != 200) {
      EXPECT_TRUE(w.body.starts_with(c.body)) << c.name << ": " << w.body;
      // The passphrase that opens the container must not turn up in an error reply.
      EXPECT_EQ(w.body.find("sesame"), std::string::npos);
      continue;
    }
    EXPECT_NE(w.body.find("Only"), std::string::npos) << c.name;
    EXPECT_EQ(state.Protection, c.protection) << c.name;
  }
}

TEST_F(RestoreHandlers, ManifestMembersAreMatchedIgnoringCase) {
  // The first text also has a member the manifest does not know and stray text after the closing
  // brace; both are tolerated. A bare null is accepted as well.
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
  // The first text is listed again because each listing replaces the manifest, and the loop ended
  // on the empty one.
  ArchiveBuilder archive;
  archive.add("manifest.json", manifests[0]);
  writeFile(work / "fingerprint.zip", archive.bytes());
  ASSERT_EQ(listing().status, 200);
  EXPECT_EQ(state.Manifest->Apps.at("A"), "apps/A");
  EXPECT_EQ(state.Manifest->EnvVars.at("X"), "envvars/X");
}

TEST_F(RestoreHandlers, ListingErrorsKeepTheEarlierFingerprintLoaded) {
  BackupManifest m;
  // The key is the place on disk and the value the archive folder holding the file, so the entry
  // filesRoot/report.txt/report.txt is restored to out/report.txt.
  m.Files = {{utf8FromPath(work / "out/report.txt"), "filesRoot/report.txt"}};
  ArchiveBuilder good;
  good.add("manifest.json", manifestJson(m)).add("filesRoot/report.txt/report.txt", "report");
  const std::string goodZip = good.bytes();
  writeFile(work / "fingerprint.zip", goodZip);
  ASSERT_EQ(listing().status, 200);
  // Copies the pointer, not the contents, so the comparisons below ask whether the state still
  // holds the very same archive object.
  auto loaded = state.Archive;

  ArchiveBuilder noManifest;
  // The entry's name is matched exactly, unlike the members inside it: neither another case nor a
  // copy in a subfolder counts as the manifest.
  noManifest.add("Manifest.json", "{}").add("x/manifest.json", "{}");
  ArchiveBuilder badManifest;
  badManifest.add("manifest.json", R"({"apps": ["not", "a", "map"]})");
  ArchiveBuilder brokenJson;
  brokenJson.add("manifest.json", R"({"apps": )");
  ContainerKey otherKey{};
  otherKey[0] = 1;
  std::string flipped = sealed(goodZip, settings.encryptionKey);
  // Swaps one character for another base64 letter, with "B" taking over where "A" already stands
  // so that it really changes. The text still decodes, and the failure comes from decryption.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  std::string truncated = sealed(goodZip, settings.encryptionKey);
  // Five characters are not a whole number of base64's groups of four; the case below expects just
  // the common prefix of the error.
  truncated.resize(truncated.size() - 5);

  struct Case {
    const char* name;
    std::string dat;  // "" for no fingerprint.dat
    std::string zip;  // "" for no fingerprint.zip
    std::string expected;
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
  // Taken while the first archive is loaded, so whatever that one keeps in the folder is in both
  // snapshots.
  const auto tempBefore = archiveTempFiles();
  // The cases with a fingerprint.dat have a valid zip beside it, which shows that a failed
  // decryption does not fall back to the zip. "AAAA" is valid base64 but decodes to just three
  // bytes, hence "too short".
  for (const auto& c : cases) {
    fs::remove(work / "fingerprint.dat");
    fs::remove(work / "fingerprint.zip");
    if (!c.dat.empty()) writeFile(work / "fingerprint.dat", c.dat);
    if (!c.zip.empty()) writeFile(work / "fingerprint.zip", c.zip);
    auto w = listing();
    EXPECT_EQ(w.status, 500) << c.name;
    EXPECT_TRUE(w.body.starts_with(c.expected)) << c.name << ": " << w.body;
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(state.Archive, loaded) << c.name;
  }
  // Nothing of the failed listings stays behind.
  EXPECT_EQ(archiveTempFiles(), tempBefore);

  // A fingerprint.dat that cannot be read at all; the valid zip beside it is not tried.
  fs::remove(work / "fingerprint.dat");
  // A directory of that name exists but cannot be read as a file.
  fs::create_directories(work / "fingerprint.dat");
  writeFile(work / "fingerprint.zip", goodZip);
  auto unreadable = listing();
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_EQ(unreadable.body, "Failed to read encrypted file\n");
  EXPECT_EQ(state.Archive, loaded);

  // A restore posted now still works on the first fingerprint.
  auto w = restore("file=" + urlQueryEscape(utf8FromPath(work / "out/report.txt")));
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
  std::shared_ptr<RandomAccessSource> heldByARestore = state.Archive;
  ArchiveBuilder other;
  other.add("manifest.json", "{}");
  writeFile(work / "fingerprint.dat", sealed(other.bytes(), settings.encryptionKey));
  ASSERT_EQ(listing().status, 200);
  EXPECT_NE(state.Archive, heldByARestore);
  EXPECT_TRUE(state.Manifest->Apps.empty());
  {
    // The inner block ends the reader's life, and with it any share in the archive it holds,
    // before the last holders are dropped below.
    auto zip = ZipReader::open(heldByARestore);
    ASSERT_TRUE(zip) << zip.error().message;
    EXPECT_EQ(*readZipFileText(*zip, "manifest.json"), manifestJson(first));
  }

  // The system frees the files with their last holder (here; at the latest
  // when the process ends).
  heldByARestore.reset();
  // The state owns the second archive, so it has to let go too before the folder is compared.
  state.Archive.reset();
  EXPECT_EQ(archiveTempFiles(), tempBefore);
}

TEST_F(RestoreHandlers, RestoresKindsInOrderAndListsTheFailedItems) {
  // The install location decides where an app's files go; an empty one leads to the "No valid
  // installation folder" error.
  auto appMetadata = [](const std::string& location) {
    InstalledApp app;
    app.DisplayName = "App";
    app.InstallLocation = location;
    return toJsonIndented(toJson(app));
  };
  ServiceInfo svc;
  // The service's files go to the folder of its binary, so services/Svc/files/svc.exe lands in
  // svc/svc.exe.
  svc.BinaryPath = utf8FromPath(work / "svc/svc.exe");
  BackupManifest m;
  // Three outcomes for apps: no folder to restore to, a good restore, and an empty archive path,
  // which adds no line to the error list.
  m.Apps = {{"No Folder", "apps/No Folder"}, {"Good", "apps/Good"}, {"Empty", ""}};
  m.Services = {{"Svc", "services/Svc"}};
  // No entry is added under tasks/T, which is what makes this task fail.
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
  // Makes the connection to the service manager fail; the service's files are still expected on
  // disk afterwards.
  sim.services->failConnect = true;

  LogCapture log;
  // The fields are posted in the reverse order of the kinds, so the order of the errors cannot
  // come from the form. "No Folder" is in both body and query and is tried twice, giving two equal
  // lines. "Unknown" is not in the manifest and gives none.
  auto w = restore("file=" + urlQueryEscape(utf8FromPath(work / "data/report.txt")) +
                       "&env=E&task=T&svc=Svc&app=No+Folder&app=Unknown&app=Empty&app=Good",
                   "app=No+Folder");
  ASSERT_EQ(w.status, 200) << w.body;
  // Comparing the whole list pins the order and also rules out extra lines for Unknown, Empty and
  // Good.
  EXPECT_EQ(errorItems(w.body), (std::vector<std::string>{
                                    "App No Folder: No valid installation folder determined for app in apps/No Folder",
                                    "App No Folder: No valid installation folder determined for app in apps/No Folder",
                                    "Service Svc: failed to connect to Service Control Manager: Access is denied.",
                                    "Task T: no XML definition found; the task was not registered",
                                    "Env var E: reg import failed for envvars/E/envvar.reg: exit status 1"}));
  EXPECT_NE(w.body.find("Restore encountered errors!"), std::string::npos);
  EXPECT_EQ(w.body.find("Success!"), std::string::npos);
  // One item's failure does not stop the others: app, service and file contents arrive in spite of
  // five errors.
  EXPECT_EQ(readFile(work / "good/g.txt"), "g");
  EXPECT_EQ(readFile(work / "svc/svc.exe"), "MZ");
  EXPECT_EQ(readFile(work / "data/report.txt"), "report");

  // The log shows the kinds one after the other: apps, services, tasks, variables.
  auto lines = log.lines();
  auto indexOf = [&](const std::string& start) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].starts_with(start)) return static_cast<int>(i);
    // A line that was not found gives -1, which the chain of comparisons below catches: with app
    // at 0 or later, a missing task fails app < task, and a missing variable fails task < env.
    return -1;
  };
  int app = indexOf("No valid installation folder"), task = indexOf("No scheduled task metadata for T"),
      env = indexOf("Failed to import env var .reg for E");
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

  struct Case {
    std::optional<bool> elevated;  // none: the process token cannot be read
    int status;
  } cases[] = {{false, 403}, {std::nullopt, 403}, {true, 200}};
  // The refused cases have to run first, since the allowed one creates the data folder and records
  // a command line, both of which the refusals check to be absent. A token that cannot be read
  // counts as not elevated.
  for (const auto& c : cases) {
    sim.identity->elevated = c.elevated;
    // A new capture for each case, so that the check for an empty log sees just this post.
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
  // The single command comes from the variable in the allowed post; the file needs no tool, and
  // the two refused posts added nothing.
  EXPECT_EQ(sim.tools->commandLines().size(), 1u);
  // A wrong method is still told as such.
  sim.identity->elevated = false;
  // Answering 405 and not 403 shows that the method is checked before the rights.
  EXPECT_EQ(restore("", "", "GET").status, 405);
}

TEST_F(RestoreHandlers, NothingTickedShowsTheSuccessBox) {
  ArchiveBuilder archive;
  archive.add("manifest.json", "{}");
  writeFile(work / "fingerprint.zip", archive.bytes());
  ASSERT_EQ(listing().status, 200);
  // With a fingerprint loaded, an empty form is a valid request that restores nothing, not an
  // error.
  auto w = restore("");
  ASSERT_EQ(w.status, 200);
  EXPECT_TRUE(errorItems(w.body).empty());
  EXPECT_NE(w.body.find("Success!"), std::string::npos);
}

}  // namespace
}  // namespace pvx
