/*
 * Runs the download and job handlers directly against a simulated machine whose files lie in a
 * temporary folder, then opens the recorded reply as an archive and checks entries, contents, log
 * lines and job state. A test fills snap_ and goes through post(), or through startJob() and then
 * jobRequest() on the fingerprint handler; these helpers publish the snapshot just before the
 * handler runs. The reply passes through archiveOf(), which takes off the container when there is
 * one. Settings, snapshot and log are shared by the requests of one test, so loops that compare
 * the whole log clear it before each round. A job's items and final state can be read only after
 * its fingerprint request has returned.
 */
#include "web/backup_handlers.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <regex>

#include "analysis/analysis_store.h"
#include "analysis/inventories.h"
#include "backup/file_capture.h"
#include "backup/sizes.h"
#include "backup/test_support.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread_pool.h"
#include "fingerprint/container.h"
#include "fingerprint/layout.h"
#include "fingerprint/regfile.h"
#include "fingerprint/settings.h"
#include "platform/read_file.h"
#include "platform/sim/sim_machine.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

// The five members, then the computer the fingerprint was made on and when.
const char kEmptyManifestStart[] =
    "{\n  \"apps\": {},\n  \"services\": {},\n  \"tasks\": {},\n  \"envVars\": {},\n  \"files\": {},\n"
    "  \"machineName\": \"OLD-PC\",\n  \"created\": \"";

// A value as the snapshot stores it: the registry's type number and the text's UTF-16 bytes as
// hex. The tests pass 1 for a plain string and 2 for one holding variables to expand.
RegistryValueEntry str(uint32_t type, const std::string& text) { return {type, stringToUTF16Hex(text)}; }

// ctx_ points at the other members, so a test can change settings_ between two requests and the
// next request sees the change. Its sizes pointer and report folder stay unset until a test sets
// them; without a report folder no report is saved.
class DownloadTest : public testing::Test {
 protected:
  // The order matters in two places: the environment's variables must be set before the folder
  // tokens are read from them, and snap_ must exist before a test fills it.
  void SetUp() override {
    sim_ = makeSimMachine(makeDiskFileSystem());
    dir_.mkdir("Windows/System32");
    sim_.tools->setSystemFolder(dir_ / "Windows/System32");
    // APPDATA leads to the Start Menu folder and to %AppData% in variables, ProgramFiles is a
    // folder too broad to copy, and COMPUTERNAME comes back as the manifest's machineName.
    sim_.environment->variables = {{"APPDATA", dir_.text("AppData/Roaming")},
                                   {"ProgramFiles", dir_.text("Program Files")},
                                   {"COMPUTERNAME", "OLD-PC"}};
    settings_.useFingerprintEncryption = false;
    settings_.encryptionKey = builtInEncryptionKey();
    ctx_.machine = sim_.machine.get();
    ctx_.settings = &settings_;
    ctx_.backupJobs = &jobs_;
    ctx_.analysis = &analysis_;
    ctx_.folders = folderTokensOf(*sim_.environment);
    // The lock keeps a line logged on another thread from colliding with a test that reads the
    // list through logs(). The sink captures this, which ties it to the fixture's lifetime.
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(logMutex_);
      logs_.emplace_back(line);
    });
    snap_ = std::make_shared<SnapshotData>();
  }

  // The sink must be taken off before the fixture goes, or a later log line would reach members
  // that no longer exist. Publishing null lets go of the store's share of the snapshot.
  void TearDown() override {
    publish(nullptr);
    setLogSink(nullptr);
  }

  // The store gets a const view of the same object snap_ points to, not a copy, so a test's later
  // edits to snap_ show through. Null stands for an analysis that has not been published.
  void publish(std::shared_ptr<const SnapshotData> snap) { analysis_.publish(std::move(snap)); }

  // Passing false for published gives the state before the analysis, whatever snap_ holds. The
  // query goes into the address and the form into the body, so a test can tell which of the two a
  // field was taken from.
  RecordingResponseWriter post(const FormValues& form, bool published = true, const std::string& query = "") {
    publish(published ? snap_ : nullptr);
    Request r;
    r.method = "POST";
    r.path = "/download";
    r.rawQuery = query;
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // Repeated fields stay repeated: {"app", "A"} and {"app", "B"} become "app=A&app=B". Values
    // are escaped and names are not, so names must be plain text.
    for (const auto& [k, v] : form) r.body += (r.body.empty() ? "" : "&") + k + "=" + urlQueryEscape(v);
    RecordingResponseWriter w;
    handleDownload(ctx_, w, r);
    return w;
  }

  // The archive of a download, opened from its container when sealed.
  std::vector<ReadEntry> archiveOf(const RecordingResponseWriter& w, const std::string& passphrase = "") {
    // These are EXPECT and not ASSERT checks because ASSERT returns without a value, which a
    // function with a result cannot do. Reading therefore goes on after a failed check.
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_FALSE(w.aborted);
    EXPECT_TRUE(w.completed) << "the end of the reply is sent before the handler returns";
    return readArchive(plainOf(w, passphrase));
  }
  // Gives the plain archive whether or not the reply is sealed, told apart by its first four
  // bytes. Both the key and the passphrase are offered, so one helper opens either kind of
  // container. A container that does not open fails the test and yields an empty string.
  std::string plainOf(const RecordingResponseWriter& w, const std::string& passphrase = "") {
    if (!w.body.starts_with("\x89PVX")) return w.body;
    auto opened = openChunkedContainer(w.body, {settings_.encryptionKey, passphrase});
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    return opened ? *opened : "";
  }

  // The result points into the given vector and is valid only while that vector lives. It is null
  // when no entry has the name, so a test that dereferences it at once relies on the entry being
  // there.
  static const ReadEntry* find(const std::vector<ReadEntry>& entries, const std::string& name) {
    for (const auto& e : entries)
      if (e.name == name) return &e;
    return nullptr;
  }

  // Returns a copy made under the lock, so the caller can walk it while further lines arrive.
  std::vector<std::string> logs() {
    std::lock_guard lock(logMutex_);
    return logs_;
  }

  // A job request: "/backup" posts the form, the others name the job.
  RecordingResponseWriter jobRequest(void (*handler)(const AppContext&, ResponseWriter&, const Request&),
                                     const std::string& method, const std::string& query, const FormValues& form = {}) {
    // The snapshot is published again for each job request, so packing sees snap_ as it is when
    // the fingerprint is fetched, not as it was when the job was queued.
    publish(snap_);
    Request r;
    r.method = method;
    r.rawQuery = query;
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    for (const auto& [k, v] : form) r.body += (r.body.empty() ? "" : "&") + k + "=" + urlQueryEscape(v);
    RecordingResponseWriter w;
    handler(ctx_, w, r);
    return w;
  }
  // Queues a job and returns its id without packing anything. at() throws when the reply has no
  // "job" member, which ends the test there instead of letting it go on with an empty id.
  std::string startJob(const FormValues& form) {
    auto w = jobRequest(handleBackupStart, "POST", "", form);
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    return nlohmann::json::parse(w.body).at("job").get<std::string>();
  }
  // Asks through the real state handler, so the JSON form of the report is tested along with its
  // values. It works before the download and after it, since a finished job can still be found by
  // its id.
  nlohmann::json jobState(const std::string& id) {
    auto w = jobRequest(handleBackupState, "GET", "job=" + id);
    EXPECT_EQ(w.status, 200) << w.body;
    return nlohmann::json::parse(w.body);
  }

  // Declared first and so destroyed last: the folder outlasts the members that work on files
  // inside it.
  TempDir dir_;
  SimMachine sim_;
  Settings settings_;
  BackupJobs jobs_;
  AnalysisStore analysis_;
  AppContext ctx_;
  // The writable handle to the object the handlers see as const. Tests fill it or replace its maps
  // between requests.
  std::shared_ptr<SnapshotData> snap_;
  std::mutex logMutex_;
  std::vector<std::string> logs_;
};

