#include "restore/profile_rewrite.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/sim/sim_tools.h"

namespace pvx {
namespace {

using namespace std::string_literals;
using Folders = std::vector<std::pair<std::string, std::string>>;

TEST(PathRewrite, MovesTheProfileOnPathBoundariesIgnoringCase) {
  const PathRewrite rewrite(
      {{"C:\\Users\\ann", "C:\\users\\bob"}, {"C:\\Users\\ann\\OneDrive\\AppData", "D:\\Roaming\\bob"}});
  struct Case {
    const char* text;
    const char* moved;  // nullptr: nothing occurs
  } cases[] = {
      {"C:\\Users\\ann", "C:\\users\\bob"},
      {"C:\\Users\\ann\\", "C:\\users\\bob\\"},
      {"c:\\USERS\\Ann\\AppData\\Local\\Programs\\x.exe", "C:\\users\\bob\\AppData\\Local\\Programs\\x.exe"},
      {"\"C:\\Users\\ann\\x.exe\" --profile=C:\\Users\\ann\\cfg",
       "\"C:\\users\\bob\\x.exe\" --profile=C:\\users\\bob\\cfg"},
      {"%SystemRoot%;C:\\Users\\ann\\bin;C:\\Users\\ann", "%SystemRoot%;C:\\users\\bob\\bin;C:\\users\\bob"},
      {"C:\\Users\\ann/forward", "C:\\users\\bob/forward"},
      // The longest folder first.
      {"C:\\Users\\ann\\OneDrive\\AppData\\Vendor", "D:\\Roaming\\bob\\Vendor"},
      {"C:\\Users\\ann\\OneDrive\\AppDataX", "C:\\users\\bob\\OneDrive\\AppDataX"},
      // Not on a boundary: a longer name, a folder inside another path, a
      // name that only ends like the folder.
      {"C:\\Users\\anna\\x", nullptr},
      {"C:\\Users\\ann.old", nullptr},
      {"C:\\Users\\ann backup", nullptr},
      {"XC:\\Users\\ann\\x", nullptr},
      {"D:\\Users\\ann\\x", nullptr},
      {"", nullptr},
      {"nothing here", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto moved = rewrite.apply(std::string_view(c.text));
    if (!c.moved) {
      EXPECT_FALSE(moved) << *moved;
      continue;
    }
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, c.moved);
  }
}

TEST(PathRewrite, FoldsUnicodeCaseAndKeepsTheRestOfTheText) {
  const PathRewrite rewrite(Folders{{"C:\\Users\\Jörg", "C:\\Users\\Zoë"}});
  EXPECT_EQ(rewrite.apply(std::string_view("Ä C:\\USERS\\JÖRG\\Ä")), "Ä C:\\Users\\Zoë\\Ä");
  // UTF-16 text, zero characters between the strings of a list.
  const std::u16string list = utf8ToUtf16("C:\\users\\jörg\0x\0C:\\users\\jörgen\0"s);
  EXPECT_EQ(rewrite.apply(std::u16string_view(list)), utf8ToUtf16("C:\\Users\\Zoë\0x\0C:\\users\\jörgen\0"s));
  const std::u16string unpaired = u"C:\\Users\\J\u00f6rg\\\xD800";
  EXPECT_FALSE(rewrite.apply(std::u16string_view(unpaired)));
}

TEST(PathRewrite, DropsFoldersThatStayAndTrailingSeparators) {
  const PathRewrite rewrite({{"C:\\Users\\Ann\\", "C:\\users\\ann"}, {"C:\\Users\\ann\\", "C:\\Users\\bob\\"}});
  ASSERT_EQ(rewrite.folders().size(), 1u);
  EXPECT_EQ(rewrite.folders()[0], (std::pair<std::string, std::string>{"C:\\Users\\ann", "C:\\Users\\bob"}));
  EXPECT_TRUE(PathRewrite(Folders{{"C:\\Users\\ann", "c:\\users\\ANN"}}).empty());
}

TEST(ProfileRewrite, MovesTheKnownFoldersAndTheProfile) {
  SimEnvironment target;
  target.variables = {{"USERPROFILE", "C:\\users\\bob"},
                      {"APPDATA", "C:\\users\\bob\\AppData\\Roaming"},
                      {"LOCALAPPDATA", "C:\\users\\bob\\Local"}};
  struct Case {
    const char* name;
    UserProfileRecord source;
    std::vector<std::pair<std::string, std::string>> folders;
  } cases[] = {
      {"a fingerprint made before profiles were recorded", {}, {}},
      {"the same user", {"C:\\Users\\BOB", {}}, {{"C:\\Users\\BOB\\AppData\\Local", "C:\\users\\bob\\Local"}}},
      {"another user, known folders by default",
       {"C:\\users\\ann", {}},
       {{"C:\\users\\ann\\AppData\\Roaming", "C:\\users\\bob\\AppData\\Roaming"},
        {"C:\\users\\ann\\AppData\\Local", "C:\\users\\bob\\Local"},
        {"C:\\users\\ann", "C:\\users\\bob"}}},
      {"another user whose roaming folder lay elsewhere below the profile",
       {"C:\\users\\ann", {{"AppData", "C:\\users\\ann\\Sync\\Roaming"}}},
       {{"C:\\users\\ann\\AppData\\Local", "C:\\users\\bob\\Local"},
        {"C:\\users\\ann\\Sync\\Roaming", "C:\\users\\bob\\AppData\\Roaming"},
        {"C:\\users\\ann", "C:\\users\\bob"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(profileRewrite(c.source, target).folders(), c.folders) << c.name;

  SimEnvironment none;
  EXPECT_TRUE(profileRewrite({"C:\\users\\ann", {}}, none).empty());
}

}  // namespace
}  // namespace pvx
