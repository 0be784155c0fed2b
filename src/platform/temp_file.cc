#include "platform/temp_file.h"

#include <string>

#include "base/text.h"
#include "base/utf8_path.h"
#include "platform/system_random.h"

namespace pvx {

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)), keep_(other.keep_) {
  other.path_.clear();
}

TempFile::~TempFile() {
  // Closed first: Windows deletes no file that is still open.
  file_.reset();
  if (keep_ || path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

namespace {

// Calls create(path) with "<prefix><random part><suffix>" in the temporary
// folder until it makes a new file. The name is unguessable and the file is
// created only if it does not exist, so nobody can place a file or a link at
// it beforehand.
template <class Create>
auto createUnique(std::string_view prefix, std::string_view suffix, Create create)
    -> Result<typename decltype(create(std::filesystem::path()))::value_type> {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) return fail("temporary folder: " + ec.message(), ec.value());
  Error last = makeError("no unique name found");
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint8_t part[8];
    if (auto drawn = systemRandom(part, sizeof part); !drawn) return fail(drawn.error());
    std::string name = std::string(prefix) + bytesToHex(part, sizeof part) + std::string(suffix);
    auto made = create(folder / pathFromUtf8(name));
    if (made) return std::move(*made);
    last = made.error();
  }
  return fail(last);
}

}  // namespace

Result<TempFile> createTempFile(std::string_view prefix, std::string_view suffix) {
  return createUnique(prefix, suffix, [](const std::filesystem::path& path) -> Result<TempFile> {
    auto file = createPrivateFile(path);
    if (!file) return fail(file.error());
    return TempFile(path, std::move(*file));
  });
}

Result<std::unique_ptr<ScratchFile>> createTempScratchFile(std::string_view prefix, std::string_view suffix) {
  return createUnique(prefix, suffix, [](const std::filesystem::path& path) { return createScratchFile(path); });
}

size_t removeTempLeftovers(std::string_view prefix, std::string_view suffix, std::filesystem::file_time_type before) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) return 0;
  size_t removed = 0;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = utf8FromPath(it->path().filename());
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc) || it->last_write_time(fileEc) >= before || fileEc) continue;
    if (std::filesystem::remove(it->path(), fileEc)) ++removed;
  }
  return removed;
}

}  // namespace pvx