// The method is checked before the cookie is added, so a refused request carries no sign that a
// download began. The expected body ends in a newline that writePlainError adds to the handler's
// text.
TEST_F(DownloadTest, OnlyPostIsAccepted) {
  Request r;
  r.method = "GET";
  RecordingResponseWriter w;
  handleDownload(ctx_, w, r);
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "Invalid method\n");
  EXPECT_EQ(w.header("Set-Cookie"), "");
}

// Nothing ticked is nothing to pack: no fingerprint that looks like a success.
TEST_F(DownloadTest, AnEmptySelectionIsRefused) {
  // The second form is not blank, but a passphrase and an unknown field select nothing, so it is
  // refused like the empty one. The refusal comes before any packing, hence no
  // Content-Disposition.
  for (const FormValues& form : {FormValues{}, FormValues{{"passphrase", "words"}, {"other", "x"}}}) {
    auto w = post(form);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "Nothing to pack: tick at least one application, service, task, variable, file or folder\n");
    EXPECT_EQ(w.header("Content-Disposition"), "");
  }
}

// A selection whose only path is gone still gives a whole fingerprint.
TEST_F(DownloadTest, ASelectionOfNothingThatExistsHoldsOnlyTheManifest) {
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt);
    settings_.useFingerprintEncryption = encrypt;
    // The path is posted, so the selection is not empty and the answer is not 400; that the file
    // is gone comes out only while packing. The reply is then a normal one whose manifest lists no
    // files.
    auto w = post({{"file", dir_.text("gone.txt")}});
    EXPECT_EQ(w.header("Set-Cookie"), "fileDownload=true; path=/");
    EXPECT_EQ(w.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(w.header("Content-Disposition"),
              encrypt ? "attachment; filename=\"fingerprint.dat\"" : "attachment; filename=\"fingerprint.zip\"");
    // The headers went out before the body, which was streamed.
    EXPECT_GE(w.flushes, 2);
    // Sealed: the binary container, version 2, with the key.
    EXPECT_EQ(w.body.starts_with("\x89PVX\r\n\x1a\n\x02\x00"), encrypt);
    auto entries = archiveOf(w);
    ASSERT_EQ(entryNames(entries), std::vector<std::string>{"manifest.json"});
    EXPECT_TRUE(entries[0].data.starts_with(kEmptyManifestStart)) << entries[0].data;
    EXPECT_TRUE(std::regex_search(entries[0].data,
                                  std::regex("\"created\": \"20\\d\\d-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"\n}$")))
        << entries[0].data;
    // The archive goes to a second zip reader as well, so the test does not rest on readArchive
    // alone. plainOf() takes off the container first, which lets one check serve both rounds.
    expectPythonZipfileAccepts(plainOf(w));
  }
}

// A posted passphrase seals the fingerprint under a key derived from it, even
// when the plain archive is the setting; one in the address is not taken.
TEST_F(DownloadTest, APostedPassphraseSealsTheFingerprint) {
  // scrypt's cost doubles with each step of this setting; 10 means N = 1024, which keeps the key
  // derivations in this test quick.
  settings_.passphraseScryptLog2N = 10;
  dir_.write("Docs/secret.txt", "for the passphrase only");
  const std::string file = dir_.text("Docs/secret.txt");
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt);
    settings_.useFingerprintEncryption = encrypt;
    // The passphrase has a letter outside ASCII and a space. Both must survive the form's escaping
    // byte for byte, or the key derived when opening would differ from the one that sealed.
    auto w = post({{"file", file}, {"passphrase", "tr\xc3\xa8s hush-hush"}});
    EXPECT_EQ(w.header("Content-Disposition"), "attachment; filename=\"fingerprint.dat\"");
    // The last byte compared is 1 here and 0 for a container sealed with the key alone; the byte
    // before it is the version in both.
    ASSERT_TRUE(w.body.starts_with("\x89PVX\r\n\x1a\n\x02\x01")) << w.body.substr(0, 16);
    // The container carries the cost setting in byte 19, so it can be opened later with a machine
    // whose own setting differs.
    EXPECT_EQ(static_cast<uint8_t>(w.body[19]), 10);
    // The built-in key alone must not open it, and the error has to name the missing passphrase,
    // so that this case can be told from a damaged file.
    auto withoutIt = openChunkedContainer(w.body, {settings_.encryptionKey, {}});
    ASSERT_FALSE(withoutIt);
    EXPECT_EQ(withoutIt.error().message, kContainerNeedsPassphrase);
    auto entries = archiveOf(w, "tr\xc3\xa8s hush-hush");
    EXPECT_EQ(find(entries, "filesRoot/secret.txt/secret.txt")->data, "for the passphrase only");
  }
  // The loop's last round left encryption switched on, so this reply is sealed too. The final 0
  // shows that the key sealed it and that the passphrase in the query was passed over.
  auto inAddress = post({{"file", file}}, true, "passphrase=leaked");
  EXPECT_TRUE(inAddress.body.starts_with("\x89PVX\r\n\x1a\n\x02\x00"));
  // find() points into the vector archiveOf() returns here. That temporary lives to the end of the
  // whole expression, so reading data at once is fine, but the pointer must not be kept.
  EXPECT_EQ(find(archiveOf(inAddress), "filesRoot/secret.txt/secret.txt")->data, "for the passphrase only");
  // Neither the posted passphrase nor the one in the address may show up in a log line.
  for (const auto& line : logs()) {
    EXPECT_EQ(line.find("hush"), std::string::npos) << line;
    EXPECT_EQ(line.find("leaked"), std::string::npos) << line;
  }
}

