/*
 * Serves positioned reads from a string held in memory, which does not change after construction.
 */
#include "base/positioned_file.h"

#include <cstring>

namespace pvx {
namespace {

class MemoryFile : public PositionedFile {
 public:
  explicit MemoryFile(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  Status readAt(uint64_t offset, void* data, size_t size) const override {
    // Comparing size with what remains avoids overflow in offset + size: with 10 bytes and offset
    // 8, a size of 3 exceeds the remaining 2 and fails.
    if (offset > bytes_.size() || size > bytes_.size() - offset) return fail("read beyond the end of the data");
    std::memcpy(data, bytes_.data() + offset, size);
    return ok();
  }

 private:
  std::string bytes_;
};

}  // namespace

std::unique_ptr<PositionedFile> memoryFile(std::string bytes) { return std::make_unique<MemoryFile>(std::move(bytes)); }

}  // namespace pvx
