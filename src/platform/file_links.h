#pragma once
// Links in the file system: what a walk through folders must not enter.

#include <filesystem>

namespace pvx {

// Whether the path itself (not what it leads to) is a link to elsewhere: a
// symbolic link, or on Windows a junction or any other name-surrogate reparse
// point. Placeholders of cloud storage and other reparse points that hold their
// own data are not links. False when the path cannot be examined.
bool isFileSystemLink(const std::filesystem::path& path);

}  // namespace pvx
