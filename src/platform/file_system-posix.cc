// The file system on POSIX systems, which have no path length limit of their
// own below PATH_MAX.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/file_links.h"
#include "platform/file_system.h"

namespace pvx {
namespace {

// ENOTDIR counts as not found too: when a parent in the path is a plain file, nothing can exist
// below it. The number is kept in the error beside its text.
Error systemError(int code) {
  std::string message = std::strerror(code);
  if (code == ENOENT || code == ENOTDIR) return notFoundError(std::move(message), code);
  return makeError(std::move(message), code);
}

FileKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::File;
  if (S_ISDIR(mode)) return FileKind::Folder;
  return FileKind::Other;
}

}  // namespace

Result<FileStatus> fileStatus(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(systemError(errno));
  FileStatus out;
  out.kind = kindOf(st.st_mode);
  // The system gives folders and devices a size of its own making, so only regular files report
  // one.
  out.size = out.kind == FileKind::File ? static_cast<uint64_t>(st.st_size) : 0;
  out.modTime = static_cast<int64_t>(st.st_mtim.tv_sec);
  out.readOnly = (st.st_mode & S_IWUSR) == 0;
  // The stat call above followed links, so a second look without following them is needed. If that
  // one fails, the path is reported as no link and the status still succeeds.
  struct stat own {};
  out.isLink = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
  return out;
}

Result<std::vector<FolderEntry>> listFolder(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail(systemError(errno));
  std::vector<FolderEntry> entries;
  int code = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each round because the fstatat calls below may have set it.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) {
      code = errno;
      break;
    }
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    // These defaults remain when the entry cannot be examined, for instance because it has just
    // been removed. A link that leads nowhere also stays Other, but with isLink set.
    FolderEntry entry{std::move(name), FileKind::Other, false};
    struct stat own {};
    // The entry itself, not what a link leads to; a link to a folder counts
    // as a Folder, as Windows files it.
    if (::fstatat(::dirfd(dir), d->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.isLink = S_ISLNK(own.st_mode);
      struct stat target {};
      if (!entry.isLink)
        entry.kind = kindOf(own.st_mode);
      else if (::fstatat(::dirfd(dir), d->d_name, &target, 0) == 0)
        entry.kind = kindOf(target.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  // The code was saved before closedir, which may change errno. A listing that broke off is
  // dropped whole, so callers never take part of a folder for all of it.
  if (code != 0) return fail(systemError(code));
  // std::string compares bytes as unsigned, so "Z" (0x5A) comes before "a" (0x61) and non-ASCII
  // names come after both.
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

Status createFolders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // create_directories also returns false for a folder that is already there, so success is judged
  // by the error code alone.
  if (ec) return fail(systemError(ec.value()));
  return ok();
}

Status removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(systemError(errno));
  return ok();
}

namespace {

// Copies from to a new file `to` with the same times and mode.
Status copyWithTimes(const std::filesystem::path& from, const std::filesystem::path& to, const struct stat& source) {
  std::error_code ec;
  // With no options set, copy_file fails when `to` exists, so neither moveFile nor keepFileAs
  // overwrites a file through this path.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, ec);
  if (ec) return fail(systemError(ec.value()));
  // Access time first, then modification time, as utimensat expects. They come from the caller's
  // lstat, taken before the copy read the source, and are set after the writing that would change
  // them.
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  // The mask drops the file type bits and keeps permissions, set-id and sticky bits: 0100644
  // becomes 0644.
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0 || ::chmod(to.c_str(), source.st_mode & 07777) != 0) {
    const int code = errno;
    (void)::unlink(to.c_str());
    return fail(systemError(code));
  }
  return ok();
}

}  // namespace

Status moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat source {};
  if (::lstat(from.c_str(), &source) != 0) return fail(systemError(errno));
  // rename replaces an existing file without complaint, so a taken name is refused first. lstat
  // makes a link that leads nowhere count as taken.
  struct stat present {};
  if (::lstat(to.c_str(), &present) == 0) return fail(systemError(EEXIST));
  if (::rename(from.c_str(), to.c_str()) == 0) return ok();
  if (errno != EXDEV) return fail(systemError(errno));
  // Another volume: a copy with the same times and mode, then the original goes.
  if (auto s = copyWithTimes(from, to, source); !s) return s;
  if (::unlink(from.c_str()) != 0) {
    // The original could not be removed, so the copy goes again and the file is left in one place.
    // errno is saved first because this second unlink may change it.
    const int code = errno;
    (void)::unlink(to.c_str());
    return fail(systemError(code));
  }
  return ok();
}

Status keepFileAs(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat source {};
  if (::lstat(from.c_str(), &source) != 0) return fail(systemError(errno));
  if (::link(from.c_str(), to.c_str()) == 0) return ok();
  // These codes mean that no link can be made here: another volume, no support for links, or too
  // many names on the file already. Others, such as EEXIST, are final.
  if (errno != EXDEV && errno != EPERM && errno != ENOTSUP && errno != EMLINK) return fail(systemError(errno));
  return copyWithTimes(from, to, source);
}

Status removeEmptyFolder(const std::filesystem::path& folder) {
  if (::rmdir(folder.c_str()) != 0) return fail(systemError(errno));
  return ok();
}

Status restrictToAdministrators(const std::filesystem::path& folder) {
  if (::chmod(folder.c_str(), 0700) != 0) return fail(systemError(errno));
  return ok();
}

bool isFileSystemLink(const std::filesystem::path& path) {
  struct stat own {};
  return ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
}

}  // namespace pvx
