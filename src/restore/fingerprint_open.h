#pragma once
// Opening a fingerprint file for a restore: sealed ("fingerprint.dat", with the
// configured key or a passphrase) or plain ("fingerprint.zip"), verified whole
// into a private scratch file before any of it is used.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "fingerprint/settings.h"
#include "platform/file_io.h"
#include "restore/restore_state.h"

namespace pvx {

struct OpenedFingerprint {
  std::shared_ptr<PositionedFile> archive;
  FingerprintProtection protection = FingerprintProtection::None;
};

// Why a fingerprint did not open.
enum class OpenFailure {
  Unreadable,        // the file cannot be read
  DamagedOrForeign,  // incomplete, altered, or sealed with another key
  NeedsPassphrase,   // sealed with a passphrase and none was given
  WrongPassphrase,   // the passphrase given does not open it
};

struct OpenError {
  OpenFailure kind = OpenFailure::Unreadable;
  std::string detail;  // the reason in words, for the log and the page
};

// How the file is to be read: by its name (a file named "*.zip" is the plain
// archive, any other a sealed container), or as the one or the other.
enum class FingerprintForm { ByName, Sealed, Plain };

// Opens the fingerprint at path. Nothing is left on disk after a failure.
std::expected<OpenedFingerprint, OpenError> openFingerprint(const std::filesystem::path& path, const Settings& settings,
                                                            const std::string& passphrase,
                                                            FingerprintForm form = FingerprintForm::ByName);

}  // namespace pvx
