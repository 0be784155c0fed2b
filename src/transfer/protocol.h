#pragma once
// What the two machines say to each other. The sender opens with a greeting:
//   8 bytes  "PVXSEND" and the protocol version 1
//   8 bytes  the size of the sealed fingerprint that follows, big-endian
// then the sealed fingerprint (fingerprint/chunked_container.h), its key
// derived from the pairing code. The receiver answers once the container's
// header has verified (or not), and once more after the final record:
//   1 byte   what it says (Reply below)
//   2 bytes  the length of the text that follows, big-endian (at most 1024)
//   text     the reason, in words for the sender's page
// The pairing code itself never travels: only the header's salt and tag, from
// which it cannot be told.

#include <cstddef>
#include <cstdint>

namespace pvx {

constexpr uint8_t kTransferMagic[8] = {'P', 'V', 'X', 'S', 'E', 'N', 'D', 1};
constexpr size_t kTransferHelloSize = 16;
constexpr size_t kMaxReplyText = 1024;

enum class Reply : uint8_t {
  Accepted = 'A',   // the code is right: send the records
  WrongCode = 'R',  // the header did not verify with the code
  Refused = 'F',    // no transfer now (no room, busy, not a transfer): the text says why
  Done = 'D',       // every record verified and the fingerprint is open for the restore
  Failed = 'E',     // the transfer failed after it was accepted: the text says why
};

inline void putBigEndian64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}
inline uint64_t getBigEndian64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace pvx
