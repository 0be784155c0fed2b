#pragma once
// The record a restore run leaves beside the fingerprint: every item with its
// outcome, reasons, size and time, then the lines the program logged meanwhile.

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_system.h"
#include "restore/restore_run.h"

namespace pvx {

// The report's text: a heading with the start time and the totals, one block
// per item ("restored", "kept", "skipped" or "failed", what was written, how long it
// took, each problem on a line of its own), then the log lines as logged.
// An undo's report has "undo" in its heading; its items are "restored" to
// their state before the restore.
std::string restoreReportText(std::time_t startedAt, double seconds, const std::vector<ItemResult>& results,
                              const std::vector<std::string>& logLines, std::string_view run = "restore");

// Saves the text as "portavex-<run>-YYYYMMDD-HHMMSS.log" (local time of
// startedAt; "-2", "-3", ... added when that name is taken) in dir, never
// over an existing file. Returns the file's path, or the system's error.
Result<std::filesystem::path> saveRestoreReport(FileSystem& files, const std::filesystem::path& dir,
                                                std::time_t startedAt, const std::string& text,
                                                std::string_view run = "restore");

}  // namespace pvx
