#pragma once
// Tests' view of the log: every line logged from any thread while it lives.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace pvx {

// Collects log lines (without their prefix) while it lives.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines that begin with the text.
  std::vector<std::string> startingWith(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.starts_with(text)) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace pvx
