#include <chrono>

#include "analysis/inventories.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "fingerprint/chunked_container.h"
#include "fingerprint/container.h"
#include "platform/file_io.h"
#include "restore/listing_facts.h"
#include "restore/restore_handlers.h"
#include "web/restore_pages.h"

namespace pvx {
namespace fs = std::filesystem;

namespace {

struct OpenedFingerprint {
  std::shared_ptr<PositionedFile> archive;
  FingerprintProtection protection = FingerprintProtection::None;
};

// What the listing page says when the fingerprint cannot be listed.
const char* const kCannotRead = "The fingerprint could not be read";
const char* const kDamagedOrForeign = "The fingerprint is incomplete or was made with another key; copy it again";
const char* const kNeedsPassphrase = "This fingerprint is protected by a passphrase; enter it to open the fingerprint";
const char* const kWrongPassphrase = "The passphrase does not open this fingerprint; enter it again";

// The fingerprint the listing reads: "fingerprint.dat" when it exists, else "fingerprint.zip".
fs::path fingerprintPath(const AppContext& ctx) {
  std::error_code ec;
  fs::path encrypted = ctx.workDir / "fingerprint.dat";
  return fs::exists(encrypted, ec) ? encrypted : ctx.workDir / "fingerprint.zip";
}

std::optional<FingerprintStamp> stampOf(const fs::path& path) {
  std::error_code ec;
  FingerprintStamp stamp{path, fs::file_size(path, ec), {}};
  if (ec) return std::nullopt;
  stamp.modified = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // Some file systems and C libraries keep whole seconds: a file replaced by
  // one of the same size within the same second would look unchanged. A file
  // written in the last few seconds gets no stamp, so it is read again.
  if (fs::file_time_type::clock::now() - stamp.modified < std::chrono::seconds(3)) return std::nullopt;
  return stamp;
}

// The plain archive of the fingerprint in a scratch file, or the page telling
// why not. Nothing is left on disk after a failure.
std::expected<OpenedFingerprint, RestoreListingError> openFingerprint(const AppContext& ctx, const fs::path& path,
                                                                      const std::string& passphrase) {
  if (path.filename() == "fingerprint.dat") {
    // Readable at all? Everything after this is the container's to judge.
    if (auto file = openPositionedFile(path); !file)
      return std::unexpected(
          RestoreListingError{kCannotRead, "Failed to read encrypted file: " + file.error().message});
    auto plain = openContainerToScratchFile(path, ContainerSecret{ctx.settings->encryptionKey, passphrase});
    if (!plain) {
      const std::string& why = plain.error().message;
      RestoreListingError error{kDamagedOrForeign, "Decryption error: " + why};
      if (why == kContainerNeedsPassphrase || why == kContainerWrongPassphrase) {
        error.Heading = why == kContainerNeedsPassphrase ? kNeedsPassphrase : kWrongPassphrase;
        error.AskPassphrase = true;
      }
      return std::unexpected(error);
    }
    FingerprintProtection protection = plain->info.passphrase ? FingerprintProtection::Passphrase
                                       : ctx.settings->encryptionKey == builtInEncryptionKey()
                                           ? FingerprintProtection::BuiltInKey
                                           : FingerprintProtection::Key;
    return OpenedFingerprint{std::move(plain->archive), protection};
  }
  auto plain = openPositionedFile(path);
  if (!plain)
    return std::unexpected(RestoreListingError{kCannotRead, "Failed to read backup file: " + plain.error().message});
  auto copy = copyToScratchFile(**plain);
  if (!copy) return std::unexpected(RestoreListingError{kCannotRead, "Could not load backup: " + copy.error().message});
  return OpenedFingerprint{std::move(*copy), FingerprintProtection::None};
}

void writeErrorPage(const PageSet& pages, ResponseWriter& w, const RestoreListingError& error) {
  auto page = renderRestoreError(pages, error);
  if (!page) {
    writePlainError(w, 500, error.Detail);
    return;
  }
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(500);
  w.write(*page);
}

}  // namespace

void restoreIndex(RestoreState& state, const AppContext& ctx, ResponseWriter& w, const std::string& passphrase) {
  const fs::path path = fingerprintPath(ctx);
  const auto stamp = stampOf(path);
  bool loaded = false;
  {
    std::lock_guard lock(state.mutex);
    loaded = stamp && state.Manifest && state.LoadedFrom == stamp;
  }
  // Opening a fingerprint decrypts and checks all of it: once per file, not per visit.
  if (!loaded) {
    auto opened = openFingerprint(ctx, path, passphrase);
    if (!opened) {
      writeErrorPage(*ctx.pages, w, opened.error());
      return;
    }
    if (auto s = loadBackupArchive(state, std::move(opened->archive), opened->protection, stamp); !s) {
      writeErrorPage(*ctx.pages, w, {kDamagedOrForeign, "Could not load backup: " + s.error().message});
      return;
    }
  }
  std::shared_ptr<const BackupManifest> manifest;
  std::shared_ptr<PositionedFile> archive;
  RestoreListing listing;
  {
    std::lock_guard lock(state.mutex);
    manifest = state.Manifest;
    archive = state.Archive;
    listing.Unprotected = state.Protection == FingerprintProtection::BuiltInKey;
  }
  // The facts are read afresh on each visit: the machine may have changed since.
  if (auto zip = ZipReader::open(archive)) listing.Facts = describeItems(*ctx.machine, *manifest, *zip);
  listing.MadeOn = manifest->MachineName;
  listing.MadeAt = createdText(manifest->Created);
  listing.MadeHere = !listing.MadeOn.empty() && equalFold(listing.MadeOn, computerName(*ctx.machine));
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
