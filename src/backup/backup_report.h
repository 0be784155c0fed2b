#pragma once
// The record a backup leaves beside the program: every item with what became
// of it and why, its size and time, the fingerprint's end, and the log lines
// the run printed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file_system.h"

namespace pvx {

struct ReportItem {
  std::string Kind;     // "Application", "Service", "Task", "Variable", "File or folder"
  std::string Name;     // as the selection page showed it
  std::string Outcome;  // "moved", "skipped", "failed" or "not packed"
  std::string Reason;   // why, where there is something to say
  uint64_t BytesRead = 0;
  double Seconds = 0;
  uint64_t Files = 0;                   // entries it put in the fingerprint
  std::vector<std::string> LogLines{};  // what the program logged while packing it
};

struct BackupReport {
  std::string Started;   // local date and time, as log lines carry it
  std::string FileName;  // "fingerprint.dat" or "fingerprint.zip"
  std::string Outcome;   // "complete", "failed" or "abandoned"
  std::string Reason;    // why it failed or was abandoned
  uint64_t BytesRead = 0;
  uint64_t SentBytes = 0;
  double Seconds = 0;
  std::vector<ReportItem> Items;
  std::vector<std::string> LogLines;
};

// The report as the text of its file.
std::string backupReportText(const BackupReport& report);

// Writes the text to folder/portavex-backup-<stamp>.log, or with "-2", "-3"
// ... before ".log" when that name is taken; never replaces a file. Returns
// the path, or the system's reason for failing.
Result<std::filesystem::path> saveBackupReport(FileSystem& files, const std::filesystem::path& folder,
                                               const std::string& stamp, const std::string& text);

// "2026-12-15-143500" from a log line's prefix "2026/12/15 14:35:00 ".
std::string reportStamp(const std::string& logPrefix);

}  // namespace pvx
