/*
 * Tests the archive's layout: the manifest's JSON form in both directions, the limit on its size,
 * and the names given to item folders and selected files. Most manifest tests write a
 * BackupManifest to text, compare the text or a part of it, and read it back with parseManifest;
 * tables of handwritten texts then cover what the writer does not produce. The naming tests depend
 * on the order of calls, because a FolderNamer remembers each name it has handed out.
 */
#include "fingerprint/layout.h"

#include <gtest/gtest.h>

namespace pvx {
namespace {

TEST(ManifestJson, WritesAllFiveMapsIndentedAndEscaped) {
  // An empty manifest still names the five maps as {}, while userFolders, machineName, created and
  // userProfile are left out.
  EXPECT_EQ(toJsonIndented(toJson(BackupManifest{})),
            "{\n"
            "  \"apps\": {},\n"
            "  \"services\": {},\n"
            "  \"tasks\": {},\n"
            "  \"envVars\": {},\n"
            "  \"files\": {}\n"
            "}");
  BackupManifest m;
  m.Apps = {{"Zeta", "apps/Zeta"}, {"A & <B>", "apps/A & <B>"}};
  m.Files = {{"C:\\data\\report.txt", "filesRoot/report.txt"}};
  EXPECT_EQ(toJsonIndented(toJson(m)),
            "{\n"
            "  \"apps\": {\n"
            "    \"A \\u0026 \\u003cB\\u003e\": \"apps/A \\u0026 \\u003cB\\u003e\",\n"
            "    \"Zeta\": \"apps/Zeta\"\n"
            "  },\n"
            "  \"services\": {},\n"
            "  \"tasks\": {},\n"
            "  \"envVars\": {},\n"
            "  \"files\": {\n"
            "    \"C:\\\\data\\\\report.txt\": \"filesRoot/report.txt\"\n"
            "  }\n"
            "}");
  auto back = parseManifest(toJsonIndented(toJson(m)));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Apps, m.Apps);
  EXPECT_EQ(back->Files, m.Files);
  EXPECT_TRUE(back->Services.empty());
}

// The user's own folders are a member of their own, written only when there
// are any, so that fingerprints without them read as before.
TEST(ManifestJson, UserFoldersAreWrittenWhenThereAreAny) {
  BackupManifest m;
  m.UserFolders = {{"Documents", "userFolders/Documents"}};
  const std::string text = toJsonIndented(toJson(m));
  // The fragment fixes the place too: userFolders follows files directly, and no comma after it
  // means nothing else is written.
  EXPECT_NE(text.find("  \"files\": {},\n"
                      "  \"userFolders\": {\n"
                      "    \"Documents\": \"userFolders/Documents\"\n"
                      "  }\n"),
            std::string::npos)
      << text;
  auto back = parseManifest(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->UserFolders, m.UserFolders);
  auto old = parseManifest(R"({"apps": {}, "files": {"C:\\x": "filesRoot/x"}})");
  ASSERT_TRUE(old) << old.error().message;
  EXPECT_TRUE(old->UserFolders.empty());
  // A list of names is refused, since each name needs its item folder.
  EXPECT_FALSE(parseManifest(R"({"userFolders": ["Documents"]})"));

  UserFolderRecord record;
  ASSERT_TRUE(fromJson(
      nlohmann::json::parse(toJsonIndented(toJson(UserFolderRecord{"Desktop", "C:\\Users\\ann\\Desktop"}))), record));
  EXPECT_EQ(record.Name, "Desktop");
  EXPECT_EQ(record.Path, "C:\\Users\\ann\\Desktop");
  // The absent path alone would be accepted and left empty; it is the number given as name that
  // fails.
  EXPECT_FALSE(fromJson(nlohmann::json::parse(R"({"name": 1})"), record));
}

TEST(ManifestJson, ReadsMembersIgnoringCaseAndRefusesWrongTypes) {
  // Null counts as absent, both for a member and for the whole document, whereas an empty text
  // holds no JSON value and fails. Reading stops after the first value, so text behind it does no
  // harm. The counts matter only where ok is true.
  struct Case {
    const char* text;
    bool ok;
    size_t apps, envVars;
  } cases[] = {
      {R"({"Apps": {"a": "apps/a"}, "ENVVARS": {"x": "envvars/x", "y": "envvars/y"}})", true, 1, 2},
      {R"({"apps": {"exact": "1"}, "APPS": {"other": "2"}})", true, 1, 0},
      {R"({"apps": null, "unknown": [1, 2]})", true, 0, 0},
      {"null", true, 0, 0},
      {"{}", true, 0, 0},
      {R"({"apps": {}} trailing text is not read)", true, 0, 0},
      {R"({"apps": ["a"]})", false, 0, 0},
      {R"({"apps": {"a": 1}})", false, 0, 0},
      {R"({"files": "x"})", false, 0, 0},
      {R"([])", false, 0, 0},
      {R"({"apps": {)", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto m = parseManifest(c.text);
    ASSERT_EQ(m.has_value(), c.ok) << c.text;
    if (!m) {
      EXPECT_FALSE(m.error().message.empty());
      continue;
    }
    EXPECT_EQ(m->Apps.size(), c.apps) << c.text;
    EXPECT_EQ(m->EnvVars.size(), c.envVars) << c.text;
  }
  // Both spellings hold one item, so the count in the table cannot tell which was read. The key
  // shows that the exact spelling wins.
  EXPECT_EQ(parseManifest(R"({"apps": {"exact": "1"}, "APPS": {"other": "2"}})")->Apps.begin()->first, "exact");
}

// The computer and the date: written after the five maps when known, read
// when they are texts; a manifest without them (an older fingerprint) reads
// as before.
TEST(ManifestJson, TheComputerAndDateAreOptionalMembers) {
  BackupManifest m;
  m.MachineName = "OLD-PC";
  m.Created = "2026-12-15T19:30:26Z";
  const std::string text = toJsonIndented(toJson(m));
  // Compares the whole text, so this also shows that userFolders and userProfile stay out when
  // they are empty.
  EXPECT_EQ(text,
            "{\n  \"apps\": {},\n  \"services\": {},\n  \"tasks\": {},\n  \"envVars\": {},\n  \"files\": {},\n"
            "  \"machineName\": \"OLD-PC\",\n  \"created\": \"2026-12-15T19:30:26Z\"\n}");
  auto back = parseManifest(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->MachineName, "OLD-PC");
  EXPECT_EQ(back->Created, "2026-12-15T19:30:26Z");
  // Unlike the maps, these members do not make the manifest fail when they have the wrong type: a
  // number or a list is passed over and the field stays empty.
  struct Case {
    const char* text;
    const char* machine;
  } cases[] = {
      {R"({"apps": {"a": "apps/a"}})", ""},
      {R"({"MACHINENAME": "pc"})", "pc"},
      {R"({"machineName": 7, "created": ["x"]})", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parseManifest(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->MachineName, c.machine) << c.text;
  }
}

TEST(ManifestJson, RecordsTheUsersProfileAndReadsFingerprintsWithoutIt) {
  BackupManifest m;
  m.Profile = {"C:\\Users\\ann", {{"AppData", "C:\\Users\\ann\\Sync"}}};
  const std::string text = toJsonIndented(toJson(m));
  // The profile is the last member, hence no comma after its closing brace. It is written because
  // Folder is set; known folders without a profile folder would be dropped.
  EXPECT_NE(text.find("  \"userProfile\": {\n"
                      "    \"folder\": \"C:\\\\Users\\\\ann\",\n"
                      "    \"knownFolders\": {\n"
                      "      \"AppData\": \"C:\\\\Users\\\\ann\\\\Sync\"\n"
                      "    }\n"
                      "  }\n"),
            std::string::npos)
      << text;
  auto back = parseManifest(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Profile.Folder, m.Profile.Folder);
  EXPECT_EQ(back->Profile.KnownFolders, m.Profile.KnownFolders);

  // Null is taken as absent at both levels, and names match ignoring case. A wrong type is refused
  // here, unlike with machineName, because the restore moves paths by these folders.
  struct Case {
    const char* text;
    bool ok;
    const char* folder;
  } cases[] = {
      {R"({"apps": {}})", true, ""},
      {R"({"userProfile": null})", true, ""},
      {R"({"UserProfile": {"Folder": "C:\\Users\\bob"}})", true, "C:\\Users\\bob"},
      {R"({"userProfile": {"folder": "C:\\Users\\bob", "knownFolders": null}})", true, "C:\\Users\\bob"},
      {R"({"userProfile": "C:\\Users\\bob"})", false, ""},
      {R"({"userProfile": {"folder": 1}})", false, ""},
      {R"({"userProfile": {"folder": "C:\\x", "knownFolders": {"AppData": 2}}})", false, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parseManifest(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->Profile.Folder, c.folder) << c.text;
    }
  }
}

// The restore page shows every item: a manifest of more items than a
// fingerprint may list is refused before it is decoded.
TEST(ManifestJson, RefusesMoreItemsThanAFingerprintMayList) {
  // Each key holds two quotes and several backslashes, which the JSON text escapes. The limit is
  // checked by counting strings in the raw text, so a count that took an escaped quote for a
  // string's end would find three strings per item instead of two and refuse the 50000 items
  // below.
  auto manifestOf = [](size_t files) {
    BackupManifest m;
    for (size_t i = 0; i < files; ++i)
      m.Files["C:\\\"quoted\\\"\\" + std::to_string(i)] = "filesRoot/" + std::to_string(i);
    return toJsonIndented(toJson(m));
  };
  // Exactly at the limit: 50000 keys, 50000 folders and the five member names make 100005 strings.
  auto most = parseManifest(manifestOf(50000));
  ASSERT_TRUE(most) << most.error().message;
  EXPECT_EQ(most->Files.size(), 50000u);
  // One item more makes 100007 strings, over the limit of 100005.
  auto more = parseManifest(manifestOf(50001));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message, "the manifest lists more than 50000 items");
}

TEST(Layout, SanitizeFileNameReplacesTheNineCharactersAndNamesOfDotsAlone) {
  // Only names made of dots and blanks alone are replaced as a whole, one "_" for each character,
  // so ". ." gives three. A tab is neither, which is why " .\t.. " stays, and a letter anywhere
  // keeps the dots around it. Bytes of UTF-8 characters pass unchanged.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Foo: Bar", "Foo_ Bar"},
      {"a\"b*c/d:e<f>g?h\\i|j", "a_b_c_d_e_f_g_h_i_j"},
      {" .\t.. ", " .\t.. "},
      {"Caf\xc3\xa9 \xe2\x84\xa2", "Caf\xc3\xa9 \xe2\x84\xa2"},
      {"", ""},
      // Names that would mean the folder itself or its parent.
      {".", "_"},
      {"..", "__"},
      {". .", "___"},
      {".. ", "___"},
      {"a..", "a.."},
      {"..a", "..a"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFileName(c.in), c.out) << c.in;
}

TEST(Layout, FolderNamesAreCountedAcrossKindsAndNeverRepeat) {
  FolderNamer n;
  EXPECT_EQ(n.mkFolderName("A/B", "apps"), "apps/A_B");
  // Counting goes by the cleaned name: "A/B" and "A:B" both become A_B, so the second gets a
  // suffix.
  EXPECT_EQ(n.mkFolderName("A:B", "apps"), "apps/A_B_2");
  EXPECT_EQ(n.mkFolderName("", "apps"), "apps/unnamed");
  EXPECT_EQ(n.mkFolderName("Foo", "apps"), "apps/Foo");
  // services/Foo would be free, but the count is shared by all categories.
  EXPECT_EQ(n.mkFolderName("Foo", "services"), "services/Foo_2");
  EXPECT_EQ(n.mkFolderName("Microsoft/Windows/Defrag/ScheduledDefrag", "tasks"),
            "tasks/Microsoft_Windows_Defrag_ScheduledDefrag");
  EXPECT_EQ(n.mkFolderName("HKCU:Path", "envvars"), "envvars/HKCU_Path");

  // An item really named like a counted suffix must not share a folder.
  FolderNamer clash;
  // Takes Foo_2 as a plain name, ahead of any counted suffix.
  EXPECT_EQ(clash.mkFolderName("Foo_2", "apps"), "apps/Foo_2");
  EXPECT_EQ(clash.mkFolderName("Foo", "apps"), "apps/Foo");
  // The second Foo would be Foo_2, which is held, so the search goes on to Foo_3.
  EXPECT_EQ(clash.mkFolderName("Foo", "apps"), "apps/Foo_3");
  // The third Foo would by count be Foo_3, just given to the second one, so it moves on to Foo_4.
  EXPECT_EQ(clash.mkFolderName("Foo", "apps"), "apps/Foo_4");
  // A first use can clash as well: Foo_3 is held although nothing was named so before, and the
  // search starts at suffix 2.
  EXPECT_EQ(clash.mkFolderName("Foo_3", "apps"), "apps/Foo_3_2");
  EXPECT_EQ(clash.mkFolderName("Foo_2", "apps"), "apps/Foo_2_2");
}

TEST(Layout, FileItemNamesUseTheLastElementAndNameRootsByTheirPath) {
  namespace fs = std::filesystem;
  // "data/docs/" ends in an empty file name, so the parent is taken until there is a last element.
  // Relative paths with / work on Windows and elsewhere alike.
  struct Case {
    fs::path in;
    const char* naming;
    const char* top;
  } cases[] = {
      {fs::path("data") / "report.txt", "report.txt", "report.txt"},
      {"data/docs/", "docs", "docs"},
      {"docs", "docs", "docs"},
  };
  for (const auto& c : cases) {
    FileItemName n = fileItemName(c.in);
    EXPECT_EQ(n.naming, c.naming) << c.in;
    EXPECT_EQ(n.top, c.top) << c.in;
  }
  // The root of the current drive: C:\ on Windows, / elsewhere.
  fs::path root = fs::current_path().root_path();
  // A root has neither a relative part nor a file name, so the whole path becomes the naming text
  // and top stays empty.
  FileItemName n = fileItemName(root);
  // Compared as UTF-8 bytes, the form in which fileItemName returns its texts.
  std::u8string text = root.u8string();
  EXPECT_EQ(n.naming, std::string(text.begin(), text.end()));
  EXPECT_EQ(n.top, "");
  FolderNamer namer;
  // Cleaning turns "/" into "_" and "C:\" into "C__", so even a root gets an item folder of its
  // own.
  EXPECT_NE(namer.mkFolderName(n.naming, "filesRoot"), "filesRoot/");
}

}  // namespace
}  // namespace pvx
