#pragma once
// Reading a small file whole.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace pvx {

// The file's bytes, or nothing when it cannot be opened.
inline std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return std::move(content).str();
}

}  // namespace pvx
