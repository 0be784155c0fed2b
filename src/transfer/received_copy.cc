/*
 * Writes a plain archive to a new file, sealed or not by the settings, and gives it its final name
 * once it is whole. copyInto feeds the bytes either straight into the file through FileSink or
 * into a ChunkSealer that writes to that same sink. The steps share one Status, so the first
 * failure skips the rest and leads to the clean-up.
 */
#include "transfer/received_copy.h"

#include <memory>
#include <system_error>
#include <vector>

#include "base/utf8_path.h"
#include "fingerprint/chunked_container.h"
#include "platform/file_io.h"
#include "platform/system_random.h"

namespace pvx {

namespace {

class FileSink : public OutputSink {
 public:
  explicit FileSink(PrivateFile& file) : file_(file) {}
  Status write(const void* data, size_t size) override { return file_.write(data, size); }

 private:
  PrivateFile& file_;
};

Status copyInto(const PositionedFile& archive, OutputSink& out) {
  std::vector<char> buffer(1 << 20);
  for (uint64_t at = 0; at < archive.size();) {
    // The last piece is cut to what is left: 2.5 MiB goes as 1, 1 and 0.5 MiB. An empty archive
    // writes nothing and succeeds.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), archive.size() - at));
    if (auto s = archive.readAt(at, buffer.data(), n); !s) return s;
    if (auto s = out.write(buffer.data(), n); !s) return s;
    at += n;
  }
  return ok();
}

}  // namespace

Result<std::filesystem::path> saveFingerprintCopy(const PositionedFile& archive, const Settings& settings,
                                                  const std::filesystem::path& dir) {
  const std::filesystem::path target =
      dir / (settings.useFingerprintEncryption ? "fingerprint.dat" : "fingerprint.zip");
  std::error_code ec;
  if (std::filesystem::exists(target, ec))
    return fail("a fingerprint lies beside the program already; move it away first: " + utf8FromPath(target));
  uint8_t random[8] = {};
  if (auto s = systemRandom(random, sizeof random); !s) return fail(s.error());
  std::string suffix;
  for (uint8_t b : random) suffix += "0123456789abcdef"[b & 15];
  // The temporary file lies in dir itself, so it can take the target's name without crossing to
  // another volume.
  const std::filesystem::path temporary = dir / (".portavex-copy-" + suffix + ".tmp");
  auto file = createNewFile(temporary);
  if (!file) return fail("could not write the copy: " + file.error().message);
  FileSink sink(**file);
  Status s = ok();
  if (settings.useFingerprintEncryption) {
    auto sealer = ChunkSealer::create(ContainerSecret{settings.encryptionKey, {}}, sink);
    if (!sealer) s = fail(sealer.error());
    if (s) s = copyInto(archive, **sealer);
    // This must come after the last byte and before the file is closed, as the sealer writes
    // through sink.
    if (s) s = (*sealer)->finish();
  } else {
    s = copyInto(archive, sink);
  }
  if (s) s = (*file)->closeInPlaceOf(target);
  if (!s) {
    (void)(*file)->close();  // it is removed below whatever closing says
    // The file object goes first because Windows as a rule does not remove a file that is still
    // open.
    file->reset();
    std::filesystem::remove(temporary, ec);
    return fail("could not write the copy: " + s.error().message);
  }
  return target;
}

}  // namespace pvx
