/*
 * Drives the extra registry handler directly, without a server, and compares whole response bodies
 * byte for byte. One set of sample values is used twice: seedText writes it as .reg text and
 * expectedAnswer writes it as the JSON the handler must return, so a change to one needs the
 * matching change in the other. The simulated machine gets the text through applyRegText, the real
 * one through a file that reg.exe imports.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "analysis/analysis_store.h"
#include "base/text.h"
#include "platform/machine.h"
#include "platform/sim/sim_machine.h"
#include "web/app_context.h"
#include "web/handlers.h"

namespace pvx {
namespace {

// Nothing is put into the analysis store, so the handler searches by the app text itself with an
// empty publisher. rawQuery goes in as it stands, so callers must percent-encode it themselves.
RecordingResponseWriter fetchExtra(Machine& machine, const std::string& rawQuery) {
  AnalysisStore analysis;
  AppContext ctx;
  ctx.machine = &machine;
  ctx.analysis = &analysis;
  Request r;
  r.method = "GET";
  r.path = "/fetch-extra";
  r.rawQuery = rawQuery;
  r.target = "/fetch-extra?" + rawQuery;
  RecordingResponseWriter w;
  handleFetchExtraRegistry(ctx, w, r);
  return w;
}

// Values of every type in the key below HKEY_CURRENT_USER, and one in its subkey Sub.
std::string seedText(const std::string& key) {
  const std::string values =
      "@=\"default\"\n"
      "\"Sz\"=\"C:\\\\Apps\\\\<a> & \\\"b\\\"\"\n"
      "\"Empty\"=\"\"\n"
      "\"Expand\"=hex(2):25,00,53,00,25,00,5c,00,78,00,00,00\n"
      "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
      "\"Dword\"=dword:12345678\n"
      "\"Qword\"=hex(b):05,00,00,00,01,00,00,00\n"
      "\"Binary\"=hex:de,ad,be,ef\n"
      "\"None\"=hex(0):01,02\n"
      "\"BigEndian\"=hex(5):12,34,56,78\n";
  // Key paths in brackets take single backslashes, unlike the quoted value strings above, where
  // each one is doubled.
  return "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\" + key + "]\n" + values +
         "\n[HKEY_CURRENT_USER\\" + key + "\\Sub]\n\"N\"=dword:00000001\n";
}

// The one-line answer for seedText's values: keys sorted by bytes, each the
// key's full name as JSON text (<>& escaped) followed by the value's part.
std::string expectedAnswer(const std::string& jsonKey) {
  // Rows stand in the order of the answer: Sub comes first because a backslash (0x5C) sorts before
  // the bar (0x7C). Hex is the stored bytes, so dword 0x12345678 reads 78563412, low byte first,
  // while BigEndian keeps its bytes as seeded.
  struct Row {
    const char* suffix;
    int type;
    std::string hex;
  } rows[] = {
      {"\\\\Sub|N", 4, "01000000"},
      {"|", 1, "640065006600610075006c0074000000"},
      {"|BigEndian", 5, "12345678"},
      {"|Binary", 3, "deadbeef"},
      {"|Dword", 4, "78563412"},
      {"|Empty", 1, "0000"},
      {"|Expand", 2, "2500530025005c0078000000"},
      {"|Multi", 7, "61000000620000000000"},
      {"|None", 0, "0102"},
      {"|Qword", 11, "0500000001000000"},
      {"|Sz", 1, stringToUTF16Hex("C:\\Apps\\<a> & \"b\"")},
  };
  std::string out = "{";
  for (const auto& row : rows) {
    // A size above 1 means a row already follows the opening brace.
    if (out.size() > 1) out += ",";
    out += "\"" + jsonKey + row.suffix + "\":{\"valueType\":" + std::to_string(row.type) + ",\"valueHex\":\"" +
           row.hex + "\"}";
  }
  return out + "}\n";
}

TEST(FetchExtra, MissingOrEmptyAppIsABadRequest) {
  SimMachine sim = makeSimMachine();
  // The last query shows that the first app counts, even when it is empty and a later one is not.
  for (const char* query : {"", "app=", "other=1", "app=&app=x"}) {
    auto w = fetchExtra(*sim.machine, query);
    EXPECT_EQ(w.status, 400) << query;
    EXPECT_EQ(w.body, "Missing app parameter\n") << query;
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(FetchExtra, AnswersTheValueMapAsOneJsonLine) {
  SimMachine sim = makeSimMachine();
  ASSERT_TRUE(applyRegText(*sim.registry, seedText("Software\\Vendor\\My<App>")).has_value());
  // The query is in lower case but the key is not: matching ignores case, and the answer keeps the
  // key's own spelling.
  auto w = fetchExtra(*sim.machine, "app=my%3Capp%3E");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.body, expectedAnswer("HKEY_CURRENT_USER\\\\Software\\\\Vendor\\\\My\\u003cApp\\u003e"));

  // No match is still a success, with an empty object.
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
    std::u16string units = utf8ToUtf16(seedText("Software\\" + root + "\\" + app));
    std::string bytes = "\xFF\xFE";
    // UTF-16 with the low byte first, as the FF FE mark announces: "W" becomes 57 00.
    for (char16_t u : units) bytes += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    // Binary mode keeps a newline from gaining a carriage return byte, which would shift every
    // later 16-bit unit. The temporary stream closes at the end of this statement, so the file is
    // complete before reg.exe reads it.
    std::ofstream(file, std::ios::binary) << bytes;
  }
  auto imported = (*machine)->tools->runTool("reg.exe", {"import", file.string()});
  // Removed before the assertions, which would leave the test early and the file behind.
  std::filesystem::remove(file);
  ASSERT_TRUE(imported.has_value()) << imported.error().message;
  ASSERT_EQ(imported->exitCode, 0) << imported->combinedOutput;

  // Fetched while the key exists, but checked only after the deletion, so a mismatch does not skip
  // the clearing up.
  auto w = fetchExtra(**machine, "app=" + app);
  // Clearing up only: the key's name is random, and not every build's reg.exe deletes.
  (void)(*machine)->tools->runTool("reg.exe", {"delete", "HKCU\\Software\\" + root, "/f"});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, expectedAnswer("HKEY_CURRENT_USER\\\\Software\\\\" + root + "\\\\" + app));
}

}  // namespace
}  // namespace pvx
