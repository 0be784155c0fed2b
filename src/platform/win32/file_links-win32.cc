// Links on Windows. The C++ library here reads file information through
// stat(), which follows every link, so the reparse tag is asked for directly.

#include "platform/file_links.h"
#include "platform/win32/win32_util.h"

namespace pvx {

bool isFileSystemLink(const std::filesystem::path& path) {
  WIN32_FIND_DATAW data;
  // Without wildcards the search finds the named entry itself, and its data
  // carries the reparse tag in dwReserved0.
  HANDLE find = FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  // Windows never gives a reparse point the tag 0; Wine does for the host's
  // symbolic links to folders, which are links all the same.
  return data.dwReserved0 == 0 || IsReparseTagNameSurrogate(data.dwReserved0);
}

}  // namespace pvx
