// Writes a zip of a 1 GiB folder tree shaped like an application's
// installation (about 40% of its bytes incompressible) as the builder does,
// unsealed and sealed into the container (version 2, and the version-1 text
// for comparison), against `zip -r -6` of the same tree in the same run.
// Prints wall times, their ratios, archive sizes and each run's peak memory.
// Then the container alone: the tree's archive sealed in either version and
// opened again into a scratch file, with rates and sizes. The tree is
// generated once under build/bench-data and reused.
//
// Usage: zip_bench [TREE_MIB]   (default 1024)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "backup/file_capture.h"
#include "base/thread_pool.h"
#include "fingerprint/container.h"
#include "zip/parallel_zip_writer.h"
#include "zip/zip_writer.h"

namespace fs = std::filesystem;
using namespace pvx;

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint32_t kSeed = 20240611;

const char* const kWords[] = {"the",    "of",     "and",    "to",     "in",      "config", "module", "render",
                              "buffer", "thread", "window", "layout", "format",  "value",  "index",  "table",
                              "string", "error",  "return", "static", "const",   "void",   "size",   "count",
                              "offset", "handle", "stream", "update", "version", "license"};

// Text like source files and logs: compresses about 4:1.
void fillText(std::mt19937_64& rng, std::string& out, size_t size) {
  out.clear();
  while (out.size() < size) {
    out.append(rng() % 4 * 4, ' ');
    for (int n = 4 + rng() % 12; n > 0; --n) {
      out += kWords[rng() % std::size(kWords)];
      out += ' ';
    }
    if (rng() % 5 == 0) out += "// " + std::to_string(rng() % 1000000);
    out += ";\n";
  }
  out.resize(size);
}

// Structured binary like code and tables: zero runs, small fields, names.
void fillBinary(std::mt19937_64& rng, std::string& out, size_t size) {
  out.clear();
  while (out.size() < size) {
    uint64_t kind = rng() % 10;
    if (kind < 3) {
      out.append(4 + rng() % 60, '\0');
    } else if (kind < 7) {
      uint64_t v = rng();
      out.append(reinterpret_cast<const char*>(&v), 2 + rng() % 6);
    } else {
      out += kWords[rng() % std::size(kWords)];
      out += '\0';
    }
  }
  out.resize(size);
}

// Media and packed resources: random bytes.
void fillRandom(std::mt19937_64& rng, std::string& out, size_t size) {
  out.resize(size);
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, size - i));
  }
}

// Many small files, some medium, a few large, in nested folders.
void makeTree(const fs::path& root, uint64_t total) {
  std::mt19937_64 rng(kSeed);
  std::string data;
  uint64_t written = 0, incompressible = 0;
  for (int i = 0; written < total; ++i) {
    uint64_t r = rng() % 100;
    uint64_t size = r < 70   ? 200 + rng() % (64 << 10)
                    : r < 95 ? (64 << 10) + rng() % (4 * kMiB)
                             : (16 + rng() % 48) * kMiB;
    size = std::min(size, total - written);
    // Keep the incompressible share near 40% of the bytes.
    bool packed = incompressible < written * 2 / 5 ? rng() % 2 == 0 : rng() % 8 == 0;
    const char* ext = packed ? ".pak" : rng() % 2 ? ".txt" : ".dll";
    if (packed) {
      fillRandom(rng, data, size);
      incompressible += size;
    } else if (ext[1] == 't') {
      fillText(rng, data, size);
    } else {
      fillBinary(rng, data, size);
    }
    fs::path dir = root / ("d" + std::to_string(i % 7)) / ("s" + std::to_string(i % 23));
    fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ext), std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(size));
    written += size;
  }
  std::printf("tree: %.0f MiB, %.0f%% incompressible\n", double(written) / kMiB,
              100.0 * double(incompressible) / double(written));
}

class NullSink : public OutputSink {
 public:
  Status write(const void*, size_t) override { return ok(); }
};

class FileSink : public OutputSink {
 public:
  explicit FileSink(const fs::path& p) : f_(std::fopen(p.c_str(), "wb")) { std::setvbuf(f_, nullptr, _IOFBF, 1 << 20); }
  ~FileSink() override { std::fclose(f_); }
  Status write(const void* data, size_t size) override {
    return std::fwrite(data, 1, size, f_) == size ? ok() : fail("write failed");
  }

 private:
  FILE* f_;
};

// Adds every file below root as the builder packs a folder: through the
// parallel writer, with as many compressing threads as the machine has.
Status zipTree(const fs::path& root, OutputSink& out) {
  ZipWriter zip(out);
  auto zw = ParallelZipWriter::create(zip, ThreadPool::hardwareThreads());
  if (!zw) return fail(zw.error());
  auto disk = makeDiskFileSystem();
  if (size_t problems = copyFolderRecursive(*disk, **zw, root, "tree"); problems > 0)
    return fail(std::to_string(problems) + " files could not be packed");
  if (auto s = (*zw)->flush(); !s) return s;
  return zip.close();
}

struct Measure {
  double seconds = 0;  // wall time
  double cpu = 0;      // user and system time
  long peakKiB = 0;
  uint64_t bytes = 0;
};

// Runs the work in a child process, so each run's peak memory is its own.
Measure measure(const std::function<int()>& work, const fs::path& output, bool keep = false) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(work());
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peakKiB = ru.ru_maxrss;
  m.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::error_code ec;
  m.bytes = fs::file_size(output, ec);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "run failed\n");
    std::exit(1);
  }
  if (!keep) fs::remove(output, ec);
  return m;
}

