// The file system on Windows. Every path goes through systemPath, so a long
// one reaches the system in its extended-length form. Links are recognised by
// their reparse tag, which the C++ library here does not look at.

#include <algorithm>

#include "platform/file_links.h"
#include "platform/file_system.h"
#include "platform/win32/win32_util.h"

#include <aclapi.h>

namespace pvx {
namespace {

using win32::Handle;
using win32::systemPath;
using win32::win32Error;

// Windows never gives a reparse point the tag 0; Wine does for the host's
// symbolic links to folders, which are links all the same. Placeholders of
// cloud storage and other reparse points that hold their own data are not links.
bool isLinkEntry(const WIN32_FIND_DATAW& data) {
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  return data.dwReserved0 == 0 || IsReparseTagNameSurrogate(data.dwReserved0);
}

// The entry itself: without wildcards the search finds the named entry, and
// its data carries the reparse tag in dwReserved0.
bool isLinkPath(const std::wstring& systemName) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(systemName.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return isLinkEntry(data);
}

FileKind kindOf(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Folder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::Other;
  return FileKind::File;
}

int64_t unixSeconds(const FILETIME& time) {
  // FILETIME counts 100-nanosecond steps since 1601-01-01 (UTC).
  constexpr int64_t kEpochDifference = 11644473600LL;
  const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000ULL) - kEpochDifference;
}

FileStatus statusOf(DWORD attributes, const FILETIME& modified, DWORD sizeHigh, DWORD sizeLow) {
  FileStatus out;
  out.kind = kindOf(attributes);
  out.size = out.kind == FileKind::File ? (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow : 0;
  out.modTime = unixSeconds(modified);
  out.readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  return out;
}

}  // namespace

Result<FileStatus> fileStatus(const std::filesystem::path& path) {
  auto name = systemPath(path);
  if (!name) return fail(name.error());
  WIN32_FILE_ATTRIBUTE_DATA own;
  if (!GetFileAttributesExW(name->c_str(), GetFileExInfoStandard, &own)) return fail(win32Error(GetLastError()));
  if ((own.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return statusOf(own.dwFileAttributes, own.ftLastWriteTime, own.nFileSizeHigh, own.nFileSizeLow);

  // A reparse point: what it leads to, which opening the path reaches.
  Handle h(CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return fail(win32Error(GetLastError()));
  BY_HANDLE_FILE_INFORMATION target;
  if (!GetFileInformationByHandle(h.get(), &target)) return fail(win32Error(GetLastError()));
  FileStatus out = statusOf(target.dwFileAttributes, target.ftLastWriteTime, target.nFileSizeHigh, target.nFileSizeLow);
  out.isLink = isLinkPath(*name);
  return out;
}

Result<std::vector<FolderEntry>> listFolder(const std::filesystem::path& folder) {
  auto name = systemPath(folder);
  if (!name) return fail(name.error());
  // The pattern is longer than the folder's name, so it is converted on its own.
  auto pattern = systemPath(folder / L"*");
  if (!pattern) return fail(pattern.error());

  std::vector<FolderEntry> entries;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(pattern->c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A folder with nothing in it at all (a drive's empty root) matches nothing.
    const DWORD attributes = GetFileAttributesW(name->c_str());
    if (code == ERROR_FILE_NOT_FOUND && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return entries;
    return fail(win32Error(code));
  }
  DWORD code = ERROR_NO_MORE_FILES;
  do {
    const std::wstring_view own = data.cFileName;
    if (own == L"." || own == L"..") continue;
    entries.push_back({win32::narrow(own), kindOf(data.dwFileAttributes), isLinkEntry(data)});
  } while (FindNextFileW(find, &data) || (code = GetLastError()) != ERROR_NO_MORE_FILES);
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return fail(win32Error(code));
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

Status createFolders(const std::filesystem::path& folder) {
  // The missing folders, from the deepest up; then made from the top down.
  std::vector<std::wstring> missing;
  for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
    auto name = systemPath(p);
    if (!name) return fail(name.error());
    const DWORD attributes = GetFileAttributesW(name->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) break;
      return fail(win32Error(ERROR_ALREADY_EXISTS));
    }
    missing.push_back(std::move(*name));
    if (p.parent_path() == p) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (CreateDirectoryW(it->c_str(), nullptr)) continue;
    const DWORD code = GetLastError();
    const DWORD attributes = GetFileAttributesW(it->c_str());
    // Made meanwhile by someone else, or named twice ("a\" and "a").
    if (code == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY))
      continue;
    return fail(win32Error(code));
  }
  return ok();
}

Status removeFile(const std::filesystem::path& path) {
  auto name = systemPath(path);
  if (!name) return fail(name.error());
  if (!DeleteFileW(name->c_str())) return fail(win32Error(GetLastError()));
  return ok();
}

Status moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto source = systemPath(from);
  if (!source) return fail(source.error());
  auto target = systemPath(to);
  if (!target) return fail(target.error());
  // Without MOVEFILE_REPLACE_EXISTING an existing target is never touched; a
  // move to another volume copies the data with its times and attributes.
  if (!MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
    return fail(win32Error(GetLastError()));
  return ok();
}

Status keepFileAs(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto source = systemPath(from);
  if (!source) return fail(source.error());
  auto target = systemPath(to);
  if (!target) return fail(target.error());
  if (CreateHardLinkW(target->c_str(), source->c_str(), nullptr)) return ok();
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_ALREADY_EXISTS)
    return fail(win32Error(code));
  // No link here (another volume, FAT): a copy keeps the data, its time and attributes.
  if (!CopyFileExW(source->c_str(), target->c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS))
    return fail(win32Error(GetLastError()));
  return ok();
}

Status removeEmptyFolder(const std::filesystem::path& folder) {
  auto name = systemPath(folder);
  if (!name) return fail(name.error());
  if (!RemoveDirectoryW(name->c_str())) return fail(win32Error(GetLastError()));
  return ok();
}

Status restrictToAdministrators(const std::filesystem::path& folder) {
  auto name = systemPath(folder);
  if (!name) return fail(name.error());
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof administrators;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size))
    return fail(win32Error(GetLastError()));
  size = sizeof system;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size)) return fail(win32Error(GetLastError()));
  EXPLICIT_ACCESSW access[2]{};
  PSID sids[2] = {administrators, system};
  for (int i = 0; i < 2; ++i) {
    access[i].grfAccessPermissions = GENERIC_ALL;
    access[i].grfAccessMode = SET_ACCESS;
    access[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PACL acl = nullptr;
  if (DWORD code = SetEntriesInAclW(2, access, nullptr, &acl); code != ERROR_SUCCESS) return fail(win32Error(code));
  // Protected: nothing inherited from ProgramData's more open ACL.
  const DWORD code = SetNamedSecurityInfoW(name->data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, acl, nullptr);
  LocalFree(acl);
  if (code != ERROR_SUCCESS) return fail(win32Error(code));
  return ok();
}

bool isFileSystemLink(const std::filesystem::path& path) {
  auto name = systemPath(path);
  return name && isLinkPath(*name);
}

}  // namespace pvx
