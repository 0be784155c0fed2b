#pragma once
// Helpers for the backup tests: temporary folders with small file trees,
// archives packed in memory and read back, and Python's zipfile as a second
// reader where it is installed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "backup/parallel_zip_writer.h"
#include "base/test_temp_dir.h"
#include "base/utf8_path.h"
#include "zip/zip_reader.h"

namespace pvx {

// The text in double quotes, as command lines quote paths with blanks.
inline std::string quoted(const std::string& text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

struct ReadEntry {
  std::string name;
  std::string data;
  int64_t modTime = 0;
};

// Reads every entry of an archive, failing the test when it is not sound.
inline std::vector<ReadEntry> readArchive(const std::string& archive) {
  std::vector<ReadEntry> out;
  auto reader = ZipReader::open(memorySource(archive));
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
