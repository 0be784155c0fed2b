#include "backup/file_capture.h"

#include <algorithm>
#include <vector>

#include "analysis/inventories.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "fingerprint/layout.h"

namespace pvx {

namespace fs = std::filesystem;

namespace {

// A problem with a file or folder the user's selection reaches: logged, so
// that it shows in the backup report beside the item.
void reportProblem(const fs::path& path, const Error& error) {
  logLine("Could not pack " + utf8FromPath(path) + ": " + error.message);
}

// Reads a file that was smaller than a chunk when it was listed, whole. One
// that cannot be opened or read is left out; of one that grew meanwhile the
// first bytes are kept; each is a problem.
ParallelZipWriter::Loaded readSmallFile(FileSystem& files, const fs::path& path, char* data, size_t size) {
  auto file = files.openForReading(path);
  if (!file) {
    reportProblem(path, file.error());
    return {.leaveOut = true, .problem = true};
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>((*file)->size(), size));
  if (auto s = (*file)->readAt(0, data, want); !s) {
    reportProblem(path, s.error());
    return {.leaveOut = true, .problem = true};
  }
  if ((*file)->size() > size) {
    logLine("Could not pack " + utf8FromPath(path) + " whole: it grew while it was packed; keeping its first " +
            std::to_string(size) + " bytes");
    return {.size = want, .problem = true};
  }
  return {.size = want};
}

// Opens, then adds: a file that cannot be opened must leave no entry behind,
// neither a full nor an empty one. Returns the number of problems (0 or 1).
size_t addFileEntry(FileSystem& files, ParallelZipWriter& zw, const fs::path& path, const FileStatus& status,
                    const std::string& name) {
  if (zw.error() || zw.hasEntry(name)) return 0;
  ZipEntryHeader header = fileEntryHeader(name, status);
  if (status.size < ParallelZipWriter::kChunkSize) {
    // Opened and read on a compressing thread while this one walks on; its
    // problems are counted there.
    (void)zw.addLoaded(header,
                       [&files, path](char* data, size_t size) { return readSmallFile(files, path, data, size); });
    return 0;
  }
  auto file = files.openForReading(path);
  if (!file) {
    reportProblem(path, file.error());
    return 1;
  }
  header.sizeHint = (*file)->size();
  std::optional<Error> readError;
  if (!zw.addFile(header, **file, readError)) return 0;
  if (!readError) return 0;
  logLine("Failed to read " + utf8FromPath(path) + ", keeping what was read: " + readError->message);
  return 1;
}

// A regular file the walk found (or a link to one): examined, then added.
size_t addListedFile(FileSystem& files, ParallelZipWriter& zw, const fs::path& path, bool isLink,
                     const std::string& name) {
  auto status = files.status(path);
  if (!status) {
    // A link that leads nowhere is nothing to copy.
    if (isLink && status.error().isNotFound()) return 0;
    reportProblem(path, status.error());
    return 1;
  }
  if (status->kind == FileKind::File) return addFileEntry(files, zw, path, *status, name);
  return 0;
}

size_t walkFolder(FileSystem& files, ParallelZipWriter& zw, const fs::path& dir, const std::string& prefix,
                  std::vector<HeldFile>* held, const FolderFilter& leaveOut) {
  auto children = files.list(dir);
  // A folder that cannot be listed to its end is left out as a whole.
  if (!children) {
    reportProblem(dir, children.error());
    return 1;
  }
  size_t problems = 0;
  for (const auto& child : *children) {
    if (zw.error()) break;
    const fs::path path = dir / pathFromUtf8(child.name);
    // A link to a folder could lead back up the tree (or anywhere); the
    // folder it leads to is not below this one, so it is not copied.
    if (child.isLink && child.kind == FileKind::Folder) continue;
    if (child.kind == FileKind::Folder) {
      if (leaveOut && leaveOut(child.name, path)) continue;
      problems += walkFolder(files, zw, path, prefix + child.name + "/", nullptr, leaveOut);
      continue;
    }
    // Only regular files: reading a pipe or a device would wait for ever.
    if (child.kind != FileKind::File) continue;
    if (held) {
      held->push_back({path, child.isLink, prefix + child.name});
      continue;
    }
    problems += addListedFile(files, zw, path, child.isLink, prefix + child.name);
  }
  return problems;
}

}  // namespace

ZipEntryHeader fileEntryHeader(const std::string& name, const FileStatus& status) {
  ZipEntryHeader header;
  header.name = name;
  header.fromFile = true;
  header.modTime = status.modTime;
  header.readOnly = status.readOnly;
  header.sizeHint = status.size;
  return header;
}

size_t copyOneFileToZip(FileSystem& files, ParallelZipWriter& zw, const fs::path& srcPath,
                        const std::string& destFolder) {
  auto status = files.status(srcPath);
  if (!status) {
    if (status.error().isNotFound()) return 0;
    reportProblem(srcPath, status.error());
    return 1;
  }
  // Only regular files: reading a pipe or a device would wait for ever.
  if (status->kind != FileKind::File) return 0;
  return addFileEntry(files, zw, srcPath, *status, destFolder + "/" + utf8FromPath(srcPath.filename()));
}

size_t copyFolderRecursive(FileSystem& files, ParallelZipWriter& zw, const fs::path& srcDir,
                           const std::string& destFolder, std::vector<HeldFile>* heldTopFiles,
                           const FolderFilter& leaveOut) {
  auto status = files.status(srcDir);
  if (!status) {
    if (status.error().isNotFound()) return 0;
    reportProblem(srcDir, status.error());
    return 1;
  }
  if (status->kind != FileKind::Folder) return 0;
  return walkFolder(files, zw, srcDir, destFolder + "/", heldTopFiles, leaveOut);
}

size_t packHeldFiles(FileSystem& files, ParallelZipWriter& zw, const std::vector<HeldFile>& held) {
  size_t problems = 0;
  for (const HeldFile& file : held) {
    if (zw.error()) break;
    problems += addListedFile(files, zw, file.path, file.isLink, file.name);
  }
  return problems;
}

void copyRegReferencedFiles(FileSystem& files, ParallelZipWriter& zw, const std::string& destFolder,
                            const ValueMap& values, const FolderTokens& folders) {
  for (const auto& [key, entry] : values) {
    if (entry.ValueType != 1 && entry.ValueType != 2) continue;
    if (auto path = parsePotentialPath(hexToUTF16String(entry.ValueHex), folders))
      copyOneFileToZip(files, zw, pathFromUtf8(*path), destFolder);
  }
}

StartMenuFolders startMenuFolders(Environment& environment) {
  StartMenuFolders menus;
  menus.systemMenu = pathFromUtf8("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs");
  auto appData = environment.get("APPDATA");
  if (appData && !appData->empty())
    menus.userMenu = pathFromUtf8(*appData) / "Microsoft" / "Windows" / "Start Menu" / "Programs";
  return menus;
}

void backupAppShortcuts(FileSystem& files, ParallelZipWriter& zw, const StartMenuFolders& menus,
                        const std::string& displayName, const std::string& parentFolder) {
  const fs::path name = pathFromUtf8(sanitizeFileName(displayName));
  for (const fs::path& menu : {menus.systemMenu, menus.userMenu}) {
    if (menu.empty()) continue;
    copyFolderRecursive(files, zw, menu / name, parentFolder + "/startMenu");
  }
}

std::optional<std::string> parsePotentialPath(std::string_view text, const FolderTokens& folders) {
  for (const auto& [token, folder] : folders) {
    if (folder.empty() || !startsWithIgnoreCaseAscii(text, token)) continue;
    std::string_view rest = text.substr(token.size());
    if (rest.empty() || rest.front() == '\\') return folder + std::string(rest);
  }
  auto isAsciiLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.size() > 2 && isAsciiLetter(text[0]) && text[1] == ':' && (text[2] == '\\' || text[2] == '/'))
    return std::string(text);
  // Where paths have no drive letters (the simulated machine's host), an
  // absolute path of that system. On Windows every absolute path has a root
  // name (a drive or a network share), so this adds nothing there.
  fs::path path = pathFromUtf8(std::string(text));
  if (path.is_absolute() && !path.has_root_name()) return std::string(text);
  return std::nullopt;
}

bool looksLikeFilePath(FileSystem& files, std::string_view text, const FolderTokens& folders) {
  auto path = parsePotentialPath(text, folders);
  if (!path) return false;
  auto status = files.status(pathFromUtf8(*path));
  return status && status->kind != FileKind::Folder;
}

}  // namespace pvx
