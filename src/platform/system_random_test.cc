#include "platform/system_random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace pvx {
namespace {

// A draw larger than the kernel answers in one call must still be filled to
// its end, and two draws must differ.
TEST(SystemRandomTest, FillsTheWholeBufferWithFreshBytes) {
  std::vector<unsigned char> a(100000), b(100000);
  ASSERT_TRUE(systemRandom(a.data(), a.size()));
  ASSERT_TRUE(systemRandom(b.data(), b.size()));
  EXPECT_NE(a, b);
  // No stretch of 64 zero bytes at the end: a short fill would leave one.
  EXPECT_FALSE(std::all_of(a.end() - 64, a.end(), [](unsigned char c) { return c == 0; }));
  EXPECT_TRUE(systemRandom(a.data(), 0));
}

}  // namespace
}  // namespace pvx
