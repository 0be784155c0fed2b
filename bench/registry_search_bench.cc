// The keyword search over a simulated HKEY_LOCAL_MACHINE\SOFTWARE of 201,041
// keys (40 vendors, 25 products each, 20 keys per product with 9 leaves each,
// two values per key), with pools of one and two threads, against a plain
// single-threaded depth-first walk of the same tree that opens every key by
// its whole path and lists its subkeys.
//
// Figures: keys per second (wall), the process CPU time per key as a ratio to
// the walk's (target: at most 1.5), the wall time ratio, and the most threads
// that the search added to the process (target: the pool size).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "inventory/search.h"
#include "platform/sim/sim_registry.h"
#include "registry_walk.h"

namespace pvx {
namespace {

constexpr int kVendors = 40, kProducts = 25, kKeys = 20, kLeaves = 9;
constexpr long kTreeKeys = 1 + kVendors * (1 + kProducts * (1 + kKeys * (1 + kLeaves)));

SimRegistry& benchTree() {
  static SimRegistry* reg = [] {
    auto* r = new SimRegistry;
    RawRegistryValue text{kRegSz, encodeUTF16LE("C:\\Program Files\\Vendor\\Product\\bin")};
    RawRegistryValue number{kRegDword, {1, 0, 0, 0}};
    for (int v = 0; v < kVendors; ++v)
      for (int p = 0; p < kProducts; ++p)
        for (int k = 0; k < kKeys; ++k)
          for (int l = 0; l < kLeaves; ++l) {
            std::string path = "SOFTWARE\\Vendor" + std::to_string(v) + "\\Product" + std::to_string(p) + "\\Settings" +
                               std::to_string(k) + "\\Leaf" + std::to_string(l);
            r->setValue(Hive::LocalMachine, path, "InstallDir", text);
            r->setValue(Hive::LocalMachine, path, "Version", number);
          }
    return r;
  }();
  return *reg;
}

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int processThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

struct Timing {
  double wall = 1e9, cpu = 1e9;  // the best seen, in seconds

  template <class F>
  void measure(F&& run) {
    double cpu0 = processCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    run();
    wall = std::min(wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    cpu = std::min(cpu, processCpuSeconds() - cpu0);
  }
};

void BM_PlainWalk(benchmark::State& state) {
  long keys = 0;
  for (auto _ : state) keys = plainWalk(benchTree(), "SOFTWARE");
  if (keys != kTreeKeys) state.SkipWithError("the walk did not reach every key");
  state.counters["keys_per_s"] =
      benchmark::Counter(static_cast<double>(keys), benchmark::Counter::kIsIterationInvariantRate);
}

// Each iteration walks the tree (untimed) and then searches it, so that both
// see the same machine load; the ratios compare the best run of each.
// Arguments: the pool size; 1 for a keyword that matches below one product of
// each vendor (1 key in 25, whose values are read too), 0 for one that
// matches nothing (the search's own cost alone).
void BM_KeywordSearch(benchmark::State& state) {
  size_t threads = static_cast<size_t>(state.range(0));
  std::string keyword = state.range(1) ? "PRODUCT7\\" : "no such key";
  Registry& registry = benchTree();
  std::vector<RegRoot> roots{{Hive::LocalMachine, "SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE"}};

  int baseline = processThreads();
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{baseline};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), processThreads());
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  baseline += 1;  // the sampler itself

  Timing walk, search;
  size_t found = 0;
  for (auto _ : state) {
    state.PauseTiming();
    walk.measure([&] { plainWalk(registry, "SOFTWARE"); });
    state.ResumeTiming();
    ValueMap values;
    search.measure([&] { searchHivesForMatches(registry, roots, {keyword}, values, 1000, threads); });
    found = values.size();
  }
  sampling = false;
  sampler.join();

  state.counters["keys_per_s"] =
      benchmark::Counter(static_cast<double>(kTreeKeys), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["cpu_ratio_to_walk"] = search.cpu / walk.cpu;
  state.counters["wall_ratio_to_walk"] = search.wall / walk.wall;
  state.counters["threads_added"] = peak.load() - baseline;
  state.counters["values_found"] = static_cast<double>(found);
}

BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeywordSearch)->ArgsProduct({{1, 2}, {1, 0}})->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pvx

BENCHMARK_MAIN();
