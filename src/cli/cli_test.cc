/*
 * Runs whole commands, from argument words to exit code, against a simulated machine whose files
 * lie on the real disk under a temporary directory. The fixture's run() parses the words, executes
 * the command and returns its code and both output streams; report() then reads the JSON the
 * command left behind. The fixture keeps its state between runs, so a test can back up, change the
 * environment or the disk, and restore from the same fingerprint. The order of the runs inside a
 * test therefore matters.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/test_temp_dir.h"
#include "base/utf8_path.h"
#include "platform/file_system.h"
#include "platform/sim/sim_machine.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

struct CliRun {
  // -1 is no value of ExitCode, so a result that was never filled in cannot pass for a finished
  // run.
  int code = -1;
  std::string out, err;
};

// A machine with one application and a folder of documents on the disk.
class CliOnSimMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry and environment are simulated while files go to the disk, so the tests can
    // check results with std::filesystem and plain streams.
    sim_ = makeSimMachine(makeDiskFileSystem());
    ASSERT_TRUE(applyRegText(*sim_.registry,
                             "Windows Registry Editor Version 5.00\r\n\r\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Notes]\r\n"
                             "\"DisplayName\"=\"Contoso Notes\"\r\n\"Publisher\"=\"Contoso Ltd.\"\r\n"));
    fs::create_directories(dir_.path() / "profile" / "docs");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // command reads it. Its five bytes, with no line end, are the 5 that the restore report must
    // show.
    std::ofstream(dir_.path() / "profile" / "docs" / "a.txt") << "alpha";
    sim_.environment->variables["USERPROFILE"] = utf8FromPath(dir_.path() / "profile");
    settings_.encryptionKey = builtInEncryptionKey();
    settings_.passphraseScryptLog2N = 10;
  }

  std::string file(const std::string& name, const std::string& text) {
    const fs::path path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return utf8FromPath(path);
  }
  std::string at(const std::string& name) { return utf8FromPath(dir_.path() / name); }

  // The words must form a command line the parser accepts. Folder tokens are taken from the
  // environment anew on each call, so a test can move a folder between two runs. The temporary
  // directory serves as workDir, where the text reports are saved.
  CliRun run(const std::vector<std::string>& args) {
    auto command = parseCommandLine(args);
    EXPECT_TRUE(command) << command.error();
    std::ostringstream out, err;
    CliContext ctx{*sim_.machine, settings_, folderTokensOf(*sim_.machine->environment), out, err, dir_.path(), "9.9"};
    CliRun r;
    r.code = runCommand(*command, ctx);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  nlohmann::json report(const std::string& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
  }

  TempDir dir_;
  SimMachine sim_;
  Settings settings_;
};

TEST_F(CliOnSimMachine, BackupTellsWhatIsNotOnThisMachineAndRestoreListsWithoutChanging) {
  // The apps entries take three paths: "contoso*" matches Contoso Notes despite the case, the
  // plain name "Woodgrove Ledger" becomes an item that is not on this machine, and the pattern
  // "Fabrikam*" yields only a note. With the docs folder that makes three items.
  const std::string sel =
      file("sel.json", R"({"apps": ["contoso*", "Woodgrove Ledger", "Fabrikam*"], "files": ["%USERPROFILE%/docs"]})");
  const std::string pass = file("pass.txt", "open sesame\n");
  CliRun backup =
      run({"backup", "--out", at("fp.dat"), "--select", sel, "--passphrase-file", pass, "--report", at("backup.json")});
  EXPECT_EQ(backup.code, kExitPartial) << backup.err;
  EXPECT_TRUE(fs::exists(dir_.path() / "fp.dat"));
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".portavex-")) << entry.path();
  auto b = report(at("backup.json"));
  EXPECT_EQ(b["version"], "9.9");
  EXPECT_EQ(b["exitCode"], kExitPartial);
  ASSERT_EQ(b["items"].size(), 3u) << b.dump();
  // The absent item leads the report although it stands second in the selection.
  EXPECT_EQ(b["items"][0]["name"], "Woodgrove Ledger");
  EXPECT_EQ(b["items"][0]["outcome"], "not on this machine");
  EXPECT_EQ(b["items"][1]["name"], "Contoso Notes");
  EXPECT_EQ(b["items"][1]["outcome"], "moved");
  EXPECT_EQ(b["items"][2]["outcome"], "moved");
  // Each packed item carries its own count of entries and its own log lines.
  EXPECT_EQ(b["items"][0]["files"], 0);
  EXPECT_EQ(b["items"][2]["files"], 1) << b["items"][2].dump();
  for (const auto& item : b["items"]) EXPECT_TRUE(item["log"].is_array()) << item.dump();
  EXPECT_EQ(b["notes"][0], "apps entry \"Fabrikam*\" matched nothing");
  EXPECT_EQ(b["fingerprint"]["size"], fs::file_size(dir_.path() / "fp.dat"));
  EXPECT_NE(backup.err.find("Done: partial"), std::string::npos) << backup.err;

  CliRun wrong = run(
      {"restore", "--in", at("fp.dat"), "--passphrase-file", file("wrong.txt", "guess"), "--report", at("wrong.json")});
  // A wrong passphrase ends the run with nothing done, yet the report asked for is still written.
  EXPECT_EQ(wrong.code, kExitNothingDone) << wrong.err;
  EXPECT_EQ(report(at("wrong.json"))["outcome"], "failed");

  // With the folder gone, the dry run can be seen to create nothing, and the later restore has to
  // bring the folder back itself.
  fs::remove_all(dir_.path() / "profile" / "docs");
  const size_t commandsBefore = sim_.tools->commandLines().size();
  CliRun dry = run({"restore", "--in", at("fp.dat"), "--passphrase-file", pass, "--dry-run"});
  EXPECT_EQ(dry.code, kExitDone) << dry.err;
  EXPECT_NE(dry.out.find("Application Contoso Notes"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("docs"), std::string::npos) << dry.out;
  EXPECT_FALSE(fs::exists(dir_.path() / "profile" / "docs"));
  EXPECT_EQ(sim_.tools->commandLines().size(), commandsBefore);

  // Only this one run is unelevated; the flag must be set again before the real restore, which
  // would otherwise end with the same code.
  sim_.identity->elevated = false;
  EXPECT_EQ(run({"restore", "--in", at("fp.dat"), "--passphrase-file", pass}).code, kExitNotElevated);
  sim_.identity->elevated = true;
  // Only the folder is selected, so the application in the fingerprint is neither reported nor
  // counted as skipped, and the run is complete with one item.
  CliRun restore = run({"restore", "--in", at("fp.dat"), "--passphrase-file", pass, "--select",
                        file("docs.json", R"({"files": ["%USERPROFILE%/docs"]})"), "--report", at("restore.json")});
  EXPECT_EQ(restore.code, kExitDone) << restore.err;
  auto rr = report(at("restore.json"));
  ASSERT_EQ(rr["items"].size(), 1u) << rr.dump();
  EXPECT_EQ(rr["items"][0]["outcome"], "restored");
  EXPECT_EQ(rr["items"][0]["files"], 1);
  EXPECT_EQ(rr["items"][0]["bytes"], 5);
  ASSERT_EQ(rr["items"][0]["log"].size(), 1u) << rr.dump();
  // Only the end of the log line is compared, which leaves open what precedes the message.
  EXPECT_TRUE(rr["items"][0]["log"][0].get<std::string>().ends_with("Restoring " + at("profile/docs")))
      << rr["items"][0]["log"];
  // The item's outcome line comes before the run's summary.
  EXPECT_LT(restore.err.find("restored: File "), restore.err.find("Done: complete")) << restore.err;
  std::ifstream restored(dir_.path() / "profile" / "docs" / "a.txt");
  std::string text;
  restored >> text;
  EXPECT_EQ(text, "alpha");
}

// The selection file's knownFolders name the user's own folders; the restore
// puts them into this user's folders of the same names, wherever they are.
TEST_F(CliOnSimMachine, KnownFoldersMoveToTheUsersFoldersOfTheSameNames) {
  sim_.environment->knownFolders = {{"Documents", at("profile/docs")}, {"Desktop", at("profile/desk")}};
  const std::string pass = file("pass.txt", "open sesame\n");
  // "doc*" finds Documents and "Music" names a folder this environment lacks, so one item is
  // packed and the exit code is partial.
  CliRun backup =
      run({"backup", "--out", at("fp.dat"), "--select", file("sel.json", R"({"knownFolders": ["doc*", "Music"]})"),
           "--passphrase-file", pass, "--report", at("backup.json")});
  EXPECT_EQ(backup.code, kExitPartial) << backup.err;
  auto b = report(at("backup.json"));
  ASSERT_EQ(b["items"].size(), 2u) << b.dump();
  EXPECT_EQ(b["items"][0]["name"], "Music");
  EXPECT_EQ(b["items"][0]["outcome"], "not on this machine");
  EXPECT_EQ(b["items"][1]["name"], "Documents");
  EXPECT_EQ(b["items"][1]["outcome"], "moved");

  // The user keeps Documents elsewhere now.
  sim_.environment->knownFolders["Documents"] = at("elsewhere/Documents");
  // No selection is given, so everything in the fingerprint is restored. Music was never packed,
  // which is why this run has one item and ends as done.
  CliRun restore = run({"restore", "--in", at("fp.dat"), "--passphrase-file", pass, "--report", at("restore.json")});
  EXPECT_EQ(restore.code, kExitDone) << restore.err;
  auto rr = report(at("restore.json"));
  ASSERT_EQ(rr["items"].size(), 1u) << rr.dump();
  EXPECT_EQ(rr["items"][0]["name"], "Documents");
  EXPECT_EQ(rr["items"][0]["outcome"], "restored");
  // The old profile/docs still holds its own a.txt, so only reading from the new place proves
  // where the restore wrote.
  std::ifstream restored(dir_.path() / "elsewhere" / "Documents" / "a.txt");
  std::string text;
  restored >> text;
  EXPECT_EQ(text, "alpha");
}

TEST_F(CliOnSimMachine, AnInvalidSelectionFileIsRefusedBeforeTheMachineIsRead) {
  // The JSON is well formed but the entry is a number. The message counts entries from 1, so the
  // first one is "entry 1".
  CliRun r = run({"backup", "--out", at("fp.dat"), "--select", file("bad.json", "{\"apps\": [1]}")});
  EXPECT_EQ(r.code, kExitUsage);
  EXPECT_NE(r.err.find("\"apps\" entry 1"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_.path() / "fp.dat"));
  // A refused selection leaves no text report in workDir either.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("portavex-backup-")) << entry.path();
}

}  // namespace
}  // namespace pvx
