// Measures the keyword search on this machine's own registry (under Wine or on
// Windows): a search of HKEY_LOCAL_MACHINE\SOFTWARE, or a plain
// single-threaded walk of the same tree for comparison. Prints one line of
// figures. Built and run by registry_search_wine.sh.
//
//   registry_search_probe.exe search THREADS MAX_OPENS KEYWORD
//   registry_search_probe.exe walk
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "inventory/search.h"
#include "platform/machine.h"
#include "registry_walk.h"

namespace pvx {
namespace {

// Counts the keys that the search opens.
class CountingRegistry : public Registry {
 public:
  explicit CountingRegistry(Registry& inner) : inner_(inner) {}
  Result<std::unique_ptr<RegistryKey>> openKey(Hive hive, const std::string& path, uint32_t access) override {
    auto key = inner_.openKey(hive, path, access);
    if (key) ++opened;
    return key;
  }
  std::atomic<long> opened{0};

 private:
  Registry& inner_;
};

int run(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "walk" && (mode != "search" || argc != 5)) {
    std::fprintf(stderr, "usage: %s search THREADS MAX_OPENS KEYWORD | walk\n", argv[0]);
    return 2;
  }
  auto machine = makeMachine();
  if (!machine) {
    std::fprintf(stderr, "%s\n", machine.error().message.c_str());
    return 1;
  }
  CountingRegistry registry(*(*machine)->registry);
  auto t0 = std::chrono::steady_clock::now();
  long keys = 0;
  size_t values = 0;
  if (mode == "walk") {
    keys = plainWalk(registry, "SOFTWARE");
  } else {
    ValueMap found;
    searchHivesForMatches(registry, {{Hive::LocalMachine, "SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE"}}, {argv[4]},
                          found, std::stol(argv[3]), std::stoul(argv[2]));
    keys = registry.opened;
    values = found.size();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%s keys=%ld values=%zu seconds=%.3f keys_per_s=%.0f\n", mode.c_str(), keys, values, seconds,
              static_cast<double>(keys) / seconds);
  return 0;
}

}  // namespace
}  // namespace pvx

int main(int argc, char** argv) { return pvx::run(argc, argv); }