// One application exercises each source of content: its folder, a file named by a registry value,
// the Start Menu, both registry exports and the record. The colon in its name becomes "_" in entry
// names and in the Start Menu folder looked for, while the record and the manifest keep the real
// name.
TEST_F(DownloadTest, AnApplicationWithAllItsParts) {
  dir_.write("Apps/Foo/app.exe", "MZ app");
  dir_.write("Apps/Foo/uninstall.exe", "MZ uninstall");
  dir_.write("Apps/Foo/data/help.txt", "help");
  dir_.write("Shared/foo.dll", "shared dll");
  dir_.write("AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Foo_ App/Foo.lnk", "shortcut");
  InstalledApp app;
  app.DisplayName = "Foo: App";
  app.Publisher = "Foo Inc.";
  // This folder does not exist, so the program folder has to come from the quoted uninstaller path
  // below, with its "/S" argument cut off.
  app.InstallLocation = dir_.text("Apps/Missing");
  app.UninstallString = quoted(dir_.text("Apps/Foo/uninstall.exe")) + " /S";
  // The two keys differ by the WOW6432Node part alone, and that decides the export: values below
  // it go to app_x86.reg, the others to app_x64.reg.
  const std::string x64Key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Foo";
  const std::string x86Key =
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Foo";
  app.RegistryLocations = {{x64Key, {{x64Key + "|DisplayName", str(1, "Foo: App")}}},
                           {x86Key, {{x86Key + "|Helper", str(1, dir_.text("Shared/foo.dll"))}}}};
  app.ExtraRegistry = ValueMap{{"HKEY_CURRENT_USER\\Software\\Old|Kept", str(1, "old")}};
  snap_->Apps[app.DisplayName] = app;
  // Found by the registry search at packing time, merged into the metadata.
  sim_.registry->setValue(Hive::CurrentUser, "Software\\Vendor\\Foo: App\\Settings", "Theme",
                          {kRegSz, encodeUTF16LE("Dark")});

  // The application is posted twice and packed once, and the unknown name is passed over without
  // failing the download. Files posted twice behave differently: they are packed twice.
  auto entries = archiveOf(post({{"app", "Foo: App"}, {"app", "Foo: App"}, {"app", "Unknown"}}));
  // The files directly in the program folder follow the files the extra
  // registry values name, which the walk beside the packing finds last.
  EXPECT_EQ(entryNames(entries), (std::vector<std::string>{
                                     "apps/Foo_ App/files/foo.dll",
                                     "apps/Foo_ App/files/data/help.txt",
                                     "apps/Foo_ App/startMenu/Foo.lnk",
                                     "apps/Foo_ App/files/app.exe",
                                     "apps/Foo_ App/files/uninstall.exe",
                                     "apps/Foo_ App/app_x86.reg",
                                     "apps/Foo_ App/app_x64.reg",
                                     "apps/Foo_ App/metadata.json",
                                     "manifest.json",
                                 }));
  // The DLL lies outside the program folder and is packed because the x86 "Helper" value holds its
  // path. It lands directly below files/, with no trace of the folder it came from.
  EXPECT_EQ(find(entries, "apps/Foo_ App/files/foo.dll")->data, "shared dll");
  EXPECT_EQ(find(entries, "apps/Foo_ App/app_x86.reg")->data,
            "Windows Registry Editor Version 5.00\n\n[" + x86Key + "]\n\"Helper\"=\"" +
                escapeRegString(dir_.text("Shared/foo.dll")) + "\"\n\n");
  const std::string x64 = find(entries, "apps/Foo_ App/app_x64.reg")->data;
  // Values found by the search and values from the published record both land in the x64 export,
  // since neither key is below WOW6432Node.
  EXPECT_NE(x64.find("[HKEY_CURRENT_USER\\Software\\Vendor\\Foo: App\\Settings]\n\"Theme\"=\"Dark\"\n"),
            std::string::npos)
      << x64;
  EXPECT_NE(x64.find("[HKEY_CURRENT_USER\\Software\\Old]\n\"Kept\"=\"old\"\n"), std::string::npos) << x64;
  EXPECT_NE(x64.find("[" + x64Key + "]\n\"DisplayName\"=\"Foo: App\"\n"), std::string::npos) << x64;

  auto metadata = nlohmann::json::parse(find(entries, "apps/Foo_ App/metadata.json")->data);
  EXPECT_EQ(metadata["displayName"], "Foo: App");
  // Two values: "Kept" from the record and "Theme" from the search. Packing merges them in a copy,
  // because the snapshot is shared with other readers.
  EXPECT_EQ(metadata["extraRegistry"].size(), 2u);
  EXPECT_TRUE(metadata["extraRegistry"].contains("HKEY_CURRENT_USER\\Software\\Vendor\\Foo: App\\Settings|Theme"));
  // The published record is left as it was.
  EXPECT_EQ(snap_->Apps["Foo: App"].ExtraRegistry->size(), 1u);

  auto manifest = nlohmann::json::parse(find(entries, "manifest.json")->data);
  EXPECT_EQ(manifest["apps"], (nlohmann::json{{"Foo: App", "apps/Foo_ App"}}));
}

