#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/app_context.h"
#include "base/text.h"
#include "platform/machine.h"
#include "platform/sim/sim_machine.h"
#include "web/handlers.h"

namespace pvx {
namespace {

RecordingResponseWriter fetchExtra(Machine& machine, const std::string& rawQuery) {
  AppContext ctx;
  ctx.machine = &machine;
  Request r;
  r.method = "GET";
  r.path = "/fetch-extra";
  r.rawQuery = rawQuery;
  r.target = "/fetch-extra?" + rawQuery;
  RecordingResponseWriter w;
  handleFetchExtraRegistry(ctx, w, r);
  return w;
}

// Values of every type below Software\<root>\<app>, as .reg text.
std::string seedText(const std::string& root, const std::string& app) {
  return "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_CURRENT_USER\\Software\\" + root + "\\" + app + "]\n"
         "@=\"default\"\n"
         "\"Sz\"=\"C:\\\\Apps\\\\<a> & \\\"b\\\"\"\n"
         "\"Empty\"=\"\"\n"
         "\"Expand\"=hex(2):25,00,53,00,25,00,5c,00,78,00,00,00\n"
         "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
         "\"Dword\"=dword:12345678\n"
         "\"Qword\"=hex(b):05,00,00,00,01,00,00,00\n"
         "\"Binary\"=hex:de,ad,be,ef\n"
         "\"None\"=hex(0):01,02\n"
         "\"BigEndian\"=hex(5):12,34,56,78\n"
         "\n"
         "[HKEY_CURRENT_USER\\Software\\" + root + "\\" + app + "\\Sub]\n"
         "\"N\"=dword:00000001\n";
}

// The one-line answer for seedText's values, keys sorted, <>& escaped.
std::string expectedAnswer(const std::string& root, const std::string& app) {
  std::string k = "HKEY_CURRENT_USER\\\\Software\\\\" + root + "\\\\" + app;
  return "{\"" + k + "\\\\Sub|N\":{\"valueType\":4,\"valueHex\":\"01000000\"},"
         "\"" + k + "|\":{\"valueType\":1,\"valueHex\":\"640065006600610075006c0074000000\"},"
         "\"" + k + "|BigEndian\":{\"valueType\":5,\"valueHex\":\"12345678\"},"
         "\"" + k + "|Binary\":{\"valueType\":3,\"valueHex\":\"deadbeef\"},"
         "\"" + k + "|Dword\":{\"valueType\":4,\"valueHex\":\"78563412\"},"
         "\"" + k + "|Empty\":{\"valueType\":1,\"valueHex\":\"0000\"},"
         "\"" + k + "|Expand\":{\"valueType\":2,\"valueHex\":\"250053002500" "5c0078000000\"},"
         "\"" + k + "|Multi\":{\"valueType\":7,\"valueHex\":\"61000000620000000000\"},"
         "\"" + k + "|None\":{\"valueType\":0,\"valueHex\":\"0102\"},"
         "\"" + k + "|Qword\":{\"valueType\":11,\"valueHex\":\"0500000001000000\"},"
         "\"" + k + "|Sz\":{\"valueType\":1,\"valueHex\":\"" + stringToUTF16Hex("C:\\Apps\\<a> & \"b\"") + "\"}}\n";
}

TEST(FetchExtra, MissingOrEmptyAppIsABadRequest) {
  SimMachine sim = makeSimMachine();
  for (const char* query : {"", "app=", "other=1", "app=&app=x"}) {
    auto w = fetchExtra(*sim.machine, query);
    EXPECT_EQ(w.status, 400) << query;
    EXPECT_EQ(w.body, "Missing app parameter\n") << query;
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(FetchExtra, AnswersTheValueMapAsOneJsonLine) {
  SimMachine sim = makeSimMachine();
  ASSERT_TRUE(applyRegText(*sim.registry, seedText("Vendor", "My<App>")).has_value());
  auto w = fetchExtra(*sim.machine, "app=my%3Capp%3E");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  std::string answer = expectedAnswer("Vendor", "My\\u003cApp\\u003e");
  EXPECT_EQ(w.body, answer);

  auto none = fetchExtra(*sim.machine, "app=Nothing+Like+It");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{}\n");
}

// Against the machine of this build: under Wine its registry and reg.exe are
// the real ones.
TEST(FetchExtra, AnswersFromThisMachinesRegistry) {
  auto machine = makeMachine();
  ASSERT_TRUE(machine.has_value()) << machine.error().message;
  std::string tag = std::to_string(std::random_device{}());
  std::string root = "PortavexFetchTest" + tag, app = "PvxFetchApp" + tag;

  auto file = std::filesystem::temp_directory_path() / ("pvx-fetch-extra-" + tag + ".reg");
  {
    std::u16string units = utf8ToUtf16(seedText(root, app));
    std::string bytes = "\xFF\xFE";
    for (char16_t u : units) bytes += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    std::ofstream(file, std::ios::binary) << bytes;
  }
  auto imported = (*machine)->tools->runTool("reg.exe", {"import", file.string()});
  std::filesystem::remove(file);
  ASSERT_TRUE(imported.has_value()) << imported.error().message;
  ASSERT_EQ(imported->exitCode, 0) << imported->combinedOutput;

  auto w = fetchExtra(**machine, "app=" + app);
  (*machine)->tools->runTool("reg.exe", {"delete", "HKCU\\Software\\" + root, "/f"});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, expectedAnswer(root, app));
}

}  // namespace
}  // namespace pvx
