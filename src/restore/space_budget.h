#pragma once
// Whether the ticked items fit on the target machine, checked before anything
// is written: a fingerprint may declare far more data than it carries.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "restore/restore_context.h"
#include "zip/zip_reader.h"

namespace pvx {

// The declared (uncompressed) size of every entry below the item folders
// ("\\" read as "/"), added up; an entry below two of them counts twice.
uint64_t declaredSize(const ZipReader& zip, const std::vector<std::string>& itemFolders);

// Checks that the declared size of the items fits into the free space of the
// system drive (where programs, the Start Menu and the temporary folder lie)
// and of the drive of every file item's listed path. Fails with "the ticked
// items need N bytes, but only M bytes are free on PLACE", or with
// "cannot tell the free space on PLACE: %v".
Status checkFreeSpace(const RestoreContext& rc, const ZipReader& zip, const std::vector<std::string>& itemFolders,
                      const std::vector<std::string>& fileItemPaths);

}  // namespace pvx
