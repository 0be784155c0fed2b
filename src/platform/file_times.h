#pragma once
// Setting a file's access and modification times, which std::filesystem can
// only do for the modification time.

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace pvx {

// Sets both the last-access and the last-modification time of the file to the
// time given in seconds since 1970 (UTC). The creation time stays as it is.
// Fails with the system's error.
Status setFileTimes(const std::filesystem::path& path, int64_t unixSeconds);

}  // namespace pvx
