/*
 * Writes log lines to a sink or to standard error and copies them to the calling thread's
 * innermost capture. The sink is shared under globalLogMutex; the capture pointer is thread-local
 * and needs no lock.
 */
#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace pvx {
namespace {
std::mutex globalLogMutex;
std::mutex localtimeMutex;  // std::localtime shares one buffer on some systems
std::function<void(std::string_view)> globalLogSink;
thread_local std::vector<std::string>* threadCapture = nullptr;
}  // namespace

// Saves the outer capture before replacing it, and the destructor puts it back, so captures must
// end in reverse order on the thread that made them.
ThreadLogCapture::ThreadLogCapture() : outer_(threadCapture) { threadCapture = &lines_; }
ThreadLogCapture::~ThreadLogCapture() { threadCapture = outer_; }

void keepCapturedLines(std::vector<std::string>&& lines) {
  if (!threadCapture) return;
  for (auto& line : lines) threadCapture->push_back(std::move(line));
}

std::tm localTime(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::lock_guard lock(localtimeMutex);
  return *std::localtime(&t);
}

std::string logPrefix(long long unixSeconds) {
  const std::tm tm = localTime(unixSeconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void logLine(std::string_view message) {
  std::string line = logPrefix(static_cast<long long>(std::time(nullptr)));
  line.append(message);
  if (threadCapture) threadCapture->push_back(line);
  std::lock_guard lock(globalLogMutex);
  if (globalLogSink) {
    // Runs with globalLogMutex held, so a sink must not call logLine or setLogSink: the mutex is
    // not recursive.
    globalLogSink(message);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void setLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(globalLogMutex);
  globalLogSink = std::move(sink);
}

}  // namespace pvx
