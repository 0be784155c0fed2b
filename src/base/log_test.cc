#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace pvx {
namespace {

TEST(Log, PrefixIsLocalDateAndTime) {
  std::string p = logPrefix(1700000000);
  EXPECT_TRUE(std::regex_match(p, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << p;
}

TEST(Log, SinkReceivesLines) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  logLine("hello");
  setLogSink(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"hello"});
}

// A capture keeps its own thread's lines only, with their prefix, and ends
// with its scope; an inner capture takes the lines while it lives.
TEST(Log, ThreadCaptureKeepsOnlyItsThreadsLines) {
  setLogSink([](std::string_view) {});
  std::vector<std::string> outer, inner;
  {
    ThreadLogCapture capture;
    logLine("mine");
    std::thread([] { logLine("another thread's"); }).join();
    {
      ThreadLogCapture nested;
      logLine("nested");
      inner = nested.lines();
    }
    logLine("mine again");
    outer = capture.lines();
  }
  logLine("after");
  setLogSink(nullptr);
  ASSERT_EQ(outer.size(), 2u);
  EXPECT_TRUE(std::regex_match(outer[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} mine)"))) << outer[0];
  EXPECT_TRUE(outer[1].ends_with(" mine again")) << outer[1];
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_TRUE(inner[0].ends_with(" nested")) << inner[0];
}

}  // namespace
}  // namespace pvx
