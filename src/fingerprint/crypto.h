#pragma once
// The cryptography of the fingerprint container, through libgcrypt:
// AES-128-GCM (one handle serves many messages under the same key) and scrypt.
// Random bytes come from the system's source (platform/system_random.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace pvx {

using AesKey = std::array<uint8_t, 16>;

constexpr size_t kGcmNonceSize = 12;
constexpr size_t kGcmTagSize = 16;

// Overwrites secret bytes in a way the compiler keeps.
void wipe(void* data, size_t size);

// scrypt (r = 8) of the passphrase and salt into a 16-byte key; n is a power
// of two. Costs 128 * 8 * n bytes of memory. Fails with libgcrypt's text.
Status scrypt(std::string_view passphrase, const uint8_t* salt, size_t saltSize, uint64_t n, unsigned p, AesKey& key);

class AesGcm {
 public:
  AesGcm() = default;
  ~AesGcm();
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;

  // Opens the cipher with the key. Fails with libgcrypt's text.
  Status open(const AesKey& key);
  // Starts a new message under a 12-byte nonce; fails with libgcrypt's text.
  Status start(const uint8_t* nonce);
  // Adds associated data; only before the message's first text.
  Status authenticate(const void* data, size_t size);
  // Encrypts or decrypts the message's next piece; in and out may be the
  // same buffer. The message's last piece (possibly empty) must say so.
  Status encrypt(const void* in, void* out, size_t size, bool last);
  Status decrypt(const void* in, void* out, size_t size, bool last);
  // The tag of the message, after its last piece.
  Status tag(uint8_t* out);
  // Whether the tag matches the message, after its last piece.
  bool tagMatches(const uint8_t* tag);

 private:
  void* handle_ = nullptr;
};

}  // namespace pvx
