#pragma once
// A fresh folder for a test, below the temporary folder.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "base/utf8_path.h"

namespace pvx {

// A new, empty folder, removed with everything in it when this goes away.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ =
        std::filesystem::temp_directory_path() / ("pvx-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Read-only files left by a test would stop the removal on Windows.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_write, std::filesystem::perm_options::add,
                                   ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of a relative UTF-8 name ("/" separated) below the folder.
  std::filesystem::path operator/(const std::string& relative) const {
    return (path_ / pathFromUtf8(relative)).lexically_normal();
  }
  // The UTF-8 text of such a path, as the registry or a form would hold it.
  std::string text(const std::string& relative) const { return utf8FromPath(*this / relative); }

  // Writes a file, making its folders.
  std::filesystem::path write(const std::string& relative, const std::string& content) const {
    auto p = *this / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::filesystem::path mkdir(const std::string& relative) const {
    auto p = *this / relative;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace pvx
