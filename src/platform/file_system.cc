/*
 * Reads a file's first bytes, or all of them, through the FileSystem interface; the whole read is
 * a start read without a bound.
 */
#include "platform/file_system.h"

#include <algorithm>

namespace pvx {

Result<std::string> readFileStart(FileSystem& files, const std::filesystem::path& path, size_t size) {
  auto file = files.openForReading(path);
  if (!file) return fail(file.error());
  // The minimum is taken in 64 bits before narrowing, so it always fits size_t: 10 bytes with a
  // size of 4 give 4.
  std::string bytes(static_cast<size_t>(std::min<uint64_t>((*file)->size(), size)), '\0');
  if (auto read = (*file)->readAt(0, bytes.data(), bytes.size()); !read) return fail(read.error());
  return bytes;
}

Result<std::string> readFileBytes(FileSystem& files, const std::filesystem::path& path) {
  return readFileStart(files, path, SIZE_MAX);
}

}  // namespace pvx
