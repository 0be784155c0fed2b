#pragma once
// Applying a registry export from the archive with the system's "reg import",
// per-user identifiers rewritten to the current user's.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "platform/machine.h"
#include "restore/reg_filter.h"
#include "restore/target_rules.h"
#include "zip/zip_reader.h"

namespace pvx {

// The current user's SID in text form. Fails with "GetTokenUser failed: %v".
Result<std::string> getCurrentUserSid(Machine& machine);

// The file "reg import" reads exactly: UTF-16LE with a byte-order mark and
// CRLF line ends, from UTF-8 text with "\n" or "\r\n" line ends.
Bytes regFileBytesForImport(std::string_view utf8Text);

class Journal;

// Applies registry export text (UTF-8) with "reg.exe import", through a
// temporary UTF-16 file that is always removed again. Fails with the temporary
// file's error, "failed to write modified .reg: %v" or
// "reg import failed for NAME: %v\noutput=%s" (NAME: what the text is).
Status importRegText(Machine& machine, std::string_view utf8Text, const std::string& name);

// Imports the entry named regFilePath for the item scope: a missing entry is
// success with nothing imported. Otherwise the entry is read (an entry of more
// than 16 MiB is refused), its user SIDs are rewritten (a missing SID is
// logged and the text kept), it is filtered to what the item may own (see
// filterRegFile; each refused line is logged and added to refused), written to
// a temporary "*.reg" file, which is always removed again, and applied with
// "reg.exe import FILE". With paths, the old user's profile folders in string
// data are moved (see filterRegFile), and the number of values changed is
// logged. Errors: "failed to read .reg bytes: %v",
// "NAME: not a registry export (no header line)", the temporary file's error,
// "failed to write modified .reg: %v", "reg import failed for %s: %v\noutput=%s".
// adjust, when given, may change the filtered text before it is written, or
// return false to import nothing. With a journal, what the import will change
// is recorded first (nothing is imported when that fails: "the restore journal
// could not record it: %v"), and what it wrote afterwards. The keys left as
// this machine has them (FilteredRegFile::kept) are logged and, with kept,
// added to it.
Status importRegFileFromZip(Machine& machine, const ZipReader& zip, const std::string& regFilePath,
                            const RegScope& scope, Refusals& refused, const PathRewrite* paths = nullptr,
                            const std::function<bool(std::string& filteredText)>& adjust = {},
                            std::vector<std::string>* kept = nullptr, Journal* journal = nullptr);

// An import failure in words for the user: the error's first line, without the
// tool's output and the entry's name ("reg.exe ended with exit status 1").
std::string regImportReason(const Error& error);

}  // namespace pvx
