#pragma once
// Files in the system's temporary folder with unique names.

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/file_io.h"

namespace pvx {

// A new file in the temporary folder, open for writing. When destroyed it is
// closed and, unless kept, deleted (a failure to delete is ignored).
class TempFile {
 public:
  TempFile(std::filesystem::path path, std::unique_ptr<PrivateFile> file)
      : path_(std::move(path)), file_(std::move(file)) {}
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  // Appends all of data; fails with the system's error.
  Status write(const void* data, size_t size) { return file_->write(data, size); }
  // Closes the file so that other programs can read it.
  Status close() { return file_->close(); }
  // Leaves the file in place when this object goes.
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<PrivateFile> file_;
  bool keep_ = false;
};

// Creates "<prefix><random part><suffix>" in the temporary folder, private to
// the user. Fails with the system's error when no such file can be made.
Result<TempFile> createTempFile(std::string_view prefix, std::string_view suffix);

// A scratch file (see file_io.h) made under such a name: nothing of it stays
// in the temporary folder once it is let go or the process ends.
Result<std::unique_ptr<ScratchFile>> createTempScratchFile(std::string_view prefix, std::string_view suffix);

// Removes the files "<prefix>*<suffix>" in the temporary folder last written
// before the given time: what a run ended before it could clean up left
// behind. Returns how many were removed; a file that cannot be removed (still
// in use) is left.
size_t removeTempLeftovers(std::string_view prefix, std::string_view suffix, std::filesystem::file_time_type before);

}  // namespace pvx
