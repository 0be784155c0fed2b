#pragma once
// Packing a selection into a fingerprint: every ticked item in a folder of its
// own (registry exports, the files its settings name, its program folder,
// shortcuts, metadata), then the manifest that lists them.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/inventories.h"
#include "backup/backup_job.h"
#include "backup/backup_report.h"
#include "base/error.h"
#include "inventory/records.h"
#include "platform/machine.h"
#include "zip/parallel_zip_writer.h"

namespace pvx {

// What packing reads besides the selection.
struct PackSource {
  Machine& machine;
  const FolderTokens& folders;
  // The analysis the selection's keys are looked up in; none before it has
  // finished: then only files and folders are packed.
  const SnapshotData* snapshot = nullptr;
};

// What became of a selection: each item as the report tells it (applications,
// services, tasks, variables, files and folders, user folders, in that order), and the
// archive's state after the manifest: failed when the writer stopped.
struct PackedSelection {
  std::vector<ReportItem> Items;
  Status status;
};

// Packs the selection's items that the snapshot holds (each key once) and
// every selected path into zw, then the manifest. The bytes read from the
// machine are added to bytesRead as packing goes; the job, when given, is told
// which item is at work. A failed `destination` (the archive's way out is
// lost already) packs nothing: every item is noted "not packed". An item that
// fails never stops the others; a writer that stops does.
PackedSelection packSelection(const PackSource& source, const BackupSelection& selection, ParallelZipWriter& zw,
                              std::atomic<uint64_t>& bytesRead, BackupJob* job = nullptr, Status destination = ok());

}  // namespace pvx
