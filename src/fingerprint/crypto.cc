/*
 * Puts libgcrypt behind the project's Status type: AES-128-GCM through a cipher handle owned by
 * AesGcm, and scrypt for deriving a key from a passphrase. Both entry points, scrypt and
 * AesGcm::open, first make sure the library is initialised. A message then runs through start,
 * optional authenticate, encrypt or decrypt with the last piece marked, and finally tag or
 * tagMatches.
 */
#include "fingerprint/crypto.h"

#include <gcrypt.h>

#include <string>

namespace pvx {
namespace {

// libgcrypt must be initialised once before first use; a function-local static
// makes that safe when several downloads seal at the same time.
bool gcryptReady() {
  // A failed version check is remembered as well, so later calls keep failing without trying
  // again.
  static const bool ready = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    // Has to come before initialisation is declared finished.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

Status gcryStatus(gcry_error_t err) {
  if (err) return fail(gcry_strerror(err), static_cast<long>(err));
  return ok();
}

gcry_cipher_hd_t h(void* handle) { return static_cast<gcry_cipher_hd_t>(handle); }

}  // namespace

void wipe(void* data, size_t size) {
  // Writes through a volatile pointer count as visible effects, so they stay even when the memory
  // is not read again.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size--) *p++ = 0;
}

Status scrypt(std::string_view passphrase, const uint8_t* salt, size_t saltSize, uint64_t n, unsigned p, AesKey& key) {
  if (!gcryptReady()) return fail("libgcrypt version mismatch");
  // libgcrypt takes scrypt's n where its other derivations take a sub-algorithm,
  // and p as the iteration count; r is fixed at 8.
  return gcryStatus(gcry_kdf_derive(passphrase.data(), passphrase.size(), GCRY_KDF_SCRYPT, static_cast<int>(n), salt,
                                    saltSize, p, key.size(), key.data()));
}

AesGcm::~AesGcm() {
  if (handle_) gcry_cipher_close(h(handle_));
}

Status AesGcm::open(const AesKey& key) {
  if (!gcryptReady()) return fail("libgcrypt version mismatch");
  gcry_cipher_hd_t handle = nullptr;
  if (auto err = gcry_cipher_open(&handle, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_GCM, 0)) return gcryStatus(err);
  // Stored before the key is set, so the destructor closes the handle even if setkey fails.
  handle_ = handle;
  return gcryStatus(gcry_cipher_setkey(handle, key.data(), key.size()));
}

// A nonce must not serve two messages under one key: GCM would then lose both secrecy and
// authenticity.
Status AesGcm::start(const uint8_t* nonce) { return gcryStatus(gcry_cipher_setiv(h(handle_), nonce, kGcmNonceSize)); }

Status AesGcm::authenticate(const void* data, size_t size) {
  return gcryStatus(gcry_cipher_authenticate(h(handle_), data, size));
}

Status AesGcm::encrypt(const void* in, void* out, size_t size, bool last) {
  if (last) gcry_cipher_final(h(handle_));
  // A null input of length 0 is libgcrypt's form for working in place.
  if (in == out) return gcryStatus(gcry_cipher_encrypt(h(handle_), out, size, nullptr, 0));
  return gcryStatus(gcry_cipher_encrypt(h(handle_), out, size, in, size));
}

// Plaintext comes out before the tag has been checked, so the caller must not rely on it until
// tagMatches returns true.
Status AesGcm::decrypt(const void* in, void* out, size_t size, bool last) {
  if (last) gcry_cipher_final(h(handle_));
  if (in == out) return gcryStatus(gcry_cipher_decrypt(h(handle_), out, size, nullptr, 0));
  return gcryStatus(gcry_cipher_decrypt(h(handle_), out, size, in, size));
}

Status AesGcm::tag(uint8_t* out) { return gcryStatus(gcry_cipher_gettag(h(handle_), out, kGcmTagSize)); }

// Any libgcrypt error counts as a mismatch, too.
bool AesGcm::tagMatches(const uint8_t* tag) { return gcry_cipher_checktag(h(handle_), tag, kGcmTagSize) == 0; }

}  // namespace pvx
