/*
 * Builds the text of a run's report and saves it under a name made from the start time.
 * restoreReportText only puts the string together, with CRLF line ends, and saveRestoreReport
 * writes the text it is given without looking into it.
 */
#include "restore/restore_report.h"

#include <cstdio>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "platform/file_io.h"
#include "platform/file_system.h"

namespace pvx {
namespace fs = std::filesystem;

namespace {

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

}  // namespace

std::string restoreReportText(std::time_t startedAt, double runSeconds, const std::vector<ItemResult>& results,
                              const std::vector<std::string>& logLines, std::string_view run) {
  // Indexed by the numeric value of ItemOutcome. The heading reads 0 as restored, 1 as skipped and
  // 2 as failed, so the enum's order matters here and a fifth outcome needs a larger array.
  size_t counts[4] = {};
  uint64_t bytes = 0;
  for (const auto& r : results) {
    ++counts[static_cast<int>(r.outcome)];
    bytes += r.bytes;
  }
  std::string out = "Portavex " + std::string(run) + " report\r\n";
  std::string start = logPrefix(static_cast<long long>(startedAt));
  // The prefix's last character is cut off so that the comma follows the time directly.
  out += "Started: " + start.substr(0, start.size() - 1) + ", took " + seconds(runSeconds) + "\r\n";
  // Kept items are named in the heading only when there are some.
  const size_t kept = counts[static_cast<int>(ItemOutcome::Kept)];
  out += "Items: " + std::to_string(results.size()) + " (" + std::to_string(counts[0]) + " restored, " +
         (kept ? std::to_string(kept) + " kept, " : std::string()) + std::to_string(counts[1]) + " skipped, " +
         std::to_string(counts[2]) + " failed), " + formatSize(bytes) + " written\r\n";
  out += results.empty() ? "Nothing was selected.\r\n" : "\r\n";
  for (const auto& r : results) {
    out += std::string(outcomeText(r.outcome)) + ": " + r.kind + " " + r.name + " (" + formatSize(r.bytes) +
           " written, " + seconds(r.seconds) + ")\r\n";
    for (const auto& p : r.problems) out += "    " + p + "\r\n";
    for (const auto& n : r.notes) out += "    " + n + "\r\n";
  }
  out += "\r\nLog:\r\n";
  for (const auto& line : logLines) {
    // Multi-line entries (a tool's output) keep their shape.
    for (char c : line) {
      // Dropping each CR and adding one before each LF gives the same "a\r\nb" for "a\nb" and
      // "a\r\nb".
      if (c == '\r') continue;
      if (c == '\n') out += '\r';
      out += c;
    }
    out += "\r\n";
  }
  return out;
}

Result<fs::path> saveRestoreReport(FileSystem& files, const fs::path& dir, std::time_t startedAt,
                                   const std::string& text, std::string_view run) {
  std::tm tm = localTime(static_cast<long long>(startedAt));
  char stamp[32];
  // tm counts years from 1900 and months from 0: 5 March 2024, 14:07:09 becomes 20240305-140709.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  Error last;
  for (int n = 1; n <= 20; ++n) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely on the one-line form.
    std::string name = "portavex-";
    name += run;
    name += '-';
    name += stamp;
    if (n > 1) {
      name += '-';
      name += std::to_string(n);
    }
    name += ".log";
    fs::path path = dir / pathFromUtf8(name);
    auto file = files.createNew(path);
    if (!file) {
      last = file.error();
      // Something already has this name, so the next number is tried; with nothing there the error
      // has another cause and is returned.
      if (files.status(path)) continue;
      return fail(last);
    }
    Status written = (*file)->write(text.data(), text.size());
    if (written) written = (*file)->close();
    if (!written) {
      // The handle is let go before the removal, as Windows can refuse to delete an open file; no
      // half-written report should stay.
      file->reset();
      (void)files.remove(path);
      return fail(written.error());
    }
    return files.absolute(path).value_or(path);
  }
  return fail(last);
}

}  // namespace pvx
