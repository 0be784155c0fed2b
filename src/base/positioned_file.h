#pragma once
// Data read at any offset from several threads at once: a file on disk (the
// platform opens those, see platform/file_io.h) or bytes held in memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace pvx {

// Reads carry their own offset, so several threads may read at once.
class PositionedFile {
 public:
  virtual ~PositionedFile() = default;
  // The size when it was opened.
  virtual uint64_t size() const = 0;
  // Reads exactly size bytes at offset; fails when they are not all there.
  virtual Status readAt(uint64_t offset, void* data, size_t size) const = 0;
};

// The bytes, read as a file.
std::unique_ptr<PositionedFile> memoryFile(std::string bytes);

}  // namespace pvx
