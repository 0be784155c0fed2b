// Links on POSIX systems: symbolic links.

#include "platform/file_links.h"

namespace pvx {

bool isFileSystemLink(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

}  // namespace pvx
