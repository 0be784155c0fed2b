#include "platform/file_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/test_temp_dir.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

TEST(PositionedFileTest, ReadsAtAnyOffsetAndTellsAMissingFile) {
  TempDir dir;
  fs::path path = dir / "a.bin";
  std::string data;
  for (int i = 0; data.size() < 100000; ++i) data += std::to_string(i) + ",";
  std::ofstream(path, std::ios::binary) << data;
  {
    auto file = openPositionedFile(path);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ((*file)->size(), data.size());
    std::string got(10, '\0');
    ASSERT_TRUE((*file)->readAt(data.size() - 10, got.data(), got.size()));
    EXPECT_EQ(got, data.substr(data.size() - 10));
    ASSERT_TRUE((*file)->readAt(5, got.data(), got.size()));
    EXPECT_EQ(got, data.substr(5, 10));
    // Fewer bytes there than asked for.
    EXPECT_FALSE((*file)->readAt(data.size() - 5, got.data(), got.size()));
  }
  fs::remove(path);
  auto missing = openPositionedFile(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
}

// A new file sized before its data and timed before it is closed, then put in
// the place of an older one, holds exactly what was written, with the time
// given (the access time too); nothing is left under its own name.
TEST(NewFileTest, ReservedTimedAndPutInPlaceThroughTheOpenFile) {
  TempDir dir;
  const int64_t when = 1714979290;  // 2024-05-06 07:08:10 UTC
  std::string data;
  for (int i = 0; data.size() < 300000; ++i) data += std::to_string(i) + ";";
  for (uint64_t reserved : {uint64_t{0}, uint64_t{data.size()}}) {
    const std::string tag = std::to_string(reserved);
    fs::path temp = dir / std::string("new-").append(tag).append(".tmp");
    fs::path path = dir / std::string("file-").append(tag).append(".bin");
    std::ofstream(path, std::ios::binary) << "the old file";
    auto file = createNewFile(temp);
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_TRUE((*file)->reserve(reserved));
    for (size_t at = 0; at < data.size(); at += 65536)
      ASSERT_TRUE((*file)->write(data.data() + at, std::min<size_t>(65536, data.size() - at)));
    ASSERT_TRUE((*file)->setTimes(when));
    auto placed = (*file)->closeInPlaceOf(path);
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_FALSE(fs::exists(temp)) << reserved;
    std::ifstream in(path, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, data) << reserved;
    auto written = std::chrono::file_clock::to_sys(fs::last_write_time(path));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(written.time_since_epoch()).count(), when) << reserved;
  }
}

// A file that cannot take the place asked for (a folder is there) is closed
// under its own name, whole, and the folder stays.
TEST(NewFileTest, NotPutInPlaceOfAFolder) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  std::ofstream(dir / "folder" / "inside.txt") << "kept";
  auto file = createNewFile(dir / "new.tmp");
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_TRUE((*file)->write("new", 3));
  EXPECT_FALSE((*file)->closeInPlaceOf(dir / "folder"));
  file->reset();
  EXPECT_EQ(fs::file_size(dir / "new.tmp"), 3u);
  EXPECT_TRUE(fs::is_regular_file(dir / "folder" / "inside.txt"));
}

}  // namespace
}  // namespace pvx
