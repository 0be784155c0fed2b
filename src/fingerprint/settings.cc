/*
 * Starts from the defaults in Settings and overlays whatever the lookup function returns for each
 * variable. An unset variable and an empty one are treated alike: the default stays. The first
 * malformed value ends the reading with an error, so a caller gets either complete settings or a
 * message.
 */
#include "fingerprint/settings.h"

#include "base/text.h"

#include <type_traits>

namespace pvx {

std::array<uint8_t, 16> builtInEncryptionKey() {
  return {0x3a, 0x91, 0x5c, 0x07, 0xe2, 0x48, 0xb6, 0x1f, 0x6d, 0xc3, 0x29, 0x84, 0xf0, 0x5b, 0x17, 0xae};
}

Result<Settings> settingsFromEnvironment(const std::function<std::optional<std::string>(const char*)>& getenv) {
  Settings s;
  s.encryptionKey = builtInEncryptionKey();
  if (auto key = getenv("PORTAVEX_ENCRYPTION_KEY"); key && !key->empty()) {
    auto bytes = hexToBytes(*key);
    // The length test also protects the copy below: 32 digits decode to exactly the 16 bytes the
    // array holds. Unlike the other messages, this one leaves the value out.
    if (key->size() != 32 || !bytes)
      return fail("PORTAVEX_ENCRYPTION_KEY must be 32 hexadecimal digits (a 16-byte key); the value given is not");
    std::copy(bytes->begin(), bytes->end(), s.encryptionKey.begin());
  }
  if (auto mode = getenv("PORTAVEX_ENCRYPTION"); mode && !mode->empty()) {
    // Case is ignored, so "OFF" works; "on" needs no assignment because it is the default.
    std::string m = toLowerAscii(*mode);
    if (m == "off") {
      s.useFingerprintEncryption = false;
    } else if (m != "on") {
      return fail("PORTAVEX_ENCRYPTION must be \"on\" or \"off\", not " + quote(*mode));
    }
  }
  if (auto listen = getenv("PORTAVEX_TRANSFER_LISTEN"); listen && !listen->empty()) {
    // Checked for its characters only; the listener says whether it is an address.
    if (listen->find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos)
      return fail("PORTAVEX_TRANSFER_LISTEN must be an IP address of this machine, not " + quote(*listen));
    s.transferListenAddress = *listen;
  }
  // Both limits are inclusive; out is generic so one check serves the 16-bit port and the unsigned
  // seconds.
  auto number = [&](const char* name, unsigned long low, unsigned long high, auto& out) -> Status {
    auto value = getenv(name);
    if (!value || value->empty()) return ok();
    // Length and digits are tested first, so std::stoul cannot throw or accept a minus sign.
    // Leading zeros count towards the six characters: "000060" passes, "0000060" does not.
    if (value->size() > 6 || value->find_first_not_of("0123456789") != std::string::npos || std::stoul(*value) < low ||
        std::stoul(*value) > high)
      return fail(std::string(name) + " must be a number from " + std::to_string(low) + " to " + std::to_string(high) +
                  ", not " + quote(*value));
    out = static_cast<std::remove_reference_t<decltype(out)>>(std::stoul(*value));
    return ok();
  };
  if (auto st = number("PORTAVEX_TRANSFER_PORT", 0, 65535, s.transferPort); !st) return fail(st.error());
  if (auto st = number("PORTAVEX_TRANSFER_STALL_SECONDS", 1, 3600, s.transferStallSeconds); !st)
    return fail(st.error());
  return s;
}

}  // namespace pvx