// Covers the order in which folders are tried: the install location, then the uninstaller's
// folder, then the icon's. A folder that is too broad is refused with a log line, whereas one
// below the Windows folder is passed over silently.
TEST_F(DownloadTest, TheMainFolderIsChosenAndTooBroadOrSystemFoldersAreNotCopied) {
  dir_.write("Apps/Main/main.txt", "m");
  dir_.write("Apps/Uninst/unins000.exe", "u");
  dir_.write("Apps/Icon/app.exe", "i");
  dir_.write("Program Files/Other/other.txt", "o");
  dir_.write("Windows/App/win.txt", "w");
  struct Case {
    std::string install, uninstall, icon;
    std::vector<std::string> files;  // below files/
    bool tooBroad = false;
    std::string found = "";  // the folder copied and the rule that found it, as logged
  };
  // Command lines are reduced to paths first: " /SILENT" is cut from an unquoted uninstaller and
  // ",0" from an icon. The third case names both an uninstaller and an icon in existing folders,
  // and the uninstaller wins. A trailing slash does not make Program Files any less broad.
  const Case cases[] = {
      {dir_.text("Apps/Main"), "", "", {"main.txt"}, false, dir_.text("Apps/Main") + " (InstallLocation)"},
      {dir_.text("Apps/Missing"),
       quoted(dir_.text("Apps/Uninst/unins000.exe")),
       "",
       {"unins000.exe"},
       false,
       dir_.text("Apps/Uninst") + " (the uninstaller's folder)"},
      {"",
       dir_.text("Apps/Uninst/unins000.exe") + " /SILENT",
       dir_.text("Apps/Icon/app.exe"),
       {"unins000.exe"},
       false,
       dir_.text("Apps/Uninst") + " (the uninstaller's folder)"},
      // A bare program name has no folder: the icon's folder is taken.
      {"",
       "MsiExec.exe /X{1234}",
       dir_.text("Apps/Icon/app.exe") + ",0",
       {"app.exe"},
       false,
       dir_.text("Apps/Icon") + " (the icon's folder)"},
      {"", "MsiExec.exe /X{1234}", "", {}},
      {dir_.text("Program Files"), "", "", {}, true},
      {dir_.text("Program Files") + "/", "", "", {}, true},
      // A whole drive is broader still.
      {utf8FromPath(dir_.path().root_path()), "", "", {}, true},
      {dir_.text("Windows/App"), "", "", {}},
      {"", quoted(dir_.text("Windows/App/win.exe")), "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.install + " | " + c.uninstall + " | " + c.icon);
    InstalledApp app;
    app.DisplayName = "App";
    app.InstallLocation = c.install;
    app.UninstallString = c.uninstall;
    app.DisplayIcon = c.icon;
    snap_->Apps = {{"App", app}};
    // The log is compared as a whole below, so the lines of the previous round have to go first.
    logs_.clear();
    auto entries = archiveOf(post({{"app", "App"}}));
    std::vector<std::string> files;
    // "apps/App/files/" is 15 characters long, so "apps/App/files/main.txt" leaves "main.txt".
    for (const auto& e : entries)
      if (e.name.starts_with("apps/App/files/")) files.push_back(e.name.substr(15));
    EXPECT_EQ(files, c.files);
    // The record is packed even when no folder is found or the one found is refused.
    EXPECT_NE(find(entries, "apps/App/metadata.json"), nullptr);
    const std::string tooBroad = "Skipping folder " + c.install + " because it's too broad";
    // Compares two truths: the log consists of exactly this line if and only if the case is marked
    // too broad. It therefore also fails when the line appears where it should not.
    EXPECT_EQ(logs() == std::vector<std::string>{tooBroad}, c.tooBroad) << testing::PrintToString(logs());
    if (!c.tooBroad) {
      EXPECT_EQ(logs(), c.found.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{"Files of \"App\" from " + c.found});
    }
  }
}

// Covers the sources asked when the entry gives no usable folder: Windows Installer's product
// data, then the shortcuts in the Start Menu. The folder chosen must also be written to the record
// as filesFolder.
TEST_F(DownloadTest, WindowsInstallerAndStartMenuShortcutsFindFoldersTheEntryDoesNotName) {
  dir_.write("Apps/Msi/bin/app.exe", "a");
  dir_.write("Apps/Msi/data/app.dat", "d");
  dir_.write("Apps/Located/x.txt", "x");
  dir_.write("Apps/Linked/linked.exe", "l");
  dir_.write("Windows/System32/shared.dll", "s");
  // The same code serves as the product's id, the uninstall key's name and the MsiExec argument.
  // This product has no install location, so the folder is worked out from its components:
  // bin/app.exe and data/app.dat meet in Apps/Msi.
  const std::string msi = "{12345678-9ABC-DEF0-1234-56789ABCDEF0}";
  const std::string located = "{00000000-1111-2222-3333-444444444444}";
  const std::string unknown = "{AAAAAAAA-1111-2222-3333-444444444444}";
  // Shared components in the Windows folder and registry key paths do not count.
  sim_.installer->products[msi] = {{},
                                   {dir_.text("Apps/Msi/bin/app.exe"), dir_.text("Apps/Msi/data/app.dat"),
                                    dir_.text("Windows/System32/shared.dll"), "01:\\Software\\Acme\\Msi"}};
  // This product has an install location as well as a component in Apps/Msi. The location wins, so
  // x.txt is packed and not the component's folder.
  sim_.installer->products[located] = {{{"InstallLocation", dir_.text("Apps/Located")}},
                                       {dir_.text("Apps/Msi/bin/app.exe")}};
  // The entry's name is no product code and it has no uninstall command, so the WindowsInstaller
  // value alone makes it an installer product. Its component ends in a slash and names a folder.
  sim_.installer->products["FlaggedEntry"] = {{}, {dir_.text("Apps/Msi/data/")}};
  const fs::path menu = dir_ / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs";
  dir_.write("AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Linked App/A help.lnk", "lnk");
  dir_.write("AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Linked App/B app.lnk", "lnk");
  dir_.write("AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Linked App/C web.lnk", "lnk");
  // Shortcut targets are given per path, and "C web.lnk" gets none. The search has to pass over
  // the target in the Windows folder and go on to "B app.lnk".
  sim_.shellLinks->targets[utf8FromPath(menu / "Linked App" / "A help.lnk")] = dir_.text("Windows/hh.exe");
  sim_.shellLinks->targets[utf8FromPath(menu / "Linked App" / "B app.lnk")] = dir_.text("Apps/Linked/linked.exe");

  const std::string root = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  struct Case {
    std::string name, entry, uninstall;
    bool flagged;
    std::vector<std::string> files;  // below files/
    std::string found;               // the folder and its rule as logged, "" for none
  } cases[] = {
      {"Msi App",
       msi,
       "MsiExec.exe /X" + msi,
       false,
       {"bin/app.exe", "data/app.dat"},
       dir_.text("Apps/Msi") + " (Windows Installer)"},
      {"Located",
       located,
       "MsiExec.exe /X" + located,
       false,
       {"x.txt"},
       dir_.text("Apps/Located") + " (Windows Installer)"},
      {"Flagged", "FlaggedEntry", "", true, {"app.dat"}, dir_.text("Apps/Msi/data") + " (Windows Installer)"},
      {"Unknown", unknown, "MsiExec.exe /X" + unknown, false, {}, ""},
      // The uninstaller lies in the Windows folder and the first shortcut
      // points there; the next one names the application's folder.
      {"Linked App",
       "Linked",
       quoted(dir_.text("Windows/unins.exe")),
       false,
       {"linked.exe"},
       dir_.text("Apps/Linked") + " (a Start Menu shortcut)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledApp app;
    app.DisplayName = c.name;
    app.UninstallString = c.uninstall;
    // The reference points into app's own list. It has to be filled before app is copied into the
    // snapshot below, since later changes would not reach the copy.
    AppRegLocation& location = app.RegistryLocations.emplace_back();
    location.FullKeyPath = root + c.entry;
    // A DWORD is stored lowest byte first, so "01000000" is 1 and "00000000" is 0.
    location.SubKeyValues[location.FullKeyPath + "|WindowsInstaller"] = {kRegDword,
                                                                         c.flagged ? "01000000" : "00000000"};
    snap_->Apps = {{c.name, app}};
    logs_.clear();
    auto entries = archiveOf(post({{"app", c.name}}));
    const std::string folder = "apps/" + sanitizeFileName(c.name) + "/";
    std::vector<std::string> files;
    // Folder entries, which end in "/", are left out. The cut is the item folder's length plus 6
    // for "files/": "apps/Msi App/" has 13 characters, so 19 are dropped.
    for (const auto& e : entries)
      if (e.name.starts_with(folder + "files/") && !e.name.ends_with("/"))
        files.push_back(e.name.substr(folder.size() + 6));
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(logs(), c.found.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{"Files of " + quote(c.name) + " from " + c.found});
    // The restore finds the files' folder in the record.
    const ReadEntry* metadata = find(entries, folder + "metadata.json");
    ASSERT_NE(metadata, nullptr);
    // Cuts the rule off the logged text, so "<folder> (Windows Installer)" leaves the folder. With
    // nothing found, "" is expected, which value() also returns when the record has no such
    // member.
    const std::string expected = c.found.empty() ? "" : c.found.substr(0, c.found.find(" ("));
    EXPECT_EQ(nlohmann::json::parse(metadata->data).value("filesFolder", ""), expected);
  }
}

TEST_F(DownloadTest, TheProgramFilesRootsOfWindowsAreTooBroad) {
  // Only a Windows machine has these folders.
  if (!fs::is_directory(pathFromUtf8("C:\\Program Files"))) GTEST_SKIP();
  InstalledApp app;
  app.DisplayName = "App";
  // The spelling differs from the real folder's in case alone and must still be recognised. The
  // log line repeats the entry's own spelling.
  app.InstallLocation = "c:\\PROGRAM FILES";
  snap_->Apps = {{"App", app}};
  auto entries = archiveOf(post({{"app", "App"}}));
  EXPECT_EQ(entryNames(entries), (std::vector<std::string>{"apps/App/metadata.json", "manifest.json"}));
  EXPECT_EQ(logs(), std::vector<std::string>{"Skipping folder c:\\PROGRAM FILES because it's too broad"});
}

// An application whose files stay behind says so on the completion page,
// not only in the log.
TEST_F(DownloadTest, AnApplicationMovedWithoutItsFolderSaysWhy) {
  dir_.write("Program Files/Other/other.txt", "o");
  InstalledApp broad;
  broad.DisplayName = "Broad";
  broad.InstallLocation = dir_.text("Program Files");
  InstalledApp bare;
  bare.DisplayName = "Bare";
  bare.UninstallString = "MsiExec.exe /X{1234}";
  snap_->Apps = {{"Broad", broad}, {"Bare", bare}};
  // A job is used because the reasons for single items are in its report; the plain download's
  // reply does not carry them.
  const std::string id = startJob({{"app", "Broad"}, {"app", "Bare"}});
  // Called for its effect: the items appear in the state once the download has run. The checks
  // inside archiveOf() still apply, and the entries themselves are not needed.
  archiveOf(jobRequest(handleBackupFingerprint, "GET", "job=" + id));
  const auto state = jobState(id);
  // Keyed by name, so the comparison does not depend on the order in which the applications were
  // packed. Both count as moved, since their records were packed.
  std::map<std::string, std::string> reasons;
  for (const auto& item : state["items"]) {
    EXPECT_EQ(item["outcome"], "moved");
    reasons[item["name"]] = item["reason"];
  }
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{
                         {"Bare", "moved without a program folder: none of its own was found"},
                         {"Broad", "moved without its program folder: " + dir_.text("Program Files") +
                                       " holds more than this application, so it was not packed"}}));
}

