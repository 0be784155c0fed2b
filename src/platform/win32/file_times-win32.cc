// File times on Windows.

#include "platform/file_times.h"
#include "platform/win32/win32_util.h"

namespace pvx {

Status setFileTimes(const std::filesystem::path& path, int64_t unixSeconds) {
  const FILETIME ft = win32::fileTimeOf(unixSeconds);
  // FILE_FLAG_BACKUP_SEMANTICS lets the same call reach folders.
  auto name = win32::systemPath(path);
  if (!name) return fail(name.error());
  // OPEN_EXISTING makes a missing path an error instead of creating it. Without
  // FILE_FLAG_OPEN_REPARSE_POINT a link is followed, so its target gets the times.
  win32::Handle h(CreateFileW(name->c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return fail(win32::win32Error(GetLastError()));
  // The null leaves the creation time alone; last access and last write both get the same moment.
  if (!SetFileTime(h.get(), nullptr, &ft, &ft)) return fail(win32::win32Error(GetLastError()));
  return ok();
}

}  // namespace pvx
