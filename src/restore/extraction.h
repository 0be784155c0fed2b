#pragma once
// Reading the loaded archive: entries by exact name, JSON entries into
// records, and extraction of everything below a name prefix into a folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/utf8_path.h"
#include "restore/restore_context.h"
#include "zip/zip_reader.h"

namespace pvx {

// The entry name of a file inside an item folder: the folder with "\\" turned
// into "/", repeated separators, "." elements and a trailing "/" removed, then
// "/" and the own name.
std::string joinZipName(std::string_view subFolder, std::string_view ownName);

// The first entry, in stored order, whose name equals name byte for byte; nullptr if none.
const ZipEntry* findZipFile(const ZipReader& zip, std::string_view name);

// Reads the whole data of an entry found by name. Fails with "not found: NAME"
// for a missing entry, else with the reader's error.
Result<std::string> readZipFileText(const ZipReader& zip, const std::string& zipPath);

// Decodes the first JSON value of the entry into the record (members matched
// ignoring case). Fails with "not found: NAME", the reader's error or the
// decoder's error; on a decoding error out keeps what was decoded before it.
template <class Record>
Status readJsonFromZip(const ZipReader& zip, const std::string& zipPath, Record& out) {
  auto text = readZipFileText(zip, zipPath);
  if (!text) return fail(text.error());
  auto json = parseJsonPrefix(*text);
  if (!json) return fail(json.error());
  return fromJson(*json, out);
}

// Creates the folder and every missing folder above it, as createFolders does;
// with a journal each missing folder is recorded first, the highest first.
// Fails, making nothing, when the journal cannot record them.
Status createFoldersRecorded(const std::filesystem::path& folder, Journal* journal);

// Extracts every entry whose name begins with the prefix ("\\" read as "/", a
// final "/" added when missing) below destDir, creating folders as needed. An
// entry whose rest would leave destDir or names a device (see entryTarget) is
// refused: nothing is written for it, and the returned error lists every
// refused entry with its reason ("refused NAME: REASON; ..."). A file that
// cannot be written is logged as "Failed to extract %s to %s: %v", told to the
// observer as "TARGET: REASON", and the rest goes on.
//
// Files are written in parallel, one thread per core, each folder made once.
// The log and the observer still hear of the files in the archive's order, on
// the calling thread; only the bytes written reach the observer from the
// workers, one call at a time. Entries for one place (the same name twice, a
// file where a later entry needs a folder) are written one after the other, so
// the outcome is the one of writing them in order.
Status restoreFolderFromZip(const ZipReader& zip, std::string_view zipPrefix, const std::filesystem::path& destDir,
                            RestoreObserver* observer = nullptr, ExistingFiles existing = ExistingFiles::Overwrite);

// The restore form's choice ("overwrite", "newer", "skip"); a form without
// one overwrites. Nothing for any other value.
std::optional<ExistingFiles> existingFilesChoice(const std::vector<std::string>& formValues);
const char* existingFilesText(ExistingFiles choice);  // "overwrite", "keep the newer", "skip existing"

// Why the file already on this machine, last changed at targetSeconds, stays
// instead of the fingerprint's copy from entrySeconds (0: the copy carries no
// time); nothing when the copy takes its place. Both are compared in whole
// seconds, the precision the fingerprint keeps (and Windows builds of the
// C library report).
std::optional<std::string> reasonToKeep(ExistingFiles choice, int64_t targetSeconds, int64_t entrySeconds);

// Writes the entry's data to a new file in destPath's folder and, once all of
// it arrived (its size counted here, its CRC-32 checked by the reader as the
// data streams through, before it reports the end), puts that file in place of
// destPath in one step, with the entry's time as its access and modification
// time. A file larger than one write gets its size before the data; each gets
// its times before it is closed and is put in place through its open handle,
// so each file is opened once and written in one pass. A damaged entry, a full
// disk, a file held open by another program or a killed process therefore
// never leave a cut-off file where an intact one was. Fails, with the reason in
// words ("the copy in the fingerprint is damaged (...)", "could not be written
// (...)", "could not be replaced (...)", "it is read-only", each followed by
// "; the file already there was left as it was" when there was one), when
// the entry cannot be read whole, the file not written or not put in place;
// the new file is removed then. The observer hears of the bytes as written.
// With the observer's journal the file is recorded before it takes its place,
// and the one it replaces is moved into the journal ("could not be replaced
// (the restore journal could not record it: ...)" when that fails).
//
// A file that exists already is first weighed by the choice (see
// reasonToKeep): when it stays, nothing is written, the observer is told
// "PATH: REASON" as a note and the result is success.
Status extractOneFile(const ZipReader& zip, const ZipEntry& entry, const std::filesystem::path& destPath,
                      RestoreObserver* observer = nullptr, ExistingFiles existing = ExistingFiles::Overwrite);

// Restores a file item: everything below its item folder goes into the parent
// folder of the path it was listed under, and only below that path's last
// element (a drive root's entries anywhere below the root). Fails when the
// listed path is not absolute or names a device (nothing is written then), or
// with the refused entries, as restoreFolderFromZip does; everything else is
// extracted, and files that cannot be written go to the observer.
Status restoreSingleFile(const ZipReader& zip, const std::string& originalPath, const std::string& subFolder,
                         RestoreObserver* observer = nullptr, ExistingFiles existing = ExistingFiles::Overwrite);

}  // namespace pvx
