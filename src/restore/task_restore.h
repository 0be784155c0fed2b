#pragma once
// The restore of a scheduled task from the loaded archive, best effort as every item's.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "restore/restore_context.h"
#include "zip/zip_reader.h"

namespace pvx {

// A scheduled task: its files back in place, then registered with
// "schtasks.exe /Create /TN \\Name /XML FILE /F" from its exported definition
// or one found beside its recorded path. Fails when the task could not be
// registered (no definition, or schtasks failed); every problem is logged.
Status restoreTask(const RestoreContext& rc, const ZipReader& zip, const std::string& taskName,
                   const std::string& subFolder);

// The first file in dir, in name order, whose name in lower case ends in ".xml"
// and contains partialBase in lower case; nothing when there is none or dir
// cannot be listed.
std::optional<std::filesystem::path> findAnyXmlInDir(FileSystem& files, const std::filesystem::path& dir,
                                                     const std::string& partialBase);

// schtasks reads task definitions as UTF-16 with a byte-order mark, the form
// Windows keeps them in (Wine's reads no other, not even the UTF-8 files its
// own scheduler writes). For a definition in UTF-8, with or without a mark,
// the UTF-16LE form with a mark and its declared encoding set to "UTF-16";
// nothing for one that is UTF-16 already or not valid UTF-8, which schtasks
// gets as it is.
std::optional<Bytes> utf16TaskDefinition(std::string_view bytes);

}  // namespace pvx