// Streams a file through a sink in pieces of 1 MiB.
bool copyInto(const fs::path& file, OutputSink& out) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(kMiB);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0 && !out.write(buf.data(), static_cast<size_t>(in.gcount()))) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const fs::path data = fs::path(PORTAVEX_BENCH_DATA) / ("zip-tree-" + std::to_string(mib));
  const fs::path tree = data / "tree";
  if (!fs::exists(data / "complete")) {
    fs::remove_all(data);
    makeTree(tree, mib * kMiB);
    std::ofstream(data / "complete") << kSeed;
  }
  // Read the tree once so that every run finds it in the page cache.
  {
    std::vector<char> buf(kMiB);
    for (const auto& e : fs::recursive_directory_iterator(tree))
      if (e.is_regular_file())
        for (std::ifstream in(e.path(), std::ios::binary);
             in.read(buf.data(), static_cast<std::streamsize>(buf.size()));) {
        }
  }

  const fs::path out = data / "out.zip";
  auto infozipRun = [&] {
    if (chdir(tree.c_str()) != 0) return 1;
    execlp("zip", "zip", "-q", "-r", "-6", out.c_str(), ".", static_cast<char*>(nullptr));
    return 127;
  };
  auto plainRun = [&] {
    FileSink sink(out);
    return zipTree(tree, sink) ? 0 : 1;
  };
  const ContainerKey key{};
  auto sealedRun = [&] {
    FileSink sink(out);
    auto sealer = ChunkSealer::create({key, {}}, sink);
    if (!sealer) return 1;
    if (!zipTree(tree, **sealer)) return 1;
    return (*sealer)->finish() ? 0 : 1;
  };
  auto sealedV1Run = [&] {
    FileSink sink(out);
    auto sealer = GcmSealer::create(key, sink);
    if (!sealer) return 1;
    if (!zipTree(tree, **sealer)) return 1;
    return (*sealer)->finish() ? 0 : 1;
  };
  // The machine is shared: interleave the runs and keep each one's best.
  Measure infozip, plain, sealed, sealedV1;
  auto best = [](Measure& b, const Measure& m) {
    if (b.seconds == 0 || m.seconds < b.seconds) b = m;
  };
  for (int round = 0; round < 2; ++round) {
    best(infozip, measure(infozipRun, out));
    best(plain, measure(plainRun, out));
    best(sealed, measure(sealedRun, out));
    best(sealedV1, measure(sealedV1Run, out));
  }

  auto row = [](const char* what, const Measure& m) {
    std::printf("%-22s %7.1f s wall %7.1f s cpu  %8.1f MiB  peak %6.1f MiB\n", what, m.seconds, m.cpu,
                double(m.bytes) / kMiB, m.peakKiB / 1024.0);
  };
  row("zip -r -6", infozip);
  row("zip writer", plain);
  row("zip writer, sealed", sealed);
  row("zip writer, sealed v1", sealedV1);
  std::printf("zip writer / zip -r -6: %.2f wall, %.2f cpu\n", plain.seconds / infozip.seconds,
              plain.cpu / infozip.cpu);
  std::printf("sealed / unsealed:      %.2f wall, %.2f cpu (sealing adds %.1f%% wall, %.1f%% cpu)\n",
              sealed.seconds / plain.seconds, sealed.cpu / plain.cpu, 100.0 * (sealed.seconds / plain.seconds - 1),
              100.0 * (sealed.cpu / plain.cpu - 1));

  // The container alone, from the archive in the page cache.
  const fs::path archive = data / "archive.zip", v1 = data / "v1.dat", v2 = data / "v2.dat";
  {
    FileSink sink(archive);
    if (!zipTree(tree, sink)) return 1;
  }
  {
    NullSink devnull;
    copyInto(archive, devnull);
  }
  const double archiveMiB = double(fs::file_size(archive)) / kMiB;
  Measure seal1, seal2, open1, open2;
  for (int round = 0; round < 2; ++round) {
    best(seal2, measure(
                    [&] {
                      FileSink sink(v2);
                      auto sealer = ChunkSealer::create({key, {}}, sink);
                      return sealer && copyInto(archive, **sealer) && (*sealer)->finish() ? 0 : 1;
                    },
                    v2, true));
    best(seal1, measure(
                    [&] {
                      FileSink sink(v1);
                      auto sealer = GcmSealer::create(key, sink);
                      return sealer && copyInto(archive, **sealer) && (*sealer)->finish() ? 0 : 1;
                    },
                    v1, true));
    best(open2, measure([&] { return openContainerToScratchFile(v2, {key, {}}) ? 0 : 1; }, v2, true));
    best(open1, measure([&] { return openContainerToScratchFile(v1, {key, {}}) ? 0 : 1; }, v1, true));
  }
  auto rate = [&](const char* what, const Measure& m) {
    std::printf("%-22s %7.2f s wall %7.0f MiB/s of archive  peak %6.1f MiB\n", what, m.seconds, archiveMiB / m.seconds,
                m.peakKiB / 1024.0);
  };
  std::printf("archive: %.1f MiB\n", archiveMiB);
  rate("seal, version 2", seal2);
  rate("seal, version 1", seal1);
  rate("open, version 2", open2);
  rate("open, version 1", open1);
  std::printf("size, version 2: %.1f MiB (archive + %.2f%%)\n", double(seal2.bytes) / kMiB,
              100.0 * (double(seal2.bytes) / kMiB / archiveMiB - 1));
  std::printf("size, version 1: %.1f MiB (archive + %.2f%%)\n", double(seal1.bytes) / kMiB,
              100.0 * (double(seal1.bytes) / kMiB / archiveMiB - 1));
  std::printf("version 2 / version 1 size: %.3f\n", double(seal2.bytes) / double(seal1.bytes));
  for (const auto& f : {archive, v1, v2}) fs::remove(f);
  return 0;
}
