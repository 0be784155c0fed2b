#pragma once
// A copy of a received fingerprint kept beside the program, sealed as this
// program seals the fingerprints it makes, so that it opens like one later.

#include <filesystem>

#include "base/error.h"
#include "base/positioned_file.h"
#include "fingerprint/settings.h"

namespace pvx {

// Writes the plain archive into dir as "fingerprint.dat" sealed with the
// settings' key (or as the plain "fingerprint.zip" when sealing is off),
// through a temporary name, and returns its path. Fails, leaving nothing,
// when a fingerprint of that name lies there already or on a write error.
Result<std::filesystem::path> saveFingerprintCopy(const PositionedFile& archive, const Settings& settings,
                                                  const std::filesystem::path& dir);

}  // namespace pvx