// The key is spelled Wow6432Node here and WOW6432Node elsewhere, and both count as 32-bit. With no
// values left for the other side, no app_x64.reg is written at all.
TEST_F(DownloadTest, ValuesOnlyUnderWow6432NodeGiveOnlyTheX86Export) {
  InstalledApp app;
  app.DisplayName = "Paint";
  const std::string key = "HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft\\Uninstall\\Paint";
  app.RegistryLocations = {{key, {{key + "|DisplayName", str(1, "Paint")}}}};
  snap_->Apps = {{"Paint", app}};
  auto names = entryNames(archiveOf(post({{"app", "Paint"}})));
  EXPECT_EQ(names, (std::vector<std::string>{"apps/Paint/app_x86.reg", "apps/Paint/metadata.json", "manifest.json"}));
}

// Host and Win have their programs in the Windows folders, so the program alone is packed and
// other.dll stays behind. Own has a folder of its own, which is packed whole.
TEST_F(DownloadTest, ServicesStoreTheirProgramButNeverTheSystemFolders) {
  dir_.write("Windows/System32/svchost.exe", "MZ host");
  dir_.write("Windows/System32/other.dll", "not this");
  dir_.write("Windows/winsvc.exe", "MZ win");
  dir_.write("Svc/bin/svc.exe", "MZ svc");
  dir_.write("Svc/bin/lib.dll", "lib");
  ServiceInfo host{"Host", dir_.text("Windows/System32/svchost.exe") + " -k netsvcs", 2, {}, std::nullopt};
  ServiceInfo win{"Win", quoted(dir_.text("Windows/winsvc.exe")), 3, {}, std::nullopt};
  ServiceInfo own{"Own", quoted(dir_.text("Svc/bin/svc.exe")) + " -run", 2, {}, std::nullopt};
  const std::string key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Own";
  own.SubKeyValues = {{key + "|ImagePath", str(2, own.BinaryPath)}};
  own.ExtraRegistry = ValueMap{{key + "\\Parameters|Level", RegistryValueEntry{4, "03000000"}}};
  snap_->Services = {{"Host", host}, {"Win", win}, {"Own", own}};

  // Own is posted last but packed before Win: services come out in name order, unlike files and
  // folders, which keep the posted order.
  auto entries = archiveOf(post({{"svc", "Host"}, {"svc", "Win"}, {"svc", "Own"}}));
  EXPECT_EQ(entryNames(entries), (std::vector<std::string>{
                                     "services/Host/files/svchost.exe",
                                     "services/Host/service.reg",
                                     "services/Host/metadata.json",
                                     "services/Own/files/svc.exe",
                                     // The program is in the folder as well; it is packed once.
                                     "services/Own/files/lib.dll",
                                     "services/Own/service.reg",
                                     "services/Own/metadata.json",
                                     "services/Win/files/winsvc.exe",
                                     "services/Win/service.reg",
                                     "services/Win/metadata.json",
                                     "manifest.json",
                                 }));
  // A service without stored values still gets its export, holding just the header. An application
  // without values gets no export file.
  EXPECT_EQ(find(entries, "services/Host/service.reg")->data, "Windows Registry Editor Version 5.00\n\n");
  // The service's own values come first, then the extra ones under their own key. "03000000" is
  // read lowest byte first, giving dword:00000003.
  EXPECT_EQ(find(entries, "services/Own/service.reg")->data,
            "Windows Registry Editor Version 5.00\n\n[" + key + "]\n" +
                convertToRegLine("ImagePath", own.SubKeyValues.begin()->second) + "\n\n[" + key +
                "\\Parameters]\n\"Level\"=dword:00000003\n\n");
  EXPECT_EQ(nlohmann::json::parse(find(entries, "services/Own/metadata.json")->data)["binaryPathName"], own.BinaryPath);
}

