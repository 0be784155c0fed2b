#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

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

}  // namespace
}  // namespace pvx
