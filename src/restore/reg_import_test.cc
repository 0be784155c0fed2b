#include "restore/reg_import.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/sim/sim_machine.h"
#include "restore/restore_context.h"
#include "restore/restore_fixture.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::LogCapture;

const char* const kSid = "S-1-5-21-7-8-9-1001";

TEST(ReplaceUserSids, RewritesEveryUserSidAndNothingElse) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"no identifier here", "no identifier here"},
      {"[HKEY_USERS\\S-1-5-21-1-2-3-500\\Software]", "[HKEY_USERS\\S-1-5-21-7-8-9-1001\\Software]"},
      {"S-1-5-21-1-2-3-500_Classes", "S-1-5-21-7-8-9-1001_Classes"},
      {"a=S-1-5-21-1-1-1-1 b=S-1-5-21-2-2-2-2", "a=S-1-5-21-7-8-9-1001 b=S-1-5-21-7-8-9-1001"},
      {"s-1-5-21-5-6", "s-1-5-21-5-6"},
      {"S-1-5-21-x", "S-1-5-21-x"},
      {"S-1-5-21-1-2-3- end", "S-1-5-21-7-8-9-1001 end"},
      {"S-1-5-21-S-1-5-21-4", "S-1-5-21-S-1-5-21-7-8-9-1001"},
      {"S-1-5-18 S-1-5-32-544", "S-1-5-18 S-1-5-32-544"},
      {"S-1-5-21-", "S-1-5-21-"},
  };
  for (const auto& c : cases) EXPECT_EQ(replaceUserSids(c.text, kSid), c.expected) << c.text;
}

TEST(RegFileBytesForImport, IsUtf16WithMarkAndCrlf) {
  Bytes bytes = regFileBytesForImport("A\nü\r\nB\n");
  Bytes expected = {0xFF, 0xFE, 'A', 0, '\r', 0, '\n', 0, 0xFC, 0, '\r', 0, '\n', 0, 'B', 0, '\r', 0, '\n', 0};
  EXPECT_EQ(bytes, expected);
  // A UTF-8 mark in the entry does not become a second mark.
  EXPECT_EQ(regFileBytesForImport("\xEF\xBB\xBF"
                                  "A"),
            (Bytes{0xFF, 0xFE, 'A', 0}));
}

class ImportTest : public ::testing::Test {
 protected:
  ImportTest() : sim(makeSimMachine()) { sim.identity->sid = kSid; }

  // The data of a value in the simulated registry, or nullptr.
  const RawRegistryValue* value(const std::string& key, const std::string& name) {
    auto* node = sim.registry->find(Hive::CurrentUser, key);
    if (!node) return nullptr;
    for (const auto& [n, v] : node->values)
      if (n == name) return &v;
    return nullptr;
  }

  // Imports the entry for an item of that scope; what was refused lands in refused.
  Status import(const ZipReader& zip, const std::string& path, RegScope scope = {}) {
    return importRegFileFromZip(*sim.machine, zip, path, scope, refused);
  }

  SimMachine sim;
  Refusals refused;
};

TEST_F(ImportTest, AMissingEntryImportsNothing) {
  ArchiveBuilder archive;
  archive.add("apps/A/metadata.json", "{}");
  auto zip = archive.reader();
  LogCapture log;
  EXPECT_TRUE(import(zip, "apps/A/app_x64.reg"));
  EXPECT_TRUE(sim.tools->commandLines().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ImportTest, NonAsciiTextAndExpandableDataComeBackExactly) {
  // "%USERPROFILE%\Jürgen" as expandable string data, UTF-16LE with its zero unit.
  std::string expandHex;
  for (uint8_t b : encodeUTF16LE("%USERPROFILE%\\J\xC3\xBCrgen")) {
    if (!expandHex.empty()) expandHex += ",";
    expandHex += bytesToHex(&b, 1);
  }
  std::string text =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_CURRENT_USER\\Software\\Contoso \xE2\x82\xAC]\n"
      "\"Owner\"=\"J\xC3\xBCrgen \xE6\x97\xA5\xE6\x9C\xAC\"\n"
      "\"DataDir\"=hex(2):" +
      expandHex +
      "\n"
      "\"Recent\"=hex(7):61,00,fc,00,00,00,00,00\n"
      "\"Count\"=dword:00000003\n\n";
  ArchiveBuilder archive;
  archive.add("apps/A/app_x64.reg", text);
  auto zip = archive.reader();
  LogCapture log;
  ASSERT_TRUE(import(zip, "apps/A/app_x64.reg"));

  const std::string key = "Software\\Contoso \xE2\x82\xAC";
  auto* owner = value(key, "Owner");
  ASSERT_TRUE(owner) << "key or value missing";
  EXPECT_EQ(owner->type, kRegSz);
  EXPECT_EQ(owner->data, encodeUTF16LE("J\xC3\xBCrgen \xE6\x97\xA5\xE6\x9C\xAC"));
  auto* dataDir = value(key, "DataDir");
  ASSERT_TRUE(dataDir);
  EXPECT_EQ(dataDir->type, kRegExpandSz);
  EXPECT_EQ(dataDir->data, encodeUTF16LE("%USERPROFILE%\\J\xC3\xBCrgen"));
  auto* recent = value(key, "Recent");
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->type, kRegMultiSz);
  EXPECT_EQ(recent->data, (Bytes{0x61, 0, 0xfc, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ImportTest, RunsRegImportOnATemporaryFileThatIsGoneAfterwards) {
  std::string text =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_CURRENT_USER\\Software\\S-1-5-21-1-2-3-500_Classes]\n"
      "\"Sid\"=\"S-1-5-21-1-2-3-500\"\n\n";
  ArchiveBuilder archive;
  archive.add("apps/S/app_x64.reg", text);
  auto zip = archive.reader();
  LogCapture log;
  ASSERT_TRUE(import(zip, "apps/S/app_x64.reg"));

  auto lines = sim.tools->commandLines();
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].size(), 3u);
  EXPECT_EQ(lines[0][0], (sim.tools->systemFolder() / "reg.exe").string());
  EXPECT_EQ(lines[0][1], "import");
  fs::path file = pathFromUtf8(lines[0][2]);
  EXPECT_EQ(file.parent_path() / "", fs::temp_directory_path() / "");
  EXPECT_EQ(file.extension(), ".reg");
  EXPECT_FALSE(fs::exists(file));

  auto* sid = value("Software\\S-1-5-21-7-8-9-1001_Classes", "Sid");
  ASSERT_TRUE(sid);
  EXPECT_EQ(sid->data, encodeUTF16LE(kSid));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"Replaced S-1-5-21-... with S-1-5-21-7-8-9-1001 in apps/S/app_x64.reg"}));
}

