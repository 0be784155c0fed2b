#pragma once
// The process-wide logger: standard error, every line prefixed with the local
// date and time as "2006/01/02 15:04:05 ". There are no levels.

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pvx {

// Writes one line (a line feed is added). Safe to call from any thread.
void logLine(std::string_view message);

// The local date and time of a moment given in seconds since 1970. Safe to
// call from any thread.
std::tm localTime(long long unixSeconds);

// Formats the local-time prefix of a log line for the given time (seconds since 1970).
std::string logPrefix(long long unixSeconds);

// While alive, keeps a copy of every line this thread logs, with its prefix:
// the log of one piece of work, for its report. Nests; the innermost wins.
class ThreadLogCapture {
 public:
  ThreadLogCapture();
  ~ThreadLogCapture();
  ThreadLogCapture(const ThreadLogCapture&) = delete;
  ThreadLogCapture& operator=(const ThreadLogCapture&) = delete;
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
  std::vector<std::string>* outer_;
};

// Adds lines another thread logged (with their prefixes, already written out)
// to this thread's capture, if it has one: work handed to a helper thread
// reports in the log of the piece of work it belongs to.
void keepCapturedLines(std::vector<std::string>&& lines);

// Tests capture log lines (without prefix) through this hook; pass nullptr to
// restore writing to standard error.
void setLogSink(std::function<void(std::string_view)> sink);

}  // namespace pvx
