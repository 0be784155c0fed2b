#include "fingerprint/settings.h"

#include "base/text.h"

namespace pvx {

std::array<uint8_t, 16> builtInEncryptionKey() {
  return {0x3a, 0x91, 0x5c, 0x07, 0xe2, 0x48, 0xb6, 0x1f, 0x6d, 0xc3, 0x29, 0x84, 0xf0, 0x5b, 0x17, 0xae};
}

Result<Settings> settingsFromEnvironment(const std::function<std::optional<std::string>(const char*)>& getenv) {
  Settings s;
  s.encryptionKey = builtInEncryptionKey();
  if (auto key = getenv("PORTAVEX_ENCRYPTION_KEY"); key && !key->empty()) {
    auto bytes = hexToBytes(*key);
    if (key->size() != 32 || !bytes)
      return fail("PORTAVEX_ENCRYPTION_KEY must be 32 hexadecimal digits (a 16-byte key); the value given is not");
    std::copy(bytes->begin(), bytes->end(), s.encryptionKey.begin());
  }
  if (auto mode = getenv("PORTAVEX_ENCRYPTION"); mode && !mode->empty()) {
    std::string m = toLowerAscii(*mode);
    if (m == "off") {
      s.useFingerprintEncryption = false;
    } else if (m != "on") {
      return fail("PORTAVEX_ENCRYPTION must be \"on\" or \"off\", not " + quote(*mode));
    }
  }
  return s;
}

}  // namespace pvx
