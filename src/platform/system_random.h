#pragma once
// The system's cryptographic random source.

#include <cstddef>

#include "base/error.h"

namespace pvx {

// Fills data with random bytes from the operating system's generator, which
// is safe to call from several threads at once. Fails with the system's error
// and then leaves no partial answer to be used.
Status systemRandom(void* data, size_t size);

}  // namespace pvx
