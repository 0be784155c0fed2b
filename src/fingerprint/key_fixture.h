#pragma once
// Keys for the fingerprint tests, written as hex.

#include <algorithm>
#include <string>

#include "base/text.h"
#include "fingerprint/crypto.h"

namespace pvx {

inline AesKey keyOf(const std::string& hex) {
  AesKey k{};
  Bytes b = *hexToBytes(hex);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

}  // namespace pvx
