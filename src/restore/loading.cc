#include "backup/container.h"
#include "base/settings.h"
#include "platform/file_io.h"
#include "restore/restore_handlers.h"
#include "web/restore_pages.h"

namespace pvx {
namespace fs = std::filesystem;

namespace {

struct OpenedFingerprint {
  std::shared_ptr<RandomAccessSource> archive;
  FingerprintProtection protection = FingerprintProtection::None;
};

// The plain archive of the fingerprint in a scratch file, or the
// response text of the failure. Nothing is left on disk after a failure.
Result<OpenedFingerprint> openFingerprint(const AppContext& ctx, const std::string& passphrase) {
  fs::path encrypted = ctx.workDir / "fingerprint.dat";
  std::error_code ec;
  if (fs::exists(encrypted, ec)) {
    // Readable at all? Everything after this is the container's to judge.
    if (!openPositionedFile(encrypted)) return fail("Failed to read encrypted file");
    auto plain = openContainerToScratchFile(encrypted, ContainerSecret{ctx.settings->encryptionKey, passphrase});
    if (!plain) return fail("Decryption error: " + plain.error().message);
    FingerprintProtection protection = plain->info.passphrase ? FingerprintProtection::Passphrase
                                       : ctx.settings->encryptionKey == builtInEncryptionKey()
                                           ? FingerprintProtection::BuiltInKey
                                           : FingerprintProtection::Key;
    return OpenedFingerprint{fileSource(std::move(plain->archive)), protection};
  }
  auto plain = openPositionedFile(ctx.workDir / "fingerprint.zip");
  if (!plain) return fail("Failed to read backup file: " + plain.error().message);
  auto copy = copyToScratchFile(**plain);
  if (!copy) return fail("Could not load backup: " + copy.error().message);
  return OpenedFingerprint{std::move(*copy), FingerprintProtection::None};
}

}  // namespace

void restoreIndex(RestoreState& state, const AppContext& ctx, ResponseWriter& w, const std::string& passphrase) {
  auto opened = openFingerprint(ctx, passphrase);
  if (!opened) {
    writePlainError(w, 500, opened.error().message);
    return;
  }
  if (auto s = loadBackupArchive(state, std::move(opened->archive), opened->protection); !s) {
    writePlainError(w, 500, "Could not load backup: " + s.error().message);
    return;
  }
  std::shared_ptr<const BackupManifest> manifest;
  RestoreListing listing;
  {
    std::lock_guard lock(state.mutex);
    manifest = state.Manifest;
    listing.Unprotected = state.Protection == FingerprintProtection::BuiltInKey;
  }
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

void handleRestoreIndex(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  auto [posted, status] = r.parseBodyForm();
  (void)status;  // a form that does not parse carries no passphrase
  auto passphrase = formValues(posted, "passphrase");
  restoreIndex(globalRestoreState, ctx, w, passphrase.empty() ? std::string() : passphrase.front());
}

}  // namespace pvx
