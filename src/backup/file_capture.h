#pragma once
// Putting files of a machine (its FileSystem) into the fingerprint: one file, a folder with
// everything below it, the files that registry strings name, an application's
// Start Menu folders; and the path readers that find a program in a command
// line or a file in a registry text. What does not exist is left out without a
// word; what exists but cannot be listed, examined or read is logged with its
// path ("Could not pack ...") and counted, so the item's report can say so.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/inventories.h"
#include "inventory/records.h"
#include "platform/machine.h"
#include "zip/parallel_zip_writer.h"

namespace pvx {

// The header of an entry copied from a file of that status: its modification
// time, its size as the hint, read-only when its owner may not write it.
ZipEntryHeader fileEntryHeader(const std::string& name, const FileStatus& status);

// Stores the file as destFolder + "/" + its own name, with its size, time and
// attributes. A path that does not exist or is not a regular file (a folder, a
// pipe, a device) adds no entry; one that cannot be examined or opened adds no
// entry and is a problem. A file that fails while it is read keeps what was
// read and is a problem. Returns the number of problems, each logged.
size_t copyOneFileToZip(FileSystem& files, ParallelZipWriter& zw, const std::filesystem::path& srcPath,
                        const std::string& destFolder);

// Stores every file below the folder as destFolder + "/" + its path below the
// folder ("/" between elements), folder by folder, depth first, each folder's
// entries in the byte order of their names. Links to folders (symbolic links,
// junctions) are not followed; what is neither a folder nor a regular file is
// skipped. A folder that cannot be listed, or a file that cannot be examined,
// opened or read, is a problem: logged, counted in the result, and the walk
// goes on with the rest.
// With heldTopFiles, the regular files directly in the folder are not packed
// but listed there (in the order they would have been packed), for
// packHeldFiles to pack later. A folder below srcDir that leaveOut accepts
// (by its name and its path) is left out whole, without a word.
struct HeldFile {
  std::filesystem::path path;
  bool isLink = false;
  std::string name;  // the entry's name
};
using FolderFilter = std::function<bool(const std::string& name, const std::filesystem::path& path)>;
size_t copyFolderRecursive(FileSystem& files, ParallelZipWriter& zw, const std::filesystem::path& srcDir,
                           const std::string& destFolder, std::vector<HeldFile>* heldTopFiles = nullptr,
                           const FolderFilter& leaveOut = {});
// Packs the files copyFolderRecursive held back, as it would have packed them.
// Returns the number of problems, each logged.
size_t packHeldFiles(FileSystem& files, ParallelZipWriter& zw, const std::vector<HeldFile>& held);

// For each string value (types 1 and 2) whose text parsePotentialPath takes as
// a path, copyOneFileToZip of that path into destFolder.
void copyRegReferencedFiles(FileSystem& files, ParallelZipWriter& zw, const std::string& destFolder,
                            const ValueMap& values, const FolderTokens& folders);

// The programs folders of the Start Menu: all users' and the current user's.
struct StartMenuFolders {
  std::filesystem::path systemMenu;  // C:\ProgramData\Microsoft\Windows\Start Menu\Programs
  std::filesystem::path userMenu;    // APPDATA\Microsoft\Windows\Start Menu\Programs; empty without APPDATA
};
StartMenuFolders startMenuFolders(Environment& environment);

// Copies the Start Menu folders named exactly after the cleaned display name
// (all users' first, then the user's) into parentFolder + "/startMenu".
void backupAppShortcuts(FileSystem& files, ParallelZipWriter& zw, const StartMenuFolders& menus,
                        const std::string& displayName, const std::string& parentFolder);

// The path a registry text names, if it is taken as one: a leading folder token
// of folders ("%AppData%\x", matched ignoring case) expanded, a path
// with a drive letter ("C:\x", "C:/x") as it is, and on systems without drive
// letters an absolute path of the system. Relative and network paths, other
// variables and quoted texts are not paths. Existence is not checked.
std::optional<std::string> parsePotentialPath(std::string_view text, const FolderTokens& folders);

// Whether parsePotentialPath takes the text as a path that names an existing
// file system object (links followed) that is not a folder.
bool looksLikeFilePath(FileSystem& files, std::string_view text, const FolderTokens& folders);

}  // namespace pvx