TEST_F(DownloadTest, ServicesBelowTheWindowsFolderStoreOnlyTheirProgram) {
  struct Case {
    std::string program;  // below the test folder; a neighbour file lies beside it
    std::vector<std::string> files;
  } cases[] = {
      {"Windows/System32/DriverStore/FileRepository/acme.inf_amd64/acmesvc.exe", {"acmesvc.exe"}},
      {"Windows/Microsoft.NET/Framework64/v4.0.30319/SMSvcHost.exe", {"SMSvcHost.exe"}},
      {"Windows/SysWOW64/svc32.exe", {"svc32.exe"}},
      // A folder whose name only begins like the Windows folder's is the service's own.
      {"WindowsApps/Svc/svc.exe", {"svc.exe", "neighbour.dll"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    dir_.write(c.program, "MZ svc");
    // The neighbour shows which rule was applied: it is packed when the service's folder is copied
    // and missing when the program alone is.
    dir_.write((fs::path(c.program).parent_path() / "neighbour.dll").string(), "not the service's");
    snap_->Services = {{"Svc", ServiceInfo{"Svc", quoted(dir_.text(c.program)) + " -k", 2, {}, std::nullopt}}};
    std::vector<std::string> files;
    // The loop keeps archiveOf()'s vector alive until it ends. "services/Svc/files/" has 19
    // characters, which leaves the path below files/.
    for (const auto& e : archiveOf(post({{"svc", "Svc"}})))
      if (e.name.starts_with("services/Svc/files/")) files.push_back(e.name.substr(19));
    EXPECT_EQ(files, c.files);
  }
}

// The exported definition is an extra: when the export fails or prints nothing, the task is still
// packed with its file and record, and the log says what is missing.
TEST_F(DownloadTest, TasksCarryTheirExportedDefinitionWhenThereIsOne) {
  dir_.write("Windows/System32/Tasks/Contoso/Backup", "<Task>file</Task>");
  ScheduledTaskInfo task{"Backup", dir_.text("Windows/System32/Tasks/Contoso/Backup"), "", {}, std::nullopt};
  snap_->Tasks = {{"Contoso/Backup", task}};
  // The tool's output is stored byte for byte, zero bytes and all.
  static const char kXml[] = "\xff\xfe<\0T\0a\0s\0k\0/\0>\0\r\0\n\0";
  // The length is given because the text is full of zero bytes: a string built from the pointer
  // alone would stop after 3 bytes. Subtracting 1 drops the terminator the compiler adds and keeps
  // all 20 bytes.
  const std::string xml(kXml, sizeof(kXml) - 1);
  // The scheduler knows the task by backslashes with one in front, whereas the snapshot calls it
  // "Contoso/Backup". Packing has to turn one form into the other.
  sim_.scheduler->tasks["\\Contoso\\Backup"] = xml;

  struct Case {
    bool failQuery, emptyQuery;
    std::string log;
  };
  const Case cases[] = {
      {false, false, ""},
      {true, false, "Failed to export XML for task Contoso/Backup: exit status 1"},
      {false, true, "Failed to export XML for task Contoso/Backup: the task tool printed no definition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    sim_.scheduler->failQuery = c.failQuery;
    sim_.scheduler->emptyQuery = c.emptyQuery;
    logs_.clear();
    auto entries = archiveOf(post({{"task", "Contoso/Backup"}}));
    std::vector<std::string> want = {"tasks/Contoso_Backup/task.xml", "tasks/Contoso_Backup/files/Backup",
                                     "tasks/Contoso_Backup/metadata.json", "manifest.json"};
    // The definition is the first entry of the list; without it, the rest stays in the same order.
    if (!c.log.empty()) want.erase(want.begin());
    EXPECT_EQ(entryNames(entries), want);
    if (c.log.empty()) {
      EXPECT_EQ(find(entries, "tasks/Contoso_Backup/task.xml")->data, xml);
    }
    EXPECT_EQ(logs(), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
  auto lines = sim_.tools->commandLines();
  ASSERT_FALSE(lines.empty());
  // The tool is started by its full path in the system folder, not by a bare name, and the task's
  // name is one argument of its own.
  EXPECT_EQ(lines.back(), (std::vector<std::string>{(dir_ / "Windows/System32" / "schtasks.exe").string(), "/Query",
                                                    "/TN", "\\Contoso\\Backup", "/XML"}));
}

TEST_F(DownloadTest, VariablesKeepTheirRegistryType) {
  dir_.write("Docs/plain.txt", "[x]");
  // Where the system joins the token's folder and the rest of the text.
  fs::create_directories(dir_ / "AppData/Roaming/Contoso");
  const fs::path expanded = pathFromUtf8(*parsePotentialPath("%AppData%\\Contoso\\settings.ini", ctx_.folders));
  std::ofstream(expanded, std::ios::binary) << "[expanded]";
  // The text must be stored with its % names unexpanded, so that they are resolved again on the
  // machine the variable is restored to.
  const auto expand = str(2, "%USERPROFILE%\\bin;%PATH%");
  // Type 7 is a list of strings, so its bytes are the strings one after the other and then a
  // closing zero character.
  const RegistryValueEntry multi{7, bytesToHex(encodeUTF16LE("a")) + bytesToHex(encodeUTF16LE("b c")) + "0000"};
  snap_->EnvVars = {{"HKCU:Path", "%USERPROFILE%\\bin;%PATH%"},
                    {"LIST", "[\"a\" \"b c\"]"},
                    {"HKCU:SETTINGS", "%AppData%\\Contoso\\settings.ini"},
                    {"PLAIN", dir_.text("Docs/plain.txt")}};
  // Two variables have their stored values here and two do not, which tests both ways of writing
  // them. The "HKCU:" prefix selects the user's Environment key; a name without it goes to the
  // machine's.
  snap_->EnvVarValues = {{"HKCU:Path", expand}, {"LIST", multi}};

  auto entries = archiveOf(post({{"env", "HKCU:Path"}, {"env", "LIST"}, {"env", "HKCU:SETTINGS"}, {"env", "PLAIN"}}));
  const std::string header = "Windows Registry Editor Version 5.00\n\n";
  EXPECT_EQ(find(entries, "envvars/HKCU_Path/envvar.reg")->data,
            header + "[HKEY_CURRENT_USER\\Environment]\n" + convertToRegLine("Path", expand) + "\n\n");
  // The expected text above is made by convertToRegLine itself and could not reveal a type lost
  // there, so the type's mark is looked for separately.
  EXPECT_NE(convertToRegLine("Path", expand).find("hex(2):"), std::string::npos);
  EXPECT_EQ(find(entries, "envvars/LIST/envvar.reg")->data,
            header + "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment]\n" +
                convertToRegLine("LIST", multi) + "\n\n");
  // Without the stored value the text is written as a string.
  EXPECT_EQ(find(entries, "envvars/PLAIN/envvar.reg")->data,
            header + "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment]\n" +
                "\"PLAIN\"=\"" + escapeRegString(snap_->EnvVars["PLAIN"]) + "\"\n\n");
  EXPECT_EQ(find(entries, "envvars/HKCU_Path/metadata.json")->data,
            "{\n  \"envVarName\": \"HKCU:Path\",\n  \"value\": \"%USERPROFILE%\\\\bin;%PATH%\"\n}");
  // A variable naming a file has that file copied, a folder token expanded.
  EXPECT_EQ(find(entries, "envvars/PLAIN/files/plain.txt")->data, "[x]");
  const ReadEntry* fromToken = find(entries, "envvars/HKCU_SETTINGS/files/" + utf8FromPath(expanded.filename()));
  ASSERT_NE(fromToken, nullptr);
  EXPECT_EQ(fromToken->data, "[expanded]");
  // HKCU:Path holds a list of folders, not one file's path, and must not receive the file that
  // belongs to another variable.
  EXPECT_EQ(find(entries, "envvars/HKCU_Path/files/settings.ini"), nullptr);
}

TEST_F(DownloadTest, SelectedFilesAndFoldersInPostedOrder) {
  dir_.write("data/report.txt", "report");
  dir_.write("data/docs/sub/a.txt", "a");
  const std::string missing = dir_.text("data/missing.txt");
  // The folder is posted before the file and comes out first. The repeated path is packed again in
  // a folder of its own, with "_2" added to keep the entry names apart.
  auto w = post({{"file", dir_.text("data/docs")},
                 {"file", missing},
                 {"file", dir_.text("data/report.txt")},
                 {"file", dir_.text("data/report.txt")}});
  auto entries = archiveOf(w);
  EXPECT_EQ(entryNames(entries),
            (std::vector<std::string>{"filesRoot/docs/docs/sub/a.txt", "filesRoot/report.txt/report.txt",
                                      "filesRoot/report.txt_2/report.txt", "manifest.json"}));
  auto manifest = nlohmann::json::parse(find(entries, "manifest.json")->data);
  // The manifest is keyed by path, so a path packed twice has one member, and it names the later
  // folder, "report.txt_2". The missing file has no member.
  EXPECT_EQ(manifest["files"], (nlohmann::json{{dir_.text("data/docs"), "filesRoot/docs"},
                                               {dir_.text("data/report.txt"), "filesRoot/report.txt_2"}}));
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_TRUE(logs()[0].starts_with("Skipping " + missing + ": ")) << logs()[0];
}

TEST_F(DownloadTest, BeforeTheAnalysisOnlyFilesArePacked) {
  dir_.write("data/report.txt", "report");
  snap_->Apps["App"].DisplayName = "App";
  // snap_ does hold the application, but it is not published for this request. The application and
  // the service are passed over without an error, because files need no snapshot.
  auto entries = archiveOf(post({{"app", "App"}, {"svc", "S"}, {"file", dir_.text("data/report.txt")}}, false));
  EXPECT_EQ(entryNames(entries), (std::vector<std::string>{"filesRoot/report.txt/report.txt", "manifest.json"}));
}

// The suffix is given although "apps/Foo" and "services/Foo" would not clash as paths.
// Applications are handled before services whatever the posted order, so the application keeps the
// plain name.
TEST_F(DownloadTest, ItemFoldersStayDistinctAcrossKinds) {
  snap_->Apps["Foo"].DisplayName = "Foo";
  snap_->Services["Foo"] = ServiceInfo{"Foo", "", 3, {}, std::nullopt};
  auto entries = archiveOf(post({{"svc", "Foo"}, {"app", "Foo"}}));
  auto manifest = nlohmann::json::parse(find(entries, "manifest.json")->data);
  EXPECT_EQ(manifest["apps"]["Foo"], "apps/Foo");
  EXPECT_EQ(manifest["services"]["Foo"], "services/Foo_2");
}

TEST_F(DownloadTest, StopsPackingWhenTheBrowserLeaves) {
  dir_.write("data/big.bin", std::string(3 << 20, 'x'));
  publish(snap_);
  Request r;
  r.method = "POST";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = "file=" + urlQueryEscape(dir_.text("data/big.bin"));
  // The request is built by hand because post() makes its own writer, and this one must be set to
  // fail before the handler runs.
  RecordingResponseWriter w;
  w.failWrites = true;
  handleDownload(ctx_, w, r);
  EXPECT_TRUE(w.body.empty());
  // The sink had been started when the write failed, so the handler cuts the connection. A plain
  // error is possible only before that point. Exactly one log line tells of it.
  EXPECT_TRUE(w.aborted);
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0], "The fingerprint download ended early: the browser closed the connection");
}

// The page's way: the selection becomes a job, the job's download streams the
// fingerprint, and the job says done only once the reply has ended.
TEST_F(DownloadTest, AJobPacksItsSelectionOnceAndEndsDone) {
  dir_.write("data/report.txt", "quarterly report");
  snap_->Apps["Contoso Notes"].DisplayName = "Contoso Notes";
  const std::string id = startJob({{"app", "Contoso Notes"}, {"file", dir_.text("data/report.txt")}});
  // A queued job has the full set of members already. Values not yet known are null, not 0, so a
  // page can tell "unknown" from "nothing".
  EXPECT_EQ(jobState(id), (nlohmann::json{{"state", "queued"},
                                          {"item", ""},
                                          {"bytesRead", 0},
                                          {"estimatedBytes", nullptr},
                                          {"elapsedSeconds", 0.0},
                                          {"secondsLeft", nullptr},
                                          {"sentBytes", 0},
                                          {"registryPercent", nullptr},
                                          {"fileName", ""},
                                          {"error", ""},
                                          {"reportPath", ""},
                                          {"items", nlohmann::json::array()}}));

  auto w = jobRequest(handleBackupFingerprint, "GET", "job=" + id);
  EXPECT_EQ(w.header("Content-Disposition"), "attachment; filename=\"fingerprint.zip\"");
  EXPECT_EQ(w.header("Set-Cookie"), "") << "the page follows the job, not a cookie";
  auto entries = archiveOf(w);
  EXPECT_NE(find(entries, "filesRoot/report.txt/report.txt"), nullptr);
  EXPECT_NE(find(entries, "apps/Contoso Notes/metadata.json"), nullptr);

  auto state = jobState(id);
  EXPECT_EQ(state["state"], "done");
  // Counts the body's bytes and not the headers. Bytes the sink held back until start() are
  // counted when they are sent, so the two sizes agree exactly.
  EXPECT_EQ(state["sentBytes"], w.body.size());
  EXPECT_EQ(state["bytesRead"], 16) << "the one file read";
  EXPECT_EQ(state["fileName"], "fingerprint.zip");
  EXPECT_EQ(state["item"], "");
  EXPECT_EQ(state["error"], "");

  // The same job's download a second time is refused, and the job stays done.
  auto again = jobRequest(handleBackupFingerprint, "GET", "job=" + id);
  // The job gives out its selection once; a second start() yields nothing, which the handler
  // answers with 409 before touching the job's state.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(jobState(id)["state"], "done");
}

TEST_F(DownloadTest, AJobWhoseBrowserLeavesEndsGone) {
  dir_.write("data/big.bin", std::string(3 << 20, 'x'));
  const std::string id = startJob({{"file", dir_.text("data/big.bin")}});
  publish(snap_);
  Request r;
  r.method = "GET";
  r.rawQuery = "job=" + id;
  RecordingResponseWriter w;
  w.failWrites = true;
  handleBackupFingerprint(ctx_, w, r);
  EXPECT_TRUE(w.aborted);
  auto state = jobState(id);
  EXPECT_EQ(state["state"], "gone");
  EXPECT_EQ(state["error"], "The browser stopped taking the download: the browser closed the connection");
  // The sink adds to the count after a successful write, so bytes the browser never took are not
  // reported as sent.
  EXPECT_EQ(state["sentBytes"], 0);
}

// The sizes shown before packing and the total progress is measured against
// are what packing then reads, item by item and in all.
TEST_F(DownloadTest, TheEstimateIsWhatPackingReads) {
  dir_.write("Apps/Foo/app.exe", "MZ app");
  dir_.write("Apps/Foo/data/help.txt", "help me");
  dir_.write("Shared/foo.dll", "shared dll");
  dir_.write("AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Foo/Foo.lnk", "shortcut");
  dir_.write("Svc/bin/svc.exe", "MZ service program");
  dir_.write("Svc/bin/lib.dll", "lib");
  dir_.write("Windows/System32/svchost.exe", "MZ host");
  dir_.write("Picked/a.txt", "picked file");
  dir_.write("Picked/sub/b.txt", "another picked file");
  InstalledApp app;
  app.DisplayName = "Foo";
  app.InstallLocation = dir_.text("Apps/Foo");
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Foo";
  app.RegistryLocations = {{key, {{key + "|Helper", str(1, dir_.text("Shared/foo.dll"))}}}};
  snap_->Apps["Foo"] = app;
  snap_->Services["Own"] = ServiceInfo{"Own", quoted(dir_.text("Svc/bin/svc.exe")), 2, {}, std::nullopt};
  snap_->Services["Host"] =
      ServiceInfo{"Host", dir_.text("Windows/System32/svchost.exe") + " -k x", 2, {}, std::nullopt};

  // Used directly at first: ctx_.sizes is still null, so the first job below has to work out its
  // estimate without this table. That lets both ways be compared with the bytes really read.
  SizeTable table;
  measureSnapshot(*sim_.machine, ctx_.folders, *snap_, table);
  EXPECT_TRUE(table.complete());
  // In order: app.exe, help.txt, the DLL named by the registry value and the shortcut, 31 bytes in
  // all.
  EXPECT_EQ(table.get("app", "Foo"), 6u + 7u + 10u + 8u);
  // The program lies in its folder, which is packed whole: it is read once.
  EXPECT_EQ(table.get("svc", "Own"), 18u + 3u);
  EXPECT_EQ(table.get("svc", "Host"), 7u) << "the system folder is not packed";
  // An item never measured has no size, which is not the same as a size of 0.
  EXPECT_EQ(table.get("app", "Missing"), std::nullopt);

  const std::string id = startJob({{"app", "Foo"},
                                   {"svc", "Own"},
                                   {"svc", "Host"},
                                   {"file", dir_.text("Picked")},
                                   {"file", dir_.text("Picked/a.txt")}});
  archiveOf(jobRequest(handleBackupFingerprint, "GET", "job=" + id));
  auto state = jobState(id);
  // 31 for the application, 21 and 7 for the services, 30 for the folder's two files and 11 for
  // a.txt, which is read again because it was also picked by itself: 100 bytes.
  EXPECT_EQ(state["bytesRead"], 31 + 21 + 7 + 30 + 11);
  EXPECT_EQ(state["estimatedBytes"], state["bytesRead"]);

  // Sizes measured in the background are taken as they are.
  table.set("app", "Foo", 1000);
  // ctx_ now points at a local variable, so no request may run after this test's body ends. The
  // 1000 set above is far from the real 31 bytes, so finding it in the estimate proves that the
  // table was used.
  ctx_.sizes = &table;
  const std::string again = startJob({{"app", "Foo"}});
  archiveOf(jobRequest(handleBackupFingerprint, "GET", "job=" + again));
  EXPECT_EQ(jobState(again)["estimatedBytes"], 1000);
  EXPECT_TRUE(table.json().starts_with("{\"complete\":true,\"sizes\":{\"app\":{\"Foo\":1000},\"svc\":{"))
      << table.json();
}

// Each backup leaves its report beside the program: every item with what
// became of it, the fingerprint's end, and the log lines of the run.
TEST_F(DownloadTest, EveryBackupLeavesItsReport) {
  // Setting the folder is what turns reports on; it has to be done before the fingerprint is
  // fetched.
  ctx_.reportDir = dir_.mkdir("beside");
  dir_.write("data/report.txt", "quarterly report");
  dir_.write("Windows/System32/Tasks/Contoso/Backup", "<Task/>");
  snap_->Tasks = {{"Contoso/Backup", {"Backup", dir_.text("Windows/System32/Tasks/Contoso/Backup"), "", {}, {}}}};
  sim_.scheduler->failQuery = true;
  const std::string missing = dir_.text("data/missing.txt");

  const std::string id =
      startJob({{"task", "Contoso/Backup"}, {"file", dir_.text("data/report.txt")}, {"file", missing}});
  auto w = jobRequest(handleBackupFingerprint, "GET", "job=" + id);
  archiveOf(w);
  auto state = jobState(id);
  // ASSERT, because the lines below index into the items. They come with the task before the
  // files, and the files in posted order.
  ASSERT_EQ(state["items"].size(), 3u) << state;
  EXPECT_EQ(state["items"][0]["name"], "Contoso/Backup");
  EXPECT_EQ(state["items"][0]["outcome"], "moved");
  // The item counts as moved, as its file and record were packed; the reason tells what it lacks.
  EXPECT_EQ(state["items"][0]["reason"], "moved without its exported definition: exit status 1");
  EXPECT_EQ(state["items"][1]["kind"], "File or folder");
  EXPECT_EQ(state["items"][1]["outcome"], "moved");
  EXPECT_EQ(state["items"][1]["bytesRead"], 16);
  EXPECT_EQ(state["items"][2]["outcome"], "skipped");
  EXPECT_NE(state["items"][2]["reason"], "");

  const fs::path saved = pathFromUtf8(state["reportPath"].get<std::string>());
  EXPECT_EQ(saved.parent_path(), dir_ / "beside");
  EXPECT_TRUE(
      std::regex_match(saved.filename().string(), std::regex(R"(portavex-backup-\d{4}-\d{2}-\d{2}-\d{6}\.log)")))
      << saved;
  // An unreadable report becomes an empty text, so each search below fails with a clear message
  // instead of the test breaking off here.
  const std::string text = readWholeFile(saved).value_or("");
  // The pieces stop at "bytes in " because the time that follows differs from run to run.
  for (const std::string& want :
       {std::string("Fingerprint: fingerprint.zip, ") + std::to_string(w.body.size()) + " bytes",
        std::string("Outcome: complete"), std::string("  moved: Task \"Contoso/Backup\", 7 bytes in "),
        "  moved: File or folder " + quotePath(dir_.text("data/report.txt")) + ", 16 bytes in ",
        "  skipped: File or folder " + quotePath(missing) + ", 0 bytes in ",
        std::string(" Failed to export XML for task Contoso/Backup: exit status 1\n"), " Skipping " + missing + ": "})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

  // A download for a script leaves its own report, under another name.
  auto plain = post({{"file", dir_.text("data/report.txt")}});
  archiveOf(plain);
  size_t reports = 0;
  // The comparison adds 1 for each .log file and 0 for anything else. Two runs close together must
  // still give two files, so the second may not overwrite the first.
  for (const auto& entry : fs::directory_iterator(dir_ / "beside")) reports += entry.path().extension() == ".log";
  EXPECT_EQ(reports, 2u);
}

// A browser that leaves mid-way: the report says the run was abandoned, and
// which items were never packed.
TEST_F(DownloadTest, AnAbandonedBackupIsReportedSo) {
  ctx_.reportDir = dir_.mkdir("beside");
  // Bytes that do not shrink, so the fingerprint grows as the file is read;
  // more than the packer holds in flight, so the browser's leaving shows while
  // this file is packed.
  std::string noise((ThreadPool::hardwareThreads() * 4 + 2) << 20, '\0');
  // The size follows the machine: 8 hardware threads give (8 * 4 + 2) = 34 MiB. The fixed seed
  // gives the same bytes on each run.
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  dir_.write("data/big.bin", noise);
  dir_.write("data/later.txt", "later");
  const std::string id = startJob({{"file", dir_.text("data/big.bin")}, {"file", dir_.text("data/later.txt")}});
  Request r;
  r.method = "GET";
  r.rawQuery = "job=" + id;
  RecordingResponseWriter w;
  // Unlike failWrites, this lets the headers and the first part through, so the failure strikes in
  // the middle of packing.
  w.failAfterBytes = 100000;  // the browser leaves while the big file is packed
  handleBackupFingerprint(ctx_, w, r);
  auto state = jobState(id);
  EXPECT_EQ(state["state"], "gone");
  ASSERT_EQ(state["items"].size(), 2u);
  // "failed" is the item being packed when the browser left, and "not packed" the one whose turn
  // never came.
  EXPECT_EQ(state["items"][0]["outcome"], "failed");
  EXPECT_EQ(state["items"][0]["reason"], "packing stopped: the browser closed the connection");
  EXPECT_EQ(state["items"][1]["outcome"], "not packed");
  const std::string text = readWholeFile(pathFromUtf8(state["reportPath"].get<std::string>())).value_or("");
  EXPECT_NE(text.find("Outcome: abandoned: The browser stopped taking the download: the browser closed the connection"),
            std::string::npos)
      << text;
}

// The three job handlers share a signature, so one table can drive them all. The first case posts
// a valid form with GET and shows that the method is checked first.
TEST_F(DownloadTest, JobRequestsAnswerPlainErrors) {
  struct Case {
    void (*handler)(const AppContext&, ResponseWriter&, const Request&);
    std::string method, query;
    FormValues form;
    int status;
    std::string body;
  };
  // The same answer serves a request that names no job and one that names an unknown id. No job is
  // started in this test, so no id can be known.
  const std::string unknown = "No such fingerprint job; make the fingerprint again from the selection page\n";
  const Case cases[] = {
      {handleBackupStart, "GET", "", {{"file", "x"}}, 405, "Invalid method\n"},
      {handleBackupStart,
       "POST",
       "",
       {},
       400,
       "Nothing to pack: tick at least one application, service, task, variable, file or folder\n"},
      {handleBackupState, "GET", "", {}, 404, unknown},
      {handleBackupState, "GET", "job=0123", {}, 404, unknown},
      {handleBackupFingerprint, "GET", "job=0123", {}, 404, unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.query);
    auto w = jobRequest(c.handler, c.method, c.query, c.form);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }
}

}  // namespace
}  // namespace pvx
