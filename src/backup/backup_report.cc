/*
 * Turns the record of a backup into plain text and stores it in a file of its own. reportStamp and
 * backupReportText make the two strings that saveBackupReport takes, and none of the three keeps
 * state between calls. Errors from the file system come back as a failed Result whose message
 * names the path.
 */
#include "backup/backup_report.h"

#include <cstdio>

#include "base/text.h"
#include "base/utf8_path.h"

namespace pvx {

namespace fs = std::filesystem;

namespace {

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

}  // namespace

std::string backupReportText(const BackupReport& r) {
  std::string out = "Portavex backup report\n";
  out += "Started: " + r.Started + "\n";
  out += "Fingerprint: " + r.FileName + ", " + std::to_string(r.SentBytes) + " bytes (" + formatSize(r.SentBytes) +
         ") sent\n";
  out += "Outcome: " + r.Outcome;
  if (!r.Reason.empty()) out.append(": ").append(r.Reason);
  out += "\n";
  out += std::string("Read from this machine: ") + formatSize(r.BytesRead) + " in " + seconds(r.Seconds) + "\n";
  out += std::string("\nItems (") + std::to_string(r.Items.size()) + "):\n";
  for (const auto& item : r.Items) {
    out += "  " + item.Outcome + ": " + item.Kind + " " + quotePath(item.Name) + ", " + formatSize(item.BytesRead) +
           " in " + seconds(item.Seconds);
    if (!item.Reason.empty()) out += "; " + item.Reason;
    out += "\n";
  }
  out += "\nLog:\n";
  for (const auto& line : r.LogLines) out += line + "\n";
  return out;
}

std::string reportStamp(const std::string& logPrefix) {
  std::string stamp;
  for (char c : logPrefix) {
    // The prefix "2026/12/15 14:35:00 " first becomes "2026-12-15-143500-"; the loop after this
    // one strips the dash left by the trailing space. Windows allows neither slashes nor colons in
    // a file name.
    if (c == '/' || c == ' ') {
      stamp += '-';
    } else if (c != ':') {
      stamp += c;
    }
  }
  while (!stamp.empty() && stamp.back() == '-') stamp.pop_back();
  return stamp;
}

Result<fs::path> saveBackupReport(FileSystem& files, const fs::path& folder, const std::string& stamp,
                                  const std::string& text) {
  // The first try has no number and the last ends in "-999".
  for (int n = 1; n < 1000; ++n) {
    std::string name = "portavex-backup-";
    name += stamp;
    if (n > 1) name.append("-").append(std::to_string(n));
    name += ".log";
    const fs::path path = folder / name;
    // A name that exists leads to the next number, and only a clear "not found" goes on to create
    // the file. Another error ends the search, since it doesn't tell whether the name is free.
    if (auto present = files.status(path); present || !present.error().isNotFound()) {
      if (!present) return fail(std::string("Cannot look at ") + utf8FromPath(path) + ": " + present.error().message);
      continue;
    }
    auto file = files.createNew(path);
    if (!file) return fail(std::string("Cannot create ") + utf8FromPath(path) + ": " + file.error().message);
    Status written = (*file)->write(text.data(), text.size());
    // Closing can fail too, so the path is returned only after both steps succeeded.
    if (written) written = (*file)->close();
    if (!written) return fail(std::string("Cannot write ") + utf8FromPath(path) + ": " + written.error().message);
    return path;
  }
  return fail("Every report name for " + stamp + " is taken in " + utf8FromPath(folder));
}

}  // namespace pvx
