#include "backup/file_capture.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include "analysis/inventories.h"
#include "backup/layout.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "platform/file_links.h"

namespace pvx {

namespace fs = std::filesystem;

namespace {

// Reads a file that was smaller than a chunk when it was listed. One that
// cannot be opened is left out; a read error or a file grown meanwhile keeps
// what was read, as for large files.
Result<size_t> readSmallFile(const fs::path& path, char* data, size_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return fail("cannot open " + utf8FromPath(path));
  errno = 0;
  in.read(data, static_cast<std::streamsize>(size));
  const size_t got = static_cast<size_t>(in.gcount());
  if (in.bad()) {
    std::string reason = errno ? std::error_code(errno, std::generic_category()).message() : "read error";
    logLine("Failed to read " + utf8FromPath(path) + ", keeping what was read: " + reason);
  } else if (got == size && in.peek() != std::char_traits<char>::eof()) {
    logLine("The file " + utf8FromPath(path) + " grew while it was packed; keeping its first " + std::to_string(size) +
            " bytes");
  }
  return got;
}

// Opens, then adds: a file that cannot be opened must leave no entry behind,
// neither a full nor an empty one.
void addFileEntry(ParallelZipWriter& zw, const fs::path& path, const std::string& name) {
  if (zw.error() || zw.hasEntry(name)) return;
  auto header = fileEntryHeader(name, path);
  if (!header) return;
  if (header->sizeHint < ParallelZipWriter::kChunkSize) {
    // Opened and read on a compressing thread, while this one walks on.
    (void)zw.addLoaded(*header, [path](char* data, size_t size) { return readSmallFile(path, data, size); });
    return;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return;
  errno = 0;
  if (!zw.addStream(*header, in)) return;
  if (in.bad()) {
    std::string reason = errno ? std::error_code(errno, std::generic_category()).message() : "read error";
    logLine("Failed to read " + utf8FromPath(path) + ", keeping what was read: " + reason);
  }
}

void walkFolder(ParallelZipWriter& zw, const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::pair<std::string, fs::path>> children;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A folder that cannot be listed to its end is left out as a whole.
    if (ec) return;
    children.emplace_back(utf8FromPath(it->path().filename()), it->path());
  }
  if (ec) return;
  std::sort(children.begin(), children.end());
  for (const auto& [name, path] : children) {
    if (zw.error()) return;
    auto st = fs::status(path, ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      // A link to a folder could lead back up the tree (or anywhere); the
      // folder it leads to is not below this one, so it is not copied.
      if (!isFileSystemLink(path)) walkFolder(zw, path, prefix + name + "/");
      continue;
    }
    if (fs::is_regular_file(st)) addFileEntry(zw, path, prefix + name);
  }
}

}  // namespace

void copyOneFileToZip(ParallelZipWriter& zw, const fs::path& srcPath, const std::string& destFolder) {
  std::error_code ec;
  auto st = fs::status(srcPath, ec);
  // Only regular files: reading a pipe or a device would wait for ever.
  if (ec || !fs::is_regular_file(st)) return;
  addFileEntry(zw, srcPath, destFolder + "/" + utf8FromPath(srcPath.filename()));
}

void copyFolderRecursive(ParallelZipWriter& zw, const fs::path& srcDir, const std::string& destFolder) {
  std::error_code ec;
  if (!fs::is_directory(fs::status(srcDir, ec)) || ec) return;
  walkFolder(zw, srcDir, destFolder + "/");
}

void copyRegReferencedFiles(ParallelZipWriter& zw, const std::string& destFolder, const ValueMap& values) {
  for (const auto& [key, entry] : values) {
    if (entry.ValueType != 1 && entry.ValueType != 2) continue;
    if (auto path = parsePotentialPath(hexToUTF16String(entry.ValueHex)))
      copyOneFileToZip(zw, pathFromUtf8(*path), destFolder);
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

void backupAppShortcuts(ParallelZipWriter& zw, const StartMenuFolders& menus, const std::string& displayName,
                        const std::string& parentFolder) {
  const fs::path name = pathFromUtf8(sanitizeFileName(displayName));
  for (const fs::path& menu : {menus.systemMenu, menus.userMenu}) {
    if (menu.empty()) continue;
    copyFolderRecursive(zw, menu / name, parentFolder + "/startMenu");
  }
}

std::string parseBinaryPath(std::string_view cmdLine) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  size_t begin = cmdLine.find_first_not_of(kWhiteSpace);
  if (begin == std::string_view::npos) return "";
  std::string_view text = cmdLine.substr(begin, cmdLine.find_last_not_of(kWhiteSpace) - begin + 1);

  if (text.front() == '"') {
    size_t close = text.find('"', 1);
    return std::string(close == std::string_view::npos ? text.substr(1) : text.substr(1, close - 1));
  }
  size_t exe = toLowerAscii(text).find(".exe");
  if (exe == std::string::npos) {
    size_t blank = text.find(' ', 1);
    return std::string(blank == std::string_view::npos ? text : text.substr(0, blank));
  }
  size_t end = exe + 4;
  size_t blank = text.find(' ', end);
  return std::string(text.substr(0, blank == std::string_view::npos ? end : blank));
}

std::optional<std::string> parsePotentialPath(std::string_view text) {
  for (const auto& [token, folder] : commonEnvVars()) {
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

bool looksLikeFilePath(std::string_view text) {
  auto path = parsePotentialPath(text);
  if (!path) return false;
  std::error_code ec;
  auto st = fs::status(pathFromUtf8(*path), ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

}  // namespace pvx
