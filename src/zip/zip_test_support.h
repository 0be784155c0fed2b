#pragma once
// Data and sinks shared by the archive tests.

#include <cstdint>
#include <random>
#include <string>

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

}  // namespace pvx
