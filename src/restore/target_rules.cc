/*
 * Turns names from a fingerprint into places on this machine, or into an error that says why not.
 * elementRefusal judges a single path element, and both entryTarget, which builds a path below a
 * given folder, and recordedPlace, which takes a whole absolute path, split their input and ask it
 * about the elements. dataFolderPlace and fileItemPlace build on those two. Apart from
 * dataFolderPlace, which looks up a root folder through the environment, the checks work on the
 * text alone and do not look at the disk.
 */
#include "restore/target_rules.h"

#include <array>

#include "base/text.h"
#include "base/utf8_path.h"
#include "fingerprint/layout.h"
#include "inventory/app_data.h"

namespace pvx {
namespace fs = std::filesystem;

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::string_view trimTrailingDotsAndBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// Windows opens the device for its name followed by anything after a dot, and
// drops blanks before that dot: "nul .txt" is NUL.
bool isDeviceName(std::string_view element) {
  // Cut at the first dot, not the last: "nul.tar.gz" gives "nul", while "x.COM1" gives "x" and
  // passes.
  std::string_view base = element.substr(0, element.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string lower = toLowerAscii(base);
  for (const char* name : {"con", "prn", "aux", "nul", "conin$", "conout$"})
    if (lower == name) return true;
  // Only one digit may follow: "com9" leaves "9" and is a device, "com10" leaves "10" and is an
  // ordinary name.
  if (lower.size() < 4 || (!lower.starts_with("com") && !lower.starts_with("lpt"))) return false;
  std::string_view number = std::string_view(lower).substr(3);
  // The superscript digits count as well: COM¹ is a serial port.
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" || number == "\xC2\xB2" ||
         number == "\xC2\xB3";
}

// Folders below the Start Menu's Programs that the shell gives a meaning of its
// own: what lies in StartUp runs at every logon.
constexpr std::array<std::string_view, 12> kShellFolders = {
    "startup",
    "administrative tools",
    "accessories",
    "accessibility",
    "maintenance",
    "system tools",
    "windows accessories",
    "windows administrative tools",
    "windows system",
    "windows tools",
    "windows ease of access",
    "windows powershell",
};

}  // namespace

std::optional<std::string> elementRefusal(std::string_view element) {
  // Catches "..", but also ". ." and "...", since Windows drops trailing dots and blanks. An empty
  // element is refused too, so callers skip those first.
  if (element.find_first_not_of(". ") == std::string_view::npos) return quotePath(element) + " leaves its folder";
  if (element.find(':') != std::string_view::npos) return quotePath(element) + " holds a colon";
  if (isDeviceName(element)) return quotePath(element) + " names a device";
  return std::nullopt;
}

Result<fs::path> entryTarget(const fs::path& destDir, std::string_view rest) {
  if (rest.empty()) return fail("an empty name");
  if (isSeparator(rest.front())) return fail(quotePath(rest) + " is an absolute name");
  fs::path target = destDir;
  bool any = false;
  // Runs up to and including rest.size() so that the last element, which no separator ends, is
  // handled like the others. "a//b" gives "a", "" and "b", and the empty one is dropped.
  for (size_t i = 0; i <= rest.size();) {
    size_t end = i;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    std::string_view element = rest.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (auto refusal = elementRefusal(element)) return fail(*refusal);
    target /= pathFromUtf8(std::string(element));
    any = true;
  }
  // Reached for names such as "." or "./", which would otherwise yield destDir itself as the
  // target.
  if (!any) return fail(quotePath(rest) + " names no file");
  return target;
}

Result<fs::path> recordedPlace(std::string_view recorded) {
  for (std::string_view prefix : {"\\\\.\\", "\\\\?\\", "//./", "//?/", "\\??\\"})
    if (recorded.starts_with(prefix)) return fail(quotePath(recorded) + " is a device or namespace path");
  fs::path path = pathFromUtf8(std::string(recorded));
  // On Windows "C:docs" and "\docs" fail here as well: each depends on a current folder or drive.
  if (recorded.empty() || !path.is_absolute()) return fail(quotePath(recorded) + " is not an absolute path");
  // Elements split at both separators, as Windows reads them.
  std::string relative = utf8FromPath(path.relative_path());
  for (size_t i = 0; i <= relative.size();) {
    size_t end = i;
    while (end < relative.size() && !isSeparator(relative[end])) ++end;
    std::string_view element = std::string_view(relative).substr(i, end - i);
    i = end + 1;
    // Only empty elements are skipped. Unlike in entryTarget, a "." goes on to elementRefusal and
    // fails the path.
    if (element.empty()) continue;
    if (auto refusal = elementRefusal(element)) return fail(quotePath(recorded) + ": " + *refusal);
  }
  return path;
}

Result<fs::path> dataFolderPlace(Environment& environment, const AppDataFolder& folder) {
  auto root = dataRootFolder(environment, folder.Root);
  if (!root) return fail("the data folder " + quote(folder.Below) + " has no known place (" + quote(folder.Root) + ")");
  // The root comes from this machine's environment and is taken as it is; only the recorded part
  // below it is checked.
  auto place = entryTarget(pathFromUtf8(*root), folder.Below);
  if (!place) return fail("the data folder " + quote(folder.Below) + ": " + place.error().message);
  return place;
}

Result<FileItemPlace> fileItemPlace(std::string_view listedPath) {
  auto path = recordedPlace(listedPath);
  if (!path) return fail(path.error());
  // "C:\data\docs\" is stored as docs, like "C:\data\docs".
  fs::path selected = *path;
  while (!selected.has_filename() && selected.has_relative_path()) selected = selected.parent_path();
  // A drive root has no file name and no relative path, so the loop leaves it alone, and its
  // parent_path is the root itself.
  return FileItemPlace{selected.parent_path(), fileItemName(selected).top};
}

Result<std::string> startMenuFolderName(std::string_view listedName) {
  std::string name = listedName.empty() ? "UnnamedApp" : sanitizeFileName(listedName);
  if (isDeviceName(name)) return fail("the Start Menu folder " + quotePath(name) + " names a device");
  // Compared without trailing dots and blanks because Windows drops them when it makes the folder:
  // "Startup. ." would become StartUp. The name that is returned keeps them.
  const std::string folded = foldCase(trimTrailingDotsAndBlanks(name));
  for (std::string_view special : kShellFolders)
    if (folded == special)
      return fail("the Start Menu folder " + quotePath(name) + " is one of the shell's own folders");
  return name;
}

Status Refusals::status() const {
  if (lines_.empty()) return ok();
  std::string message;
  for (const auto& line : lines_) {
    if (!message.empty()) message += "; ";
    message += line;
  }
  return fail(message);
}

}  // namespace pvx
