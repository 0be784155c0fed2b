/*
 * Turns a fingerprint on disk into an open archive in a scratch file, paired with how it was
 * protected. A sealed file is probed for readability and then decrypted by the container code; a
 * plain one is copied as it stands. A failure comes back as an OpenError, with a kind to branch on
 * and a text to show.
 */
#include "restore/fingerprint_open.h"

#include "base/text.h"
#include "fingerprint/container.h"

namespace pvx {

std::expected<OpenedFingerprint, OpenError> openFingerprint(const std::filesystem::path& path, const Settings& settings,
                                                            const std::string& passphrase, FingerprintForm form) {
  // By name, the extension is compared ignoring case: "a.ZIP" is plain, while "a.dat" or a bare
  // "a" is sealed.
  const bool sealed =
      form == FingerprintForm::ByName ? !equalFold(path.extension().string(), ".zip") : form == FingerprintForm::Sealed;
  if (sealed) {
    // Readable at all? Everything after this is the container's to judge.
    if (auto file = openPositionedFile(path); !file)
      return std::unexpected(
          OpenError{OpenFailure::Unreadable, "Failed to read encrypted file: " + file.error().message});
    auto plain = openContainerToScratchFile(path, ContainerSecret{settings.encryptionKey, passphrase});
    if (!plain) {
      const std::string& why = plain.error().message;
      // The container's error is told apart by its text, so a message that differs from both
      // constants counts as DamagedOrForeign.
      OpenFailure kind = why == kContainerNeedsPassphrase   ? OpenFailure::NeedsPassphrase
                         : why == kContainerWrongPassphrase ? OpenFailure::WrongPassphrase
                                                            : OpenFailure::DamagedOrForeign;
      return std::unexpected(OpenError{kind, "Decryption error: " + why});
    }
    FingerprintProtection protection = plain->info.passphrase ? FingerprintProtection::Passphrase
                                       : settings.encryptionKey == builtInEncryptionKey()
                                           ? FingerprintProtection::BuiltInKey
                                           : FingerprintProtection::Key;
    return OpenedFingerprint{std::move(plain->archive), protection};
  }
  auto plain = openPositionedFile(path);
  if (!plain)
    return std::unexpected(OpenError{OpenFailure::Unreadable, "Failed to read backup file: " + plain.error().message});
  auto copy = copyToScratchFile(**plain);
  if (!copy)
    return std::unexpected(OpenError{OpenFailure::Unreadable, "Could not load backup: " + copy.error().message});
  return OpenedFingerprint{std::move(*copy), FingerprintProtection::None};
}

}  // namespace pvx
