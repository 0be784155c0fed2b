/*
 * Follows a selection file through parsing, wildcards, variables, matching and writing back. The
 * environment and the disk are replaced by small functions passed to expandVariables and
 * matchSelection, so the results do not depend on the machine. Candidates and results are indexed
 * by kind: 0 is apps, 1 services, 3 variables and 4 files.
 */
#include "cli/selection_file.h"

#include <gtest/gtest.h>

#include <map>

namespace pvx {
namespace {

TEST(SelectionFile, RefusesFaultsNamingWhere) {
  struct Case {
    std::string text;
    std::string where;
  };
  const Case cases[] = {
      {"{\n  \"apps\": [\"a\",]\n}", "line 2, column 16"},
      {"[]", "one JSON object"},
      {"{\"programs\": []}", "\"programs\""},
      {"{\"apps\": \"Notepad\"}", "\"apps\" must be a list"},
      {"{\"apps\": [\"a\", 3]}", "\"apps\" entry 2"},
      {"{\"apps\": [{\"vendor\": \"x\"}]}", "\"apps\" entry 1"},
      {"{\"apps\": [{\"publisher\": 1}]}", "\"apps\" entry 1"},
      {"{\"services\": [{\"publisher\": \"x\"}]}", "\"services\" entry 1"},
      {"{\"files\": [\"C:\\\\*.doc\"]}", "\"files\" entry 1"},
      {"{\"tasks\": [\"\"]}", "\"tasks\" entry 1 is empty"},
      {"{\"exclude\": []}", "\"exclude\""},
      {"{\"exclude\": {\"drivers\": []}}", "\"drivers\""},
      {"{\"exclude\": {\"apps\": [true]}}", "\"exclude\".\"apps\" entry 1"},
  };
  for (const auto& c : cases) {
    auto parsed = parseSelectionFile(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().find(c.where), std::string::npos) << c.text << " -> " << parsed.error();
  }
}

TEST(SelectionFile, WildcardsIgnoreCase) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A pattern must cover the whole text: "*.exe" fails on "tool.exe.bak" and "Notepad" on
  // "Notepad++". A star may take nothing, ? needs one character, and the "Ä" row shows that case
  // is ignored beyond ASCII.
  const Case cases[] = {
      {"notepad++", "Notepad++", true},
      {"7-Zip*", "7-zip 23.01 (x64)", true},
      {"*", "", true},
      {"?", "", false},
      {"a?c", "ABC", true},
      {"a?c", "abbc", false},
      {"*sync*", "Contoso Sync", true},
      {"*.exe", "tool.exe.bak", false},
      {"Ä*", "äpfel", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"Notepad", "Notepad++", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcardMatch(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(SelectionFile, ExpandsVariables) {
  const std::map<std::string, std::string> env = {{"USERPROFILE", "C:\\users\\ann"}, {"Drive", "D:"}};
  // The lookup ignores case, as Windows does for its variables, so "%drive%" below finds the entry
  // stored as "Drive".
  auto getenv = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& [k, v] : env)
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    return std::nullopt;
  };
  EXPECT_EQ(expandVariables("%USERPROFILE%\\Documents", getenv), "C:\\users\\ann\\Documents");
  EXPECT_EQ(expandVariables("%drive%\\x", getenv), "D:\\x");
  // One line holds three rules: "%%" gives one sign, the unknown name stays with both its signs,
  // and the sign that closes it does not hide the %Drive% behind it.
  EXPECT_EQ(expandVariables("100%% %UNKNOWN%\\%Drive%", getenv), "100% %UNKNOWN%\\D:");
  EXPECT_EQ(expandVariables("50%", getenv), "50%");
}

TEST(SelectionFile, MatchesNamesPatternsPublishersAndExcludes) {
  // In the raw string each "\\" is JSON's own escape and is one backslash once parsed.
  auto rules = parseSelectionFile(R"({
    "apps": ["Notepad++", "7-Zip*", {"publisher": "contoso*"}, "Missing App", "Gone*"],
    "services": ["Sync"],
    "variables": ["java_home"],
    "files": ["%USERPROFILE%\\Projects", "C:\\nowhere"],
    "exclude": {"apps": ["* Updater"], "files": ["%USERPROFILE%\\Projects\\"]}
  })");
  ASSERT_TRUE(rules) << rules.error();
  std::array<std::vector<SelectionCandidate>, kSelectionKinds> candidates;
  // The publisher rule reaches k3 and k4, but "* Updater" takes k4 out again, and k5 fits no
  // entry.
  candidates[0] = {{"k1", {"k1", "Notepad++"}, "Don Ho"},
                   {"k2", {"k2", "7-Zip 23.01"}, "Igor Pavlov"},
                   {"k3", {"k3", "Contoso Writer"}, "Contoso Ltd"},
                   {"k4", {"k4", "Contoso Updater"}, "Contoso Ltd"},
                   {"k5", {"k5", "Paint"}, "Microsoft"}};
  candidates[1] = {{"Sync", {"Sync", "Contoso Sync"}, ""}, {"Other", {"Other"}, ""}};
  // The entry "java_home" fits the second name, while the result carries the value with its HKCU:
  // prefix.
  candidates[3] = {{"HKCU:JAVA_HOME", {"HKCU:JAVA_HOME", "JAVA_HOME"}, ""}};
  auto getenv = [](const std::string& n) -> std::optional<std::string> {
    if (n == "USERPROFILE") return "C:\\users\\ann";
    return std::nullopt;
  };
  // With exists answering yes throughout, a file entry can be missing from the result only through
  // an exclude.
  auto m = matchSelection(*rules, candidates, getenv, [](const std::string&) { return true; });
  EXPECT_EQ(m.values[0], (std::vector<std::string>{"k1", "k2", "k3"}));
  EXPECT_EQ(m.values[1], (std::vector<std::string>{"Sync"}));
  EXPECT_EQ(m.values[3], (std::vector<std::string>{"HKCU:JAVA_HOME"}));
  // The excluded folder is the included one, its trailing backslash aside.
  EXPECT_EQ(m.values[4], (std::vector<std::string>{"C:\\nowhere"}));
  // The order is that of the include list. The excluded Projects folder is absent, since an
  // exclude is not a failed match.
  ASSERT_EQ(m.unmatched.size(), 2u);
  EXPECT_EQ(m.unmatched[0].entry, "Missing App");
  EXPECT_TRUE(m.unmatched[0].named);
  EXPECT_EQ(m.unmatched[1].entry, "Gone*");
  EXPECT_FALSE(m.unmatched[1].named);

  // Files take no candidates, so an empty array will do; the path that exists refuses becomes
  // unmatched.
  auto files = matchSelection(*parseSelectionFile(R"({"files": ["C:\\here", "C:\\gone"]})"), {}, getenv,
                              [](const std::string& p) { return p == "C:\\here"; });
  EXPECT_EQ(files.values[4], (std::vector<std::string>{"C:\\here"}));
  ASSERT_EQ(files.unmatched.size(), 1u);
  EXPECT_TRUE(files.unmatched[0].named);
}

// The user's own folders are named as the shell names them, or by a pattern;
// a saved selection names them the same way.
TEST(SelectionFile, KnownFoldersMatchTheUsersFoldersByName) {
  auto rules = parseSelectionFile(R"({"knownFolders": ["documents", "Pict*", "Scans"],
                                      "exclude": {"knownFolders": ["Pictures"]}})");
  ASSERT_TRUE(rules) << rules.error();
  constexpr size_t known = static_cast<size_t>(SelectionKind::KnownFolders);
  std::array<std::vector<SelectionCandidate>, kSelectionKinds> candidates;
  // "Pict*" finds Pictures, which the exclude then removes; the entry still counts as matched,
  // leaving "Scans" as the single unmatched one.
  candidates[known] = {{"Documents", {"Documents", "D:\\Docs"}, ""},
                       {"Desktop", {"Desktop", "C:\\Users\\ann\\Desktop"}, ""},
                       {"Pictures", {"Pictures", "C:\\Users\\ann\\Pictures"}, ""}};
  auto m = matchSelection(
      *rules, candidates, [](const std::string&) { return std::nullopt; }, [](const std::string&) { return true; });
  EXPECT_EQ(m.values[known], (std::vector<std::string>{"Documents"}));
  ASSERT_EQ(m.unmatched.size(), 1u);
  EXPECT_EQ(m.unmatched[0].entry, "Scans");
  EXPECT_EQ(m.unmatched[0].kind, SelectionKind::KnownFolders);

