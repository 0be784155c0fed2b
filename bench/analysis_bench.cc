// The whole analysis (createSnapshot) on a simulated machine of 2,000
// applications, 500 services, 2,000 task files and 2,000 task-cache entries,
// and on one with every count doubled. Doubling the machine should at most
// double the time. Prints wall time and the analysis's peak heap use.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <new>

#include "analysis/driver.h"
#include "platform/sim/sim_machine.h"

// Heap accounting for the peak: every allocation of the process goes through here.
namespace {
// The running total of live heap bytes. The peak beside it is the highest total reached since the
// benchmark last reset it. Both are atomic because any thread may allocate or free.
std::atomic<long long> globalHeapBytes{0};
std::atomic<long long> globalHeapPeak{0};

// Counts malloc_usable_size rather than the requested size, so countedFree can subtract exactly
// the same amount without a stored header. A request for zero bytes becomes one byte, since
// operator new must return a non-null pointer.
void* countedAlloc(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  long long now = globalHeapBytes += static_cast<long long>(malloc_usable_size(p));
  long long peak = globalHeapPeak.load(std::memory_order_relaxed);
  // Raises the peak without a lock. A failed exchange reloads peak with the current value, so the
  // loop ends once this thread has stored its total or another has stored one at least as high.
  while (now > peak && !globalHeapPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void countedFree(void* p) {
  if (!p) return;
  // The size must be read before free, because the block may not be touched afterwards.
  globalHeapBytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t size) { return countedAlloc(size); }
void* operator new[](size_t size) { return countedAlloc(size); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
// The size argument is ignored: the usable size is what was counted on allocation.
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }

namespace pvx {
namespace {

namespace fs = std::filesystem;

RawRegistryValue sz(const std::string& text) { return {kRegSz, encodeUTF16LE(text)}; }
// Stores the number as four little-endian bytes, the layout of a registry DWORD: 4096 (0x1000)
// becomes 00 10 00 00.
RawRegistryValue dword(uint32_t n) {
  return {kRegDword, {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)}};
}

// A simulated machine of the given scale, with its task folder on disk.
struct BenchMachine {
  SimMachine sim = makeSimMachine();
  fs::path root;
  size_t apps = 0, services = 0, tasks = 0;

  // Fills the registry, the service manager and the disk with matching entries. The values depend
  // only on the index, so each run at a given scale sees the same machine.
  explicit BenchMachine(int scale) {
    const int appCount = 2000 * scale, serviceCount = 500 * scale, taskCount = 2000 * scale;
    SimRegistry& reg = *sim.registry;
    const std::string native = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
    const std::string wow = "Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
    // Half the applications in each view; every tenth also has a second, 32-bit
    // entry under the same name.
    for (int i = 0; i < appCount; ++i) {
      const std::string name = "Application " + std::to_string(i);
      // Even indexes go to the native view and odd ones to the 32-bit view. The number in braces
      // makes each key unique.
      const std::string key = (i % 2 ? wow : native) + "{" + std::to_string(100000 + i) + "}";
      reg.setValue(Hive::LocalMachine, key, "DisplayName", sz(name));
      reg.setValue(Hive::LocalMachine, key, "Publisher", sz("Vendor " + std::to_string(i % 97)));
      reg.setValue(Hive::LocalMachine, key, "DisplayVersion", sz("1.0." + std::to_string(i)));
      reg.setValue(Hive::LocalMachine, key, "InstallLocation", sz("C:\\Program Files\\" + name));
      reg.setValue(Hive::LocalMachine, key, "UninstallString", sz("C:\\Program Files\\" + name + "\\uninst.exe"));
      reg.setValue(Hive::LocalMachine, key, "EstimatedSize", dword(4096 + i));
      // A multiple of ten is even, so its main entry is in the native view and this duplicate
      // lands in the other one. Scale 1 gets 200 such pairs.
      if (i % 10 == 0) reg.setValue(Hive::LocalMachine, wow + "dup" + std::to_string(i), "DisplayName", sz(name));
    }
    for (int i = 0; i < serviceCount; ++i) {
      const std::string name = "Service" + std::to_string(i);
      SimServiceManager::SimService s;
      s.config.displayName = "Service number " + std::to_string(i);
      s.config.binaryPathName = "C:\\Windows\\System32\\svchost.exe -k group" + std::to_string(i % 13);
      s.config.serviceType = kServiceWin32ShareProcess;
      // Cycles through the start types 2, 3 and 4.
      s.config.startType = 2 + i % 3;
      sim.services->addService(name, s);
      const std::string key = "SYSTEM\\CurrentControlSet\\Services\\" + name;
      // Repeats in the registry what the service manager was given, so the two sources agree on
      // path and start type.
      reg.setValue(Hive::LocalMachine, key, "ImagePath", {kRegExpandSz, encodeUTF16LE(s.config.binaryPathName)});
      reg.setValue(Hive::LocalMachine, key, "Start", dword(s.config.startType));
      reg.setValue(Hive::LocalMachine, key + "\\Parameters", "ServiceDll", sz("C:\\x\\" + name + ".dll"));
    }
    root = fs::temp_directory_path() / ("pvx-analysis-bench-" + std::to_string(scale));
    // Clears what an interrupted run may have left, since the folder name depends only on the
    // scale.
    fs::remove_all(root);
    const fs::path taskFolder = root / "Windows" / "System32" / "Tasks";
    const std::string cache = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache\\Tasks\\";
    for (int i = 0; i < taskCount; ++i) {
      const std::string folder = "Vendor" + std::to_string(i % 40), task = "Task" + std::to_string(i);
      fs::create_directories(taskFolder / folder);
      std::ofstream(taskFolder / folder / task) << "<Task/>";
      const std::string entry = cache + "{" + std::to_string(900000 + i) + "}";
      // The path is relative to the task folder and starts with a backslash: task 41 gets
      // \Vendor1\Task41, the file written just above.
      reg.setValue(Hive::LocalMachine, entry, "Path", sz("\\" + folder + "\\" + task));
      reg.setValue(Hive::LocalMachine, entry, "Hash", {kRegBinary, Bytes(32, uint8_t(i))});
    }
    // Points the simulated system root at the temporary folder, so that System32\Tasks below it is
    // the folder just filled.
    sim.environment->variables["SystemRoot"] = (root / "Windows").string();
    const std::string env = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
    reg.setValue(Hive::LocalMachine, env, "Path", {kRegExpandSz, encodeUTF16LE("%SystemRoot%\\system32")});
    reg.setValue(Hive::CurrentUser, "Environment", "TEMP", {kRegExpandSz, encodeUTF16LE("%USERPROFILE%\\Temp")});
    apps = appCount;
    services = serviceCount;
    tasks = taskCount;
  }
  ~BenchMachine() { fs::remove_all(root); }
};

// Builds the machine once, outside the timed loop, and analyses it afresh in each iteration.
void analysis(benchmark::State& state) {
  BenchMachine machine(static_cast<int>(state.range(0)));
  long long peak = 0;
  size_t found = 0;
  for (auto _ : state) {
    long long baseline = globalHeapBytes.load();
    // Restarting the peak from the current total keeps the simulated machine's own memory out of
    // the figure.
    globalHeapPeak = baseline;
    auto snapshot = createSnapshot(*machine.sim.machine, false, false, false);
    // Read before the snapshot is released and before the counting below; the largest peak of all
    // iterations is kept.
    peak = std::max(peak, globalHeapPeak.load() - baseline);
    state.PauseTiming();
    found = (*snapshot)->Apps.size() + (*snapshot)->Services.size() + (*snapshot)->Tasks.size();
    // Releases the snapshot while the clock is stopped, so its destruction is not timed and the
    // next baseline does not include it.
    snapshot = {};
    state.ResumeTiming();
  }
  state.counters["apps"] = static_cast<double>(machine.apps);
  state.counters["services"] = static_cast<double>(machine.services);
  state.counters["tasks"] = static_cast<double>(machine.tasks);
  state.counters["items_found"] = static_cast<double>(found);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
}

// Runs at scales 1 and 2, so the two rows show directly how time and peak heap grow when the
// machine doubles.
BENCHMARK(analysis)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pvx

BENCHMARK_MAIN();
