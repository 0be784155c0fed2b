/*
 * Checks the rules for restore targets with tables of inputs and expected results, most of them
 * down to the exact error text. Absolute paths are built from the root of the temporary folder, so
 * the same tables hold on Windows and elsewhere. In the loops an ASSERT guards a value before it
 * is read, and its failure ends that whole test, not just the one case.
 */
#include "restore/target_rules.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/utf8_path.h"
#include "restore/restore_fixture.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

// The refused names vary case, extension, and blanks or dots before and after the first dot. The
// accepted ones lie just outside the rule: "COM10" has two digits, "LPT" has none, and "x.COM1"
// has the device name only as its extension.
TEST(ElementRefusal, DeviceNamesInEveryDisguise) {
  struct Case {
    const char* element;
    const char* refusal;  // nullptr: may be written
  } cases[] = {
      {"CON", "\"CON\" names a device"},
      {"prn", "\"prn\" names a device"},
      {"Aux.txt", "\"Aux.txt\" names a device"},
      {"nul.tar.gz", "\"nul.tar.gz\" names a device"},
      {"COM0", "\"COM0\" names a device"},
      {"com9.log", "\"com9.log\" names a device"},
      {"LPT1", "\"LPT1\" names a device"},
      {"lpt5 .txt", "\"lpt5 .txt\" names a device"},
      {"COM1.", "\"COM1.\" names a device"},
      {"COM1 . .", "\"COM1 . .\" names a device"},
      {"CONIN$", "\"CONIN$\" names a device"},
      {"conout$.x", "\"conout$.x\" names a device"},
      {"COM\xC2\xB9", "\"COM\xC2\xB9\" names a device"},
      {"..", "\"..\" leaves its folder"},
      {". .", "\". .\" leaves its folder"},
      {"a:b", "\"a:b\" holds a colon"},
      {"COM10", nullptr},
      {"LPT", nullptr},
      {"CONSOLE", nullptr},
      {"nullable.txt", nullptr},
      {"x.COM1", nullptr},
      {"AUX_", nullptr},
      {".profile", nullptr},
  };
  for (const auto& c : cases) {
    auto refusal = elementRefusal(c.element);
    if (c.refusal) {
      ASSERT_TRUE(refusal) << c.element;
      EXPECT_EQ(*refusal, c.refusal);
    } else {
      // The text after << is evaluated only when the check fails, and then refusal holds a value,
      // so reading it is allowed.
      EXPECT_FALSE(refusal) << c.element << ": " << *refusal;
    }
  }
}

// Paths of this system: absolute ones begin with a drive on Windows and with
// "/" elsewhere.
std::string absolute(const std::string& rest) { return utf8FromPath(fs::temp_directory_path().root_path()) + rest; }

// The device prefixes are tested before absoluteness, so "\\.\COM1" gives the same message on
// systems where it is not an absolute path. The case with "x\..\y" proves the split at backslashes
// even where the system takes them for ordinary characters.
TEST(RecordedPlace, OnlyAbsolutePathsWithoutDevices) {
  struct Case {
    std::string recorded;
    std::string error;  // empty: accepted
  } cases[] = {
      {absolute("Program Files/Contoso"), ""},
      {absolute("data/report.txt"), ""},
      {"relative\\folder", "\"relative\\folder\" is not an absolute path"},
      {"", "\"\" is not an absolute path"},
      {"..\\x\\docs", "\"..\\x\\docs\" is not an absolute path"},
      {"\\\\.\\COM1", "\"\\\\.\\COM1\" is a device or namespace path"},
      {"\\\\?\\C:\\x", "\"\\\\?\\C:\\x\" is a device or namespace path"},
      {absolute("x/COM1/y"), quotePath(absolute("x/COM1/y")) + ": \"COM1\" names a device"},
      {absolute("x\\..\\y"), quotePath(absolute("x\\..\\y")) + ": \"..\" leaves its folder"},
  };
  for (const auto& c : cases) {
    auto place = recordedPlace(c.recorded);
    if (c.error.empty()) {
      ASSERT_TRUE(place) << c.recorded << ": " << place.error().message;
      // An accepted path comes back as it was recorded, with its separators unchanged.
      EXPECT_EQ(utf8FromPath(*place), c.recorded);
    } else {
      ASSERT_FALSE(place) << c.recorded;
      EXPECT_EQ(place.error().message, c.error);
    }
  }
}

// A trailing slash must make no difference, and a root is its own parent with an empty top.
TEST(FileItemPlace, ParentAndTheOneTopElement) {
  const std::string root = absolute("");
  struct Case {
    std::string listed, parent, top;
  } cases[] = {
      {absolute("target/docs"), absolute("target"), "docs"},
      {absolute("target/docs/"), absolute("target"), "docs"},
      {absolute("report.txt"), root, "report.txt"},
      {root, root, ""},
  };
  for (const auto& c : cases) {
    auto place = fileItemPlace(c.listed);
    ASSERT_TRUE(place) << c.listed << ": " << place.error().message;
    EXPECT_EQ(place->parent, pathFromUtf8(c.parent)) << c.listed;
    EXPECT_EQ(place->top, c.top) << c.listed;
  }
  // A relative and an empty path fail just as they do in recordedPlace.
  EXPECT_FALSE(fileItemPlace("docs"));
  EXPECT_FALSE(fileItemPlace(""));
}

// "Startup. ." is refused because trailing dots and blanks are ignored in the comparison, while
// "StartUp Helper" passes because the whole name must match. ".." is made harmless by the renaming
// to "__" and so is not refused.
TEST(StartMenuFolderName, FromTheListedNameAndNeverTheShellsOwn) {
  struct Case {
    const char* listed;
    const char* folder;  // nullptr: refused
  } cases[] = {
      {"Contoso Notes", "Contoso Notes"},
      {"Contoso: Notes", "Contoso_ Notes"},
      {"", "UnnamedApp"},
      {"..", "__"},
      {"StartUp", nullptr},
      {"startup", nullptr},
      {"Startup. .", nullptr},
      {"Administrative Tools", nullptr},
      {"Windows PowerShell", nullptr},
      {"NUL", nullptr},
      {"StartUp Helper", "StartUp Helper"},
  };
  for (const auto& c : cases) {
    auto folder = startMenuFolderName(c.listed);
    if (c.folder) {
      ASSERT_TRUE(folder) << c.listed << ": " << folder.error().message;
      EXPECT_EQ(*folder, c.folder);
    } else {
      EXPECT_FALSE(folder) << c.listed << " gave " << *folder;
    }
  }
  // The table only tells refused from accepted; this pins the wording for one of the shell's
  // folders.
  EXPECT_EQ(startMenuFolderName("StartUp").error().message,
            "the Start Menu folder \"StartUp\" is one of the shell's own folders");
}

TEST(Refusals, ListEveryRefusalInOneError) {
  Refusals refused;
  // A Status converts to true on success, so an empty list must read as true.
  EXPECT_TRUE(refused.status());
  refused.add("refused a: x");
  refused.add("refused b: y");
  ASSERT_FALSE(refused.status());
  // The separator stands only between the lines, and they keep the order in which they were added.
  EXPECT_EQ(refused.status().error().message, "refused a: x; refused b: y");
}

}  // namespace
}  // namespace pvx
