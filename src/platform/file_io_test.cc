#include "platform/file_io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

}  // namespace
}  // namespace pvx