  std::array<std::vector<std::string>, kSelectionKinds> values;
  values[known] = {"Documents", "Desktop"};
  // The exact text fixes the layout: kinds without items are left out, the indent is two spaces
  // and a newline ends the file.
  EXPECT_EQ(selectionFileText(values), "{\n  \"knownFolders\": [\n    \"Documents\",\n    \"Desktop\"\n  ]\n}\n");
  EXPECT_STREQ(selectionKindField(SelectionKind::KnownFolders), "known");
}

TEST(SelectionFile, SavedSelectionReadsBackToTheSameItems) {
  std::array<std::vector<std::string>, kSelectionKinds> values;
  values[0] = {"HKCU:Pad<&>"};
  values[4] = {"C:\\Data\\a*b?"};
  const std::string text = selectionFileText(values);
  // A saved file names paths as they are; only patterns are refused there.
  EXPECT_FALSE(parseSelectionFile(text));
  values[4] = {"C:\\Data"};
  auto rules = parseSelectionFile(selectionFileText(values));
  ASSERT_TRUE(rules) << rules.error();
  EXPECT_EQ(rules->include[0][0].text, "HKCU:Pad<&>");
  EXPECT_EQ(rules->include[4][0].text, "C:\\Data");
}

}  // namespace
}  // namespace pvx
