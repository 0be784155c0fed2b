// The file system backend against the real Win32 calls, with paths far past
// the classic limit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_temp_dir.h"
#include "platform/file_io.h"
#include "platform/file_links.h"
#include "platform/file_system.h"
#include "platform/file_times.h"
#include "platform/win32/win32_util.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

// Folders of 100 characters below root until the path is at least length long.
std::vector<fs::path> deepFolders(const fs::path& root, size_t length) {
  std::vector<fs::path> folders;
  fs::path p = root;
  for (int i = 0; p.native().size() < length; ++i) {
    p /= std::to_wstring(i) + std::wstring(98, L'd');
    folders.push_back(p);
  }
  return folders;
}

// Removes the folders, deepest first, through the same extended-length form.
void removeFolders(const std::vector<fs::path>& folders) {
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    auto name = win32::systemPath(*it);
    ASSERT_TRUE(name);
    EXPECT_TRUE(RemoveDirectoryW(name->c_str())) << win32::errorMessage(GetLastError());
  }
}

TEST(Win32FileSystem, CreatesListsReadsAndRemovesAThousandCharacterPath) {
  TempDir dir;
  const auto folders = deepFolders(dir.path(), 1000);
  const fs::path deep = folders.back();
  const fs::path file = deep / L"f\u00e9.txt";
  ASSERT_GE(file.native().size(), 1000u);

  ASSERT_TRUE(createFolders(deep));
  ASSERT_TRUE(createFolders(deep));  // there already: fine
  const std::string content = "long path content";
  {
    auto out = createNewFile(file);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_TRUE((*out)->write(content.data(), content.size()));
    ASSERT_TRUE((*out)->close());
  }
  ASSERT_TRUE(setFileTimes(file, 1700000000));

  auto listed = listFolder(deep);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "f\xC3\xA9.txt");
  EXPECT_EQ((*listed)[0].kind, FileKind::File);
  EXPECT_FALSE((*listed)[0].isLink);

  auto above = listFolder(deep.parent_path());
  ASSERT_TRUE(above) << above.error().message;
  ASSERT_EQ(above->size(), 1u);
  EXPECT_EQ((*above)[0].kind, FileKind::Folder);

  auto status = fileStatus(file);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->kind, FileKind::File);
  EXPECT_EQ(status->size, content.size());
  EXPECT_EQ(status->modTime, 1700000000);
  EXPECT_FALSE(status->isLink);
  EXPECT_FALSE(isFileSystemLink(file));
  EXPECT_EQ(fileStatus(deep)->kind, FileKind::Folder);

  auto in = openPositionedFile(file);
  ASSERT_TRUE(in) << in.error().message;
  std::string back(content.size(), '\0');
  ASSERT_TRUE((*in)->readAt(0, back.data(), back.size()));
  EXPECT_EQ(back, content);
  in->reset();

  // A second file takes the first one's place in one step.
  {
    auto out = createNewFile(deep / L"new.tmp");
    ASSERT_TRUE(out);
    ASSERT_TRUE((*out)->write("x", 1));
    ASSERT_TRUE((*out)->closeInPlaceOf(file));
  }
  EXPECT_EQ(fileStatus(file)->size, 1u);
  EXPECT_TRUE(fileStatus(deep / L"new.tmp").error().isNotFound());

  ASSERT_TRUE(removeFile(file));
  auto gone = fileStatus(file);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().isNotFound());
  EXPECT_TRUE(listFolder(deep)->empty());
  removeFolders(folders);
}

TEST(Win32FileSystem, ReportsWhatItCannotDo) {
  TempDir dir;
  // Missing things are NotFound, for examining and for listing.
  auto missing = fileStatus(dir.path() / L"missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
  auto missingFolder = listFolder(dir.path() / L"missing");
  ASSERT_FALSE(missingFolder);
  EXPECT_TRUE(missingFolder.error().isNotFound());
  // A file in the way of a folder.
  dir.write("file", "x");
  EXPECT_FALSE(createFolders(dir.path() / L"file" / L"below"));
  EXPECT_FALSE(listFolder(dir.path() / L"file"));
  // A long relative path has no extended-length form: refused, not guessed.
  auto relative = fileStatus(fs::path(std::wstring(300, L'r')));
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().message.find("not absolute"), std::string::npos) << relative.error().message;
}

// Short paths reach the system as they are, so the ordinary rules keep
// working for them: a relative path and forward slashes.
TEST(Win32FileSystem, LeavesShortPathsAsTheyAre) {
  EXPECT_EQ(*win32::systemPath(fs::path(L"C:/short/path")), L"C:/short/path");
  EXPECT_EQ(*win32::systemPath(fs::path(L"relative")), L"relative");
  const std::wstring longName = L"C:\\" + std::wstring(300, L'l');
  EXPECT_EQ(*win32::systemPath(fs::path(longName)), L"\\\\?\\" + longName);
  auto here = fileStatus(fs::path(L"."));
  ASSERT_TRUE(here) << here.error().message;
  EXPECT_EQ(here->kind, FileKind::Folder);
  TempDir dir;
  dir.write("a/b.txt", "abc");
  std::wstring slashed = dir.path().native() + L"/a/b.txt";
  EXPECT_EQ(fileStatus(fs::path(slashed))->size, 3u);
}

}  // namespace
}  // namespace pvx
