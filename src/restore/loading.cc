#include "backup/container.h"
#include "base/settings.h"
#include "platform/file_io.h"
#include "restore/restore_handlers.h"
#include "web/restore_pages.h"

namespace pvx {
namespace fs = std::filesystem;

namespace {

// The plain archive of the fingerprint in a scratch file, or the
// response text of the failure. Nothing is left on disk after a failure.
Result<std::shared_ptr<RandomAccessSource>> openFingerprint(const AppContext& ctx) {
  fs::path encrypted = ctx.workDir / "fingerprint.dat";
  std::error_code ec;
  if (fs::exists(encrypted, ec)) {
    // Readable at all? Everything after this is the container's to judge.
    if (!openPositionedFile(encrypted)) return fail("Failed to read encrypted file");
    auto plain = openContainerToScratchFile(encrypted, ctx.settings->encryptionKey);
    if (!plain) return fail("Decryption error: " + plain.error().message);
    return fileSource(std::move(*plain));
  }
  auto plain = openPositionedFile(ctx.workDir / "fingerprint.zip");
  if (!plain) return fail("Failed to read backup file: " + plain.error().message);
  auto copy = copyToScratchFile(**plain);
  if (!copy) return fail("Could not load backup: " + copy.error().message);
  return copy;
}

}  // namespace

void restoreIndex(RestoreState& state, const AppContext& ctx, ResponseWriter& w) {
  auto archive = openFingerprint(ctx);
  if (!archive) {
    writePlainError(w, 500, archive.error().message);
    return;
  }
  if (auto s = loadBackupArchive(state, std::move(*archive)); !s) {
    writePlainError(w, 500, "Could not load backup: " + s.error().message);
    return;
  }
  std::shared_ptr<const BackupManifest> manifest;
  {
    std::lock_guard lock(state.mutex);
    manifest = state.Manifest;
  }
  RestoreListing listing;
  listing.AppNames = mapsKeysSorted(manifest->Apps);
  listing.SvcNames = mapsKeysSorted(manifest->Services);
  listing.TaskNames = mapsKeysSorted(manifest->Tasks);
  listing.EnvVarKeys = mapsKeysSorted(manifest->EnvVars);
  listing.FilePaths = mapsKeysSorted(manifest->Files);
  auto page = renderRestoreListing(*ctx.pages, listing);
  if (!page) {
    writePlainError(w, 500, "template error: " + page.error().message);
    return;
  }
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(*page);
}

void handleRestoreIndex(const AppContext& ctx, ResponseWriter& w, const Request&) {
  restoreIndex(globalRestoreState, ctx, w);
}

}  // namespace pvx
