// Server tests that need POSIX resource limits.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app/server_test_support.h"
#include "base/log.h"

namespace pvx {
namespace {

using testing::Client;
using testing::TestServer;

// Thousands of connections need thousands of descriptors at both ends: raise
// the soft limit as far as the hard one allows before any test runs.
class OpenFileLimit : public ::testing::Environment {
 public:
  void SetUp() override {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 16384));
    setrlimit(RLIMIT_NOFILE, &limit);
  }
};
[[maybe_unused]] ::testing::Environment* const openFileLimit = ::testing::AddGlobalTestEnvironment(new OpenFileLimit);

// While the process has no descriptor left, accepting fails ("Too many open
// files"); the server logs it, keeps trying, and answers once descriptors are
// free again.
TEST(LiveServerLimits, KeepsAcceptingAfterRunningOutOfDescriptors) {
  std::mutex mutex;
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  {
    TestServer server;
    Client queued;  // its descriptor is taken while there are some left
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest descriptor number still free: no new one can be made below
    // the limit set to it.
    int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    queued.connect(server.port());
    queued.send(Client::get("/", server.host()));
    auto logged = [&] {
      std::lock_guard lock(mutex);
      return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("Accepting a connection failed, trying again: ");
      });
    };
    for (int i = 0; i < 200 && !logged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool failedToAccept = logged();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(failedToAccept);
    std::string reply = queued.readUntilClosed();
    EXPECT_TRUE(reply.ends_with("index")) << reply;
  }
  setLogSink(nullptr);
}

}  // namespace
}  // namespace pvx
