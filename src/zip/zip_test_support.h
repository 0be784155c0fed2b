#pragma once
// Data, sinks and archives in memory shared by the archive tests, and Python's
// zipfile as a second reader where it is installed.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/test_temp_dir.h"
#include "zip/deflater.h"
#include "zip/parallel_zip_writer.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace pvx {

// Bytes that do not compress, the same for the same seed.
inline std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Text that compresses well.
inline std::string textBytes(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) {
    s += "line ";
    s += std::to_string(i % 977);
    s += " of some repetitive text\n";
  }
  s.resize(n);
  return s;
}

// A sink that takes `budget` bytes and then fails, as a full disk or a
// closed connection does.
class FailingSink : public OutputSink {
 public:
  explicit FailingSink(size_t budget) : budget_(budget) {}
  Status write(const void*, size_t size) override {
    if (size > budget_) return fail("the sink is full");
    budget_ -= size;
    return ok();
  }

 private:
  size_t budget_;
};

// Adds an entry to the zip writer as the parallel writer does, compressed here
// in one piece: archives in any shape, such as a name twice or an entry after
// a failure, which the parallel writer would not make.
inline Status addWholeEntry(ZipWriter& w, const ZipEntryHeader& header, std::string_view data) {
  thread_local std::unique_ptr<Deflater> deflater = std::move(Deflater::create().value());
  DeflateBuffer out;
  if (auto s = deflater->compress({}, data, true, out); !s) return s;
  if (auto s = w.beginDeflatedEntry(header); !s) return s;
  if (auto s = w.writeDeflated(out.data.get(), out.size); !s) return s;
  const auto crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  return w.endDeflatedEntry(crc, data.size());
}

struct ReadEntry {
  std::string name;
  std::string data;
  int64_t modTime = 0;
};

// Reads every entry of an archive, failing the test when it is not sound.
inline std::vector<ReadEntry> readArchive(const std::string& archive) {
  std::vector<ReadEntry> out;
  auto reader = ZipReader::open(memoryFile(archive));
  EXPECT_TRUE(reader) << (reader ? "" : reader.error().message);
  if (!reader) return out;
  for (const auto& e : reader->entries()) {
    auto data = reader->readEntry(e);
    EXPECT_TRUE(data) << e.name;
    out.push_back({e.name, data ? *data : "", e.modTime});
  }
  return out;
}

inline std::vector<std::string> entryNames(const std::vector<ReadEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// Packs with the given steps into an archive in memory.
inline std::string packArchive(const std::function<void(ParallelZipWriter&)>& steps, size_t threads = 2) {
  std::string out;
  StringSink sink(out);
  ZipWriter zip(sink);
  auto zw = ParallelZipWriter::create(zip, threads);
  EXPECT_TRUE(zw);
  if (!zw) return out;
  steps(**zw);
  EXPECT_TRUE((*zw)->flush());
  EXPECT_TRUE(zip.close());
  return out;
}

// Python's zipfile must open the archive and find every CRC-32 right. Skipped
// where there is no Python (the Windows tests under Wine).
inline void expectPythonZipfileAccepts(const std::string& archive) {
  const std::filesystem::path python = "/usr/bin/python3";
  // A Windows build sees no absolute path here (there is no drive), and Wine's
  // shell cannot start the host's programs.
  if (!python.is_absolute() || !std::filesystem::exists(python)) return;
  TempDir dir;
  auto file = dir / "archive.zip";
  std::ofstream(file, std::ios::binary) << archive;
  std::string cmd = python.string() +
                    " -c \"import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)\" '" +
                    file.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "Python's zipfile refused the archive";
}

}  // namespace pvx
