// The URL-safe base64 decoder over arbitrary text: whatever it accepts encodes
// back to text that decodes to the same bytes, decoding in two pieces agrees
// with decoding at once, and any bytes encode to text that decodes to them.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fingerprint/base64url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = pvx::base64UrlDecode(text);

  pvx::Base64UrlDecoder d;
  std::string pieces;
  size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  pvx::Status s = d.update(text.substr(0, cut), pieces);
  if (s) s = d.update(text.substr(cut), pieces);
  if (s) s = d.finish(pieces);
  if (whole.has_value() != s.has_value()) std::abort();
  if (!whole && whole.error().message != s.error().message) std::abort();
  if (whole) {
    if (*whole != pieces) std::abort();
    auto again = pvx::base64UrlDecode(pvx::base64UrlEncode(*whole));
    if (!again || *again != *whole) std::abort();
  }

  auto round = pvx::base64UrlDecode(pvx::base64UrlEncode(text));
  if (!round || *round != text) std::abort();
  return 0;
}
