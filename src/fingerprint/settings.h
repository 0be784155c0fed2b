#pragma once
// The program's settings, read from the environment at start. There is no
// configuration file; the command line (src/cli) adds no secrets to these.
//   PORTAVEX_ENCRYPTION_KEY  32 hexadecimal digits: the fingerprint container key
//                            (default: the built-in key). Both machines must agree.
//   PORTAVEX_ENCRYPTION=off  hand out the plain fingerprint.zip instead of fingerprint.dat.
//   PORTAVEX_TRANSFER_LISTEN  the address a receiving machine listens on (default: every interface)
//   PORTAVEX_TRANSFER_PORT    its port (default 47825; 0: any free port)
//   PORTAVEX_TRANSFER_STALL_SECONDS  how long either side waits for a silent peer (default 60)

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace pvx {

// The port a receiving machine listens on unless told otherwise, and the one
// a sender tries when the typed address names none.
constexpr uint16_t kDefaultTransferPort = 47825;

struct Settings {
  bool useFingerprintEncryption = true;
  std::array<uint8_t, 16> encryptionKey{};
  // The cost of deriving a key from a passphrase: scrypt's n as a power of two
  // (17 takes 128 MiB and about a second). Not read from the environment;
  // tests lower it.
  unsigned passphraseScryptLog2N = 17;
  // The fingerprint sent over the network.
  std::string transferListenAddress = "0.0.0.0";
  uint16_t transferPort = kDefaultTransferPort;
  unsigned transferStallSeconds = 60;
};

// The built-in container key, used when PORTAVEX_ENCRYPTION_KEY is unset.
std::array<uint8_t, 16> builtInEncryptionKey();

// Reads the settings through getenv-like lookup. A malformed value fails with a
// message that names the variable and never shows the key.
Result<Settings> settingsFromEnvironment(const std::function<std::optional<std::string>(const char*)>& getenv);

}  // namespace pvx
