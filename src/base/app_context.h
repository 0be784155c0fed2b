#pragma once
// What the HTTP handlers need beyond the request: the machine, the parsed
// pages, the settings and the folder in which fingerprints are looked for.

#include <filesystem>

namespace pvx {

struct Machine;
class PageSet;
struct Settings;

struct AppContext {
  Machine* machine = nullptr;
  const PageSet* pages = nullptr;
  const Settings* settings = nullptr;
  std::filesystem::path workDir = ".";  // the process's working directory
};

}  // namespace pvx