TEST_F(ImportTest, WithoutTheUserSidTheTextIsImportedAsCaptured) {
  sim.identity->sid.reset();
  ArchiveBuilder archive;
  archive.add(
      "envvars/X/envvar.reg",
      "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Environment]\n\"X\"=\"S-1-5-21-1-2-3-4\"\n\n");
  auto zip = archive.reader();
  LogCapture log;
  ASSERT_TRUE(import(zip, "envvars/X/envvar.reg", {RegScope::Kind::EnvironmentVariable, "HKCU:X"}));
  auto* x = value("Environment", "X");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->data, encodeUTF16LE("S-1-5-21-1-2-3-4"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Warning: could not get current user SID: GetTokenUser failed: "
                                                   "GetTokenInformation: Access is denied.. Proceeding without "
                                                   "replacement."}));
}

TEST_F(ImportTest, AFailingRegImportNamesEntryStatusAndOutput) {
  fs::path seen;
  Bytes seenBytes;
  sim.tools->setHandler("reg.exe", [&](const std::vector<std::string>& args) -> Result<ToolRun> {
    seen = pathFromUtf8(args[1]);
    std::string content = testing::readFile(seen);
    seenBytes.assign(content.begin(), content.end());
    return ToolRun{1, "", "ERROR: Error accessing the registry.\r\n"};
  });
  ArchiveBuilder archive;
  archive.add("apps/A/app_x86.reg", "Windows Registry Editor Version 5.00\n");
  auto zip = archive.reader();
  auto s = import(zip, "apps/A/app_x86.reg");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "reg import failed for apps/A/app_x86.reg: exit status 1\noutput=ERROR: Error accessing the registry.\r\n");
  EXPECT_EQ(seenBytes, regFileBytesForImport("Windows Registry Editor Version 5.00\n\n"));
  EXPECT_FALSE(fs::exists(seen));

  // A tool that cannot be started at all.
  sim.tools->setHandler("reg.exe", [](const std::vector<std::string>&) -> Result<ToolRun> {
    return fail("CreateProcess: The system cannot find the file specified.", 2);
  });
  s = import(zip, "apps/A/app_x86.reg");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "reg import failed for apps/A/app_x86.reg: CreateProcess: The system cannot find the file "
            "specified.\noutput=");
}

// A run ended during an import leaves its temporary export behind; the next
// run removes what is older than itself and nothing else.
TEST(RestoreLeftovers, OlderTemporaryFilesOfTheRestoreAreRemoved) {
  const fs::path temp = fs::temp_directory_path();
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // A run ended during an import, an hour ago, left its files.
  const std::string tag = std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                          std::to_string(reinterpret_cast<uintptr_t>(&past));
  struct File {
    std::string name;
    bool old;
    bool removed;
  } files[] = {
      {std::string(kRegTempPrefix) + tag + ".reg", true, true},
      {std::string(kTaskTempPrefix) + tag + ".xml", true, true},
      {std::string(kRegTempPrefix) + tag + "-new.reg", false, false},
      {"other-" + tag + ".reg", true, false},
      {std::string(kRegTempPrefix) + tag + ".txt", true, false},
  };
  for (const auto& f : files) {
    testing::writeFile(temp / f.name, "secret");
    // A file written since this run began belongs to a restore running now.
    fs::last_write_time(temp / f.name, f.old ? past : fs::file_time_type::clock::now() + std::chrono::minutes(1));
  }
  EXPECT_GE(removeRestoreLeftovers(), 2u);
  for (const auto& f : files) {
    EXPECT_EQ(fs::exists(temp / f.name), !f.removed) << f.name;
    fs::remove(temp / f.name);
  }
}

}  // namespace
}  // namespace pvx
