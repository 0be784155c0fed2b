/*
 * Feeds the settings reader small maps in place of the real environment, so results do not depend
 * on the machine running the tests. Each case then checks either the resulting fields or the error
 * message.
 */
#include "fingerprint/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace pvx {
namespace {

// The lookup captures the map by reference, which is fine because it is used only before this
// function returns. A missing name gives nullopt, as an unset variable would.
Result<Settings> from(std::map<std::string, std::string> env) {
  return settingsFromEnvironment([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Settings, DefaultsAndValidValues) {
  auto d = from({});
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->useFingerprintEncryption);
  EXPECT_EQ(d->encryptionKey, builtInEncryptionKey());
  auto s = from({{"PORTAVEX_ENCRYPTION_KEY", "000102030405060708090A0B0C0D0E0F"}, {"PORTAVEX_ENCRYPTION", "off"}});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->useFingerprintEncryption);
  // The last pair, "0F", must reach the last element, which also shows that upper-case digits are
  // accepted.
  EXPECT_EQ(s->encryptionKey[15], 0x0f);
}

TEST(Settings, MalformedValuesFailWithoutShowingTheKey) {
  // Three ways to fail: too few digits, 32 characters that are not all hexadecimal, and valid
  // hexadecimal that is one byte too long.
  for (std::string bad : {"0011", "zz0102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f00"}) {
    auto s = from({{"PORTAVEX_ENCRYPTION_KEY", bad}});
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message.find(bad), std::string::npos);
    EXPECT_NE(s.error().message.find("PORTAVEX_ENCRYPTION_KEY"), std::string::npos);
  }
  EXPECT_FALSE(from({{"PORTAVEX_ENCRYPTION", "maybe"}}));
}

TEST(Settings, TheTransferSettings) {
  auto d = from({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->transferListenAddress, "0.0.0.0");
  EXPECT_EQ(d->transferPort, kDefaultTransferPort);
  EXPECT_EQ(d->transferStallSeconds, 60u);
  auto s = from({{"PORTAVEX_TRANSFER_LISTEN", "127.0.0.1"},
                 {"PORTAVEX_TRANSFER_PORT", "0"},
                 {"PORTAVEX_TRANSFER_STALL_SECONDS", "5"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->transferListenAddress, "127.0.0.1");
  EXPECT_EQ(s->transferPort, 0);
  EXPECT_EQ(s->transferStallSeconds, 5u);
  // Each row meets a different check. 65536 is one past the port limit, 0 is below the stall
  // minimum though valid as a port, and 9999999 is stopped by its length. "12ab" needs the digit
  // test, since std::stoul alone would read 12 and stop.
  const std::pair<const char*, const char*> bad[] = {
      {"PORTAVEX_TRANSFER_LISTEN", "host; rm"},
      {"PORTAVEX_TRANSFER_PORT", "65536"},
      {"PORTAVEX_TRANSFER_PORT", "-1"},
      {"PORTAVEX_TRANSFER_STALL_SECONDS", "0"},
      {"PORTAVEX_TRANSFER_STALL_SECONDS", "9999999"},
      {"PORTAVEX_TRANSFER_PORT", "12ab"},
  };
  for (const auto& [name, value] : bad) {
    auto r = from({{name, value}});
    ASSERT_FALSE(r) << name << "=" << value;
    EXPECT_NE(r.error().message.find(name), std::string::npos);
  }
}

}  // namespace
}  // namespace pvx
