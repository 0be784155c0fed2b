#pragma once
// Test helpers for the restore: a fresh folder, small archives built with the
// zip writer, and the log lines written meanwhile.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/test_temp_dir.h"
#include "base/utf8_path.h"
#include "zip/zip_reader.h"
#include "zip/zip_test_support.h"
#include "zip/zip_writer.h"

namespace pvx::testing {

using ::pvx::TempDir;

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// An archive in memory, built entry by entry.
class ArchiveBuilder {
 public:
  ArchiveBuilder() : sink_(bytes_), writer_(sink_) {}
  // A generated entry: no time.
  ArchiveBuilder& add(const std::string& name, std::string_view data) {
    EXPECT_TRUE(addWholeEntry(writer_, ZipEntryHeader{name}, data));
    return *this;
  }
  // An entry copied from a file modified at the given time.
  ArchiveBuilder& addFile(const std::string& name, std::string_view data, int64_t modTime) {
    ZipEntryHeader header{name};
    header.fromFile = true;
    header.modTime = modTime;
    header.sizeHint = data.size();
    EXPECT_TRUE(addWholeEntry(writer_, header, data));
    return *this;
  }
  // The finished archive's bytes.
  std::string bytes() {
    if (!closed_) {
      EXPECT_TRUE(writer_.close());
      closed_ = true;
    }
    return bytes_;
  }
  ZipReader reader() {
    auto zip = ZipReader::open(memoryFile(bytes()));
    if (!zip) {
      ADD_FAILURE() << zip.error().message;
      abort();
    }
    return std::move(*zip);
  }

 private:
  std::string bytes_;
  StringSink sink_;
  ZipWriter writer_;
  bool closed_ = false;
};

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

}  // namespace pvx::testing
