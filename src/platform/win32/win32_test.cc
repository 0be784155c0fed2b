#include <gtest/gtest.h>

#include <regex>

#include "platform/win32/backends.h"
#include "platform/win32/win32_util.h"

namespace pvx::win32 {
namespace {

TEST(Win32QuoteArgument, FollowsCommandLineToArgvRules) {
  struct Case {
    std::wstring in, out;
  } cases[] = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"with space", L"\"with space\""},
      {L"C:\\dir\\", L"C:\\dir\\"},
      {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArgument(c.in), c.out);
}

TEST(Win32Identity, GivesTheTokenUsersSid) {
  auto sid = makeUserIdentity()->currentUserSid();
  ASSERT_TRUE(sid.has_value()) << sid.error().message;
  EXPECT_TRUE(std::regex_match(*sid, std::regex(R"(S-1-5-21(-\d+)+)"))) << *sid;
}

// The answer follows the token: a full token is elevated, a limited one (an
// administrator's without "Run as administrator") is not. Wine gives every
// process a full administrator's token unless it is started with the linked
// limited token (tests/e2e start portavex.exe both ways).
TEST(Win32Identity, ElevationFollowsTheTokensElevationType) {
  auto elevated = makeUserIdentity()->isElevated();
  ASSERT_TRUE(elevated.has_value()) << elevated.error().message;
  Handle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out()));
  TOKEN_ELEVATION_TYPE type{};
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token.get(), TokenElevationType, &type, sizeof type, &size));
  if (type == TokenElevationTypeFull) {
    EXPECT_TRUE(*elevated);
  } else if (type == TokenElevationTypeLimited) {
    EXPECT_FALSE(*elevated);
  }
}

TEST(Win32Tools, RunsSystemToolsByFullPathAndCapturesOutput) {
  auto tools = makeSystemTools();
  auto folder = tools->systemFolder();
  EXPECT_TRUE(std::filesystem::exists(folder / "reg.exe")) << folder.string();
  auto run = tools->runTool("reg.exe", {"query", "HKCU\\Software\\PortavexNoSuchKey"});
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_NE(run->exitCode, 0);
  EXPECT_FALSE(run->combinedOutput.empty());
  EXPECT_FALSE(tools->runTool("portavex-no-such-tool.exe", {}).has_value());
}

TEST(Win32Environment, ReadsVariablesAndDrives) {
  auto env = makeEnvironment();
  EXPECT_TRUE(env->get("SystemRoot").has_value());
  EXPECT_FALSE(env->get("PORTAVEX_SURELY_UNSET_VARIABLE").has_value());
  auto drives = env->driveRoots();
  ASSERT_FALSE(drives.empty());
  EXPECT_EQ(drives.front().substr(1), ":\\");
}

}  // namespace
}  // namespace pvx::win32
