/*
 * Checks the folder lookup against a simulated machine and the path comparisons against a table of
 * pairs. The lookup test fills in the folders the environment reports, then expects the fixed
 * order and trimmed paths. The comparisons need no machine, since they take text alone.
 */
#include "inventory/user_folders.h"

#include <gtest/gtest.h>

#include "platform/sim/sim_machine.h"

namespace pvx {
namespace {

TEST(UserFolders, FoundInTheShellsOrderWithoutTrailingSeparators) {
  SimMachine sim = makeSimMachine();
  // Desktop is given before Documents, but the result follows userFolderNames. The empty Downloads
  // path and the unlisted name Startup drop out, which leaves two.
  sim.environment->knownFolders = {{"Desktop", "C:\\Users\\ann\\Desktop\\"},
                                   {"Documents", "D:\\Docs"},
                                   {"Downloads", ""},
                                   {"Startup", "C:\\Users\\ann\\Start Menu"}};
  const auto folders = findUserFolders(*sim.environment);
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].Name, "Documents");
  EXPECT_EQ(folders[0].Path, "D:\\Docs");
  EXPECT_EQ(folders[1].Name, "Desktop");
  EXPECT_EQ(folders[1].Path, "C:\\Users\\ann\\Desktop");
}

TEST(UserFolders, LiesBelowComparesWholeElementsIgnoringCase) {
  struct Case {
    const char* inner;
    const char* outer;
    bool below;
  };
  const Case cases[] = {
      {"C:\\Users\\ann\\Documents\\Pictures", "C:\\Users\\ann\\Documents", true},
      {"c:/users/ANN/documents/pictures", "C:\\Users\\ann\\Documents\\", true},
      {"C:\\Users\\ann\\Documents", "C:\\Users\\ann\\Documents", false},
      {"C:\\Users\\ann\\Documents2", "C:\\Users\\ann\\Documents", false},
      {"C:\\Users\\ann", "C:\\Users\\ann\\Documents", false},
      {"D:\\Pictures", "D:\\", true},
  };
  for (const Case& c : cases) EXPECT_EQ(folderLiesBelow(c.inner, c.outer), c.below) << c.inner << " in " << c.outer;
  EXPECT_TRUE(sameFolder("C:\\Users\\ann\\Documents\\", "c:/users/ann/documents"));
  EXPECT_TRUE(isUserFolderName("Favorites"));
  // Names must match exactly, unlike paths: case is not folded here.
  EXPECT_FALSE(isUserFolderName("documents"));
}

}  // namespace
}  // namespace pvx
