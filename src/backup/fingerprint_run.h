#pragma once
// Making a fingerprint from start to end, whoever asked for it: the selection
// packed, sealed (or left plain), handed to its destination, the job told how
// it goes, and the report saved beside the program. The page streams it to the
// browser; the command line writes it to a file.

#include <filesystem>
#include <string>

#include "analysis/inventories.h"
#include "backup/backup_job.h"
#include "backup/backup_report.h"
#include "base/error.h"
#include "fingerprint/settings.h"
#include "inventory/records.h"
#include "platform/machine.h"
#include "zip/zip_writer.h"

namespace pvx {

class SizeTable;

// Where the fingerprint goes. Bytes written before start() are the sink's to
// hold: setting up the sealer may write its first bytes, and a failure there
// must still be reported before anything has been handed out.
class FingerprintSink : public OutputSink {
 public:
  // Packing begins: the destination learns the file's name ("fingerprint.dat"
  // or "fingerprint.zip") and may begin to take bytes.
  virtual Status start(const std::string& fileName) = 0;
  // Every byte has been written: the destination has all of it once this succeeds.
  virtual Status finish() = 0;
  // Whether the destination must know the size to expect before it starts
  // (a receiver checks its free space); it is then told the estimate of the
  // content read before start().
  virtual bool needsEstimate() const { return false; }
  virtual void setEstimate(uint64_t /*contentBytes*/) {}
  // Whether the destination stopped taking bytes on its own (the browser left).
  virtual bool receiverGone() const { return false; }
  // The bytes the destination has taken so far.
  virtual uint64_t sentBytes() const = 0;
};

// What making a fingerprint reads besides the selection.
struct FingerprintSetup {
  Machine& machine;
  const FolderTokens& folders;
  const SnapshotData* snapshot = nullptr;  // none before the analysis: only files are packed
  SizeTable* sizes = nullptr;              // measured sizes for the estimate, when there are
  const Settings& settings;
  std::filesystem::path reportDir;  // where the report is saved; none when empty
  bool plain = false;               // hand out the plain zip even when sealing is configured
};

// How the run went.
struct FingerprintRun {
  BackupReport report;
  Status status;           // failed when the fingerprint is not whole at the destination
  bool started = false;    // false: it failed before the sink was started (nothing handed out)
  std::string reportPath;  // the saved report, when there is one
};

// Packs the selection into sink (see packSelection), sealing it with the
// settings' key, or with a key derived from the selection's passphrase (which
// asks for a sealed fingerprint whatever the setting says); the passphrase is
// wiped once used. The job, when given, is told the file name, the estimate,
// each item and how it ended (done, failed, or gone when the sink's receiver
// left). Never throws; every failure is in the returned status and report.
FingerprintRun makeFingerprint(const FingerprintSetup& setup, BackupSelection selection, FingerprintSink& sink,
                               BackupJob* job = nullptr);

}  // namespace pvx
