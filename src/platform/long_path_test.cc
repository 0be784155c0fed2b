/*
 * Checks when extendedLengthPath rewrites a path, how it cleans up the text, and which long paths
 * it refuses, along with the UTF-16 count that decides between them. The cases are tables of input
 * and expected output, and longPath builds inputs of an exact length so that both sides of the
 * threshold are met.
 */
#include "platform/long_path.h"

#include <gtest/gtest.h>

#include <string>

namespace pvx {
namespace {

// A path of the given length: the start, then "\x" elements (the last one
// maybe "\xx"), then the end.
std::string longPath(const std::string& start, size_t length, const std::string& end = "") {
  std::string out = start;
  while (out.size() + end.size() + 1 < length) out += "\\x";
  // Elements add two characters each, so an odd remainder needs one more. From "C:\x" (4) the loop
  // stops at 246 for a length of 247, and this adds the last; for 248 it ends exactly.
  if (out.size() + end.size() < length) out += "x";
  return out + end;
}

TEST(LongPath, ConvertsLongPathsOnly) {
  const std::string drive = longPath("C:\\data", 300);
  const std::string unc = longPath("\\\\server\\share\\data", 300);
  const std::string deep = longPath("C:\\data", 1000, "\\file.txt");
  // Lengths 247 and 248 lie on either side of kLongPathThreshold. The expected network path drops
  // one of its two leading separators, because a single one follows "UNC".
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"C:\\short\\path.txt", "C:\\short\\path.txt"},
      {"C:/short/path.txt", "C:/short/path.txt"},  // short: the system cleans it up itself
      {"relative\\path", "relative\\path"},
      {longPath("C:\\x", 247), longPath("C:\\x", 247)},
      {longPath("C:\\x", 248), "\\\\?\\" + longPath("C:\\x", 248)},
      {drive, "\\\\?\\" + drive},
      {deep, "\\\\?\\" + deep},
      {unc, "\\\\?\\UNC" + unc.substr(1)},
      {"\\\\?\\" + drive, "\\\\?\\" + drive},
      {"\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\.\\pipe\\" + std::string(300, 'p'), "\\\\.\\pipe\\" + std::string(300, 'p')},
  };
  for (const auto& c : cases) {
    auto got = extendedLengthPath(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(LongPath, CleansUpWhatTheSystemNoLongerWill) {
  const std::string tail(260, 'y');
  // The 260-character tail makes every input long enough to be rewritten. Surplus ".." elements
  // stop at the drive, or at the server and share, which count as the root.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"C:/data/" + tail + "/f.txt", "\\\\?\\C:\\data\\" + tail + "\\f.txt"},
      {"c:\\data\\\\.\\" + tail + "\\", "\\\\?\\c:\\data\\" + tail},
      {"C:\\data\\skip\\..\\" + tail, "\\\\?\\C:\\data\\" + tail},
      {"C:\\..\\..\\" + tail, "\\\\?\\C:\\" + tail},
      {"//server/share/../../" + tail, "\\\\?\\UNC\\server\\share\\" + tail},
  };
  for (const auto& c : cases) {
    auto got = extendedLengthPath(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(LongPath, RefusesLongPathsThatAreNotAbsolute) {
  const std::string tail(300, 'z');
  // The last input starts like a network path but has only a server element, so it fails for its
  // missing share; the others fail for having no absolute root.
  for (const std::string& in :
       {"relative\\" + tail, "C:" + tail, "\\" + tail, ".\\" + tail, "\\\\server" + std::string(300, 'q')}) {
    auto got = extendedLengthPath(in);
    EXPECT_FALSE(got) << in.substr(0, 12);
  }
}

TEST(LongPath, CountsUtf16Units) {
  EXPECT_EQ(utf16Length("abc"), 3u);
  EXPECT_EQ(utf16Length("caf\xC3\xA9"), 4u);       // é: one unit
  EXPECT_EQ(utf16Length("\xE2\x82\xAC"), 1u);      // €: one unit
  EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80"), 2u);  // an emoji: a surrogate pair
  // 124 emoji are 248 units in 496 bytes: long; 247 "é" are 494 bytes but short.
  std::string emoji = "C:\\";
  while (utf16Length(emoji) < 248) emoji += "\xF0\x9F\x98\x80";
  // The 3 units of "C:\" and 123 emoji of 2 units make 249, so the loop steps over 248 instead of
  // meeting it.
  EXPECT_TRUE(extendedLengthPath(emoji)->starts_with("\\\\?\\"));
  std::string accents = "C:\\";
  while (utf16Length(accents) < 247) accents += "\xC3\xA9";
  // 3 units and 244 accents make exactly 247, though the text takes 491 bytes; a threshold applied
  // to bytes would have added the prefix.
  EXPECT_EQ(*extendedLengthPath(accents), accents);
}

}  // namespace
}  // namespace pvx
