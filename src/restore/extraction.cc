#include "restore/extraction.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "base/text.h"
#include "base/thread_pool.h"
#include "platform/console.h"
#include "platform/file_io.h"
#include "platform/file_links.h"
#include "platform/file_system.h"
#include "platform/file_times.h"
#include "restore/journal.h"
#include "restore/target_rules.h"

namespace pvx {
namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

// One copy buffer per worker, allocated once: new pages cost more than the
// copying itself on these machines.
char* copyBuffer() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer = std::make_unique<char[]>(kCopyBuffer);
  return buffer.get();
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::string normalizePrefix(std::string_view prefix) {
  std::string out(prefix);
  for (char& c : out)
    if (c == '\\') c = '/';
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

// The reader's complaint about an entry without the entry's name inside the
// archive, which means nothing to the user: "checksum error".
std::string damageOf(const Error& error, const ZipEntry& entry) {
  std::string_view text = error.message;
  if (text.starts_with("zip: ")) text.remove_prefix(5);
  if (const std::string suffix = " in " + entry.name; text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return "the copy in the fingerprint is damaged (" + std::string(text) + ")";
}

}  // namespace

std::string joinZipName(std::string_view subFolder, std::string_view ownName) {
  std::string out;
  size_t i = 0;
  while (i <= subFolder.size()) {
    size_t end = i;
    while (end < subFolder.size() && !isSeparator(subFolder[end])) ++end;
    std::string_view element = subFolder.substr(i, end - i);
    if (!element.empty() && element != ".") {
      out.append(element);
      out += '/';
    }
    i = end + 1;
  }
  out.append(ownName);
  return out;
}

const ZipEntry* findZipFile(const ZipReader& zip, std::string_view name) {
  for (const auto& entry : zip.entries())
    if (entry.name == name) return &entry;
  return nullptr;
}

Result<std::string> readZipFileText(const ZipReader& zip, const std::string& zipPath) {
  const ZipEntry* entry = findZipFile(zip, zipPath);
  if (!entry) return fail("not found: " + zipPath);
  return zip.readEntry(*entry);
}

std::optional<ExistingFiles> existingFilesChoice(const std::vector<std::string>& formValues) {
  if (formValues.empty()) return ExistingFiles::Overwrite;
  if (formValues.size() > 1) return std::nullopt;
  const std::string& value = formValues.front();
  if (value == "overwrite") return ExistingFiles::Overwrite;
  if (value == "newer") return ExistingFiles::KeepNewer;
  if (value == "skip") return ExistingFiles::Skip;
  return std::nullopt;
}

const char* existingFilesText(ExistingFiles choice) {
  switch (choice) {
    case ExistingFiles::Overwrite:
      return "overwrite";
    case ExistingFiles::KeepNewer:
      return "keep the newer";
    case ExistingFiles::Skip:
      return "skip existing";
  }
  return "";
}

std::optional<std::string> reasonToKeep(ExistingFiles choice, int64_t targetSeconds, int64_t entrySeconds) {
  switch (choice) {
    case ExistingFiles::Overwrite:
      return std::nullopt;
    case ExistingFiles::Skip:
      return "kept as it was: existing files are skipped";
    case ExistingFiles::KeepNewer: {
      auto when = [](int64_t seconds) {
        std::string text = logPrefix(seconds);
        return text.substr(0, text.size() - 1);
      };
      if (entrySeconds == 0) return "kept as it was: the fingerprint's copy carries no date to compare";
      if (targetSeconds > entrySeconds)
        return std::string("kept as it was: changed on this machine at ") + when(targetSeconds) +
               ", after the fingerprint's copy (" + when(entrySeconds) + ")";
      return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

// What writing one entry's file came to.
struct FileOutcome {
  Status status = ok();
  std::optional<std::string> keptReason;  // the file here stayed by the user's choice
  uint64_t size = 0;                      // bytes put in place
};

using Progress = std::function<void(uint64_t)>;

// Writes the entry's file (see extractOneFile), telling the bytes as they are
// written. knownAbsent: nothing can be at destPath (its folder was made by this
// extraction), so it is not looked for.
FileOutcome writeFile(const ZipReader& zip, const ZipEntry& entry, const fs::path& destPath, ExistingFiles existing,
                      bool knownAbsent, const Progress& wrote, Journal* journal) {
  FileOutcome out;
  std::optional<FileStatus> present;
  if (!knownAbsent) {
    if (auto status = fileStatus(destPath)) present = *status;
  }
  if (present && present->kind == FileKind::File && existing != ExistingFiles::Overwrite) {
    if (auto reason = reasonToKeep(existing, present->modTime, entry.modTime)) {
      out.keptReason = std::move(reason);
      return out;
    }
  }
  // Asked only when something failed: a link that leads nowhere is something there too.
  auto failed = [&](std::string reason, long code) {
    const bool existed = present || (!knownAbsent && isFileSystemLink(destPath));
    if (existed) reason += "; the file already there was left as it was";
    out.status = fail(std::move(reason), code);
    return out;
  };
  // A read-only file is the user's choice; it stays, whatever the system would allow.
  if (present && present->kind == FileKind::File && present->readOnly) return failed("it is read-only", EACCES);

  if (stopRequested()) return failed("stopped by the user", 0);
  auto reader = zip.openEntry(entry);
  if (!reader) return failed(damageOf(reader.error(), entry), 0);
  auto temp = createFileBeside(destPath);
  if (!temp) return failed("could not be written (" + temp.error().message + ")", temp.error().code);
  auto& [tempPath, file] = *temp;
  // Whatever goes wrong from here on, the new data never takes the old file's place.
  auto discard = [&](std::string reason, long code) {
    file.reset();
    (void)removeFile(tempPath);
    return failed(std::move(reason), code);
  };
  auto notWritten = [&](const Error& error) {
    return discard("could not be written (" + error.message + ")", error.code);
  };

  // A file that one write holds finds its room in that write.
  if (entry.uncompressedSize > kCopyBuffer) {
    if (auto s = file->reserve(entry.uncompressedSize); !s) return notWritten(s.error());
  }
  char* buffer = copyBuffer();
  uint64_t written = 0;
  for (;;) {
    // The reader checks the data against the entry's CRC-32 before it reports the end.
    auto n = (*reader)->read(buffer, kCopyBuffer);
    if (!n) return discard(damageOf(n.error(), entry), 0);
    if (*n == 0) break;
    if (auto s = file->write(buffer, *n); !s) return notWritten(s.error());
    written += *n;
    if (wrote) wrote(*n);
    // The file being written is dropped; the one it was to replace stays whole.
    if (stopRequested()) return discard("stopped by the user", 0);
  }
  if (written != entry.uncompressedSize)
    return discard("the copy in the fingerprint is damaged (" + std::to_string(written) + " bytes instead of " +
                       std::to_string(entry.uncompressedSize) + ")",
                   0);
  // An entry without a time (a generated one) keeps the time of the restore
  // rather than a date in 1970. Set through the open file, after the last
  // write, the time needs no second open.
  if (entry.modTime != 0) (void)file->setTimes(entry.modTime);
  // The journal holds the entry, and the file it replaces, before the new one
  // takes its place.
  const bool replacing = present && present->kind == FileKind::File;
  if (journal)
    if (auto s = journal->fileWriting(destPath, replacing, entry.crc32, written); !s) {
      (void)journal->fileNotWritten(destPath);
      return discard("could not be replaced (the restore journal could not record it: " + s.error().message + ")",
                     s.error().code);
    }
  if (auto s = file->closeInPlaceOf(destPath); !s) {
    if (journal && replacing)
      if (auto back = journal->fileNotWritten(destPath); !back)
        logLine("A copy of " + utf8FromPath(destPath) + " stays in the restore journal " + journal->id() +
                ": it could not be removed (" + back.error().message + ")");
    return discard("could not be replaced (" + s.error().message + ")", s.error().code);
  }
  out.size = written;
  return out;
}

// Tells the log and the observer of a file kept by the user's choice or put in place.
void tellKeptOrRestored(const FileOutcome& outcome, const fs::path& destPath, RestoreObserver* observer) {
  if (outcome.keptReason) {
    logLine(std::string("Kept ") + utf8FromPath(destPath) + ": " + *outcome.keptReason);
    if (observer) observer->note(utf8FromPath(destPath) + ": " + *outcome.keptReason);
  } else if (outcome.status && observer) {
    observer->restoredFile(outcome.size);
  }
}

}  // namespace

Status extractOneFile(const ZipReader& zip, const ZipEntry& entry, const fs::path& destPath, RestoreObserver* observer,
                      ExistingFiles existing) {
  FileOutcome outcome = writeFile(
      zip, entry, destPath, existing, false,
      [observer](uint64_t n) {
        if (observer) observer->wrote(n);
      },
      observer ? observer->journal() : nullptr);
  tellKeptOrRestored(outcome, destPath, observer);
  return outcome.status;
}

namespace {

// The folders an extraction needs, each asked for once: whether it was there
// or made now (a folder made now holds only what this extraction puts in it).
class FolderMaker {
 public:
  explicit FolderMaker(Journal* journal) : journal_(journal) {}
  // Makes the folder and those missing above it. True when the folder was
  // missing and is there now; false when it was there (or something else is
  // in the way, which writing the file then reports).
  bool make(const fs::path& folder) {
    if (auto it = known_.find(folder.native()); it != known_.end()) return it->second;
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
      if (known_.contains(p.native())) break;
      auto status = fileStatus(p);
      if (status || !status.error().isNotFound()) break;
      missing.push_back(p);
      if (p.parent_path() == p) break;
    }
    if (missing.empty()) {
      known_.emplace(folder.native(), false);
      return false;
    }
    // Not recorded when it fails: the next file in that folder asks again.
    if (!createFoldersRecorded(folder, journal_)) return false;
    for (const auto& p : missing) known_.emplace(p.native(), true);
    return true;
  }
  // Whether the folder was asked for before.
  bool knows(const fs::path& folder) const { return known_.contains(folder.native()); }

 private:
  Journal* journal_;
  std::unordered_map<fs::path::string_type, bool> known_;
};

// Writes files on a small pool, one thread per core, and tells what each came
// to in the order the files were handed over, on the handing thread. The
// observer hears of the bytes as they are written, from the workers; its calls
// never overlap. At most a few dozen files wait or run at once, so memory stays
// flat however many files there are.
//
// The handing thread sleeps while the window is full and is woken once half of
// it can be told, not after every file: under Wine each wake is a round trip to
// its server, as costly as writing a small file.
class FileWriters {
 public:
  explicit FileWriters(RestoreObserver* observer) : observer_(observer) {}
  ~FileWriters() { finish(); }
  FileWriters(const FileWriters&) = delete;
  FileWriters& operator=(const FileWriters&) = delete;

  void write(const ZipReader& zip, const ZipEntry& entry, fs::path target, ExistingFiles existing, bool knownAbsent) {
    if (!pool_) {
      pool_ = std::make_unique<ThreadPool>(ThreadPool::hardwareThreads());
      window_ = kFilesPerThread * pool_->size();
    }
    std::unique_lock lock(mutex_);
    tellFinished(lock);
    if (jobs_.size() >= window_) waitUntilUnfinished(window_ / 2, lock);
    // A deque keeps its elements in place as others come and go.
    Job& job = jobs_.emplace_back(Job{&entry, std::move(target), {}, false});
    lock.unlock();
    pool_->submit([this, &job, &zip, existing, knownAbsent] {
      FileOutcome outcome = writeFile(
          zip, *job.entry, job.target, existing, knownAbsent,
          [this](uint64_t n) {
            std::lock_guard tell(observerMutex_);
            if (observer_) observer_->wrote(n);
          },
          observer_ ? observer_->journal() : nullptr);
      std::lock_guard done(mutex_);
      job.outcome = std::move(outcome);
      job.done = true;
      if (wakeAt_ && unfinished() <= *wakeAt_) changed_.notify_one();
    });
  }

  // Waits for every file handed over and tells what the last ones came to.
  void finish() {
    std::unique_lock lock(mutex_);
    waitUntilUnfinished(0, lock);
  }

 private:
  // Files handed over per worker that may wait or run at once.
  static constexpr size_t kFilesPerThread = 16;

  struct Job {
    const ZipEntry* entry;
    fs::path target;
    FileOutcome outcome;
    bool done;
  };

  // The jobs that cannot be told yet: from the first one not done on.
  size_t unfinished() const {
    size_t told = 0;
    while (told < jobs_.size() && jobs_[told].done) ++told;
    return jobs_.size() - told;
  }

  // Tells the finished jobs in order until at most `count` are left untold.
  void waitUntilUnfinished(size_t count, std::unique_lock<std::mutex>& lock) {
    for (;;) {
      tellFinished(lock);
      if (jobs_.size() <= count) return;
      wakeAt_ = count;
      changed_.wait(lock, [&] { return unfinished() <= count; });
      wakeAt_.reset();
    }
  }

  // Tells the finished files at the front, in order.
  void tellFinished(std::unique_lock<std::mutex>& lock) {
    while (!jobs_.empty() && jobs_.front().done) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      {
        std::lock_guard tell(observerMutex_);
        tellKeptOrRestored(job.outcome, job.target, observer_);
        if (!job.outcome.status) {
          const std::string& reason = job.outcome.status.error().message;
          logLine("Failed to extract " + job.entry->name + " to " + utf8FromPath(job.target) + ": " + reason);
          if (observer_) observer_->problem(utf8FromPath(job.target) + ": " + reason);
        }
      }
      lock.lock();
    }
  }

  RestoreObserver* observer_;
  std::mutex observerMutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  size_t window_ = 0;
  std::optional<size_t> wakeAt_;  // the handing thread waits for this many unfinished jobs or fewer
  // Last, so that it is gone (its threads joined) before the jobs are.
  std::unique_ptr<ThreadPool> pool_;
};

// The key under which a path is compared with the others of one extraction:
// Windows folds the case of names.
std::string pathKey(const fs::path& path) { return foldCase(utf8FromPath(path)); }

// Extracts the entries below prefix into destDir; with a top element, only the
// entries whose rest begins with that element are the item's own. Files are
// written in parallel; two entries for one place (the same name, a file where
// a later entry needs a folder) are written one after the other, in order.
Status extractBelow(const ZipReader& zip, const std::string& prefix, const fs::path& destDir, std::string_view top,
                    RestoreObserver* observer, ExistingFiles existing) {
  Refusals refused;
  FolderMaker folders(observer ? observer->journal() : nullptr);
  FileWriters writers(observer);
  std::unordered_set<std::string> handedOver;  // the files' keys
  // Whether a file was handed over at a folder not made yet or above it.
  auto fileInTheWay = [&](const fs::path& folder) {
    if (handedOver.empty() || folders.knows(folder)) return false;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
      if (handedOver.contains(pathKey(p))) return true;
      if (p.parent_path() == p) break;
    }
    return false;
  };
  for (const auto& entry : zip.entries()) {
    if (entry.name.size() <= prefix.size() || entry.name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest = std::string_view(entry.name).substr(prefix.size());
    if (!top.empty() && !(rest.starts_with(top) && (rest.size() == top.size() || isSeparator(rest[top.size()])))) {
      refused.add("refused " + entry.name + ": outside " + quotePath(top));
      continue;
    }
    auto target = entryTarget(destDir, rest);
    if (!target) {
      refused.add("refused " + entry.name + ": " + target.error().message);
      continue;
    }
    if (entry.isDirectory) {
      if (fileInTheWay(*target)) writers.finish();
      folders.make(*target);
      continue;
    }
    std::string key = pathKey(*target);
    const fs::path parent = target->parent_path();
    const bool again = handedOver.contains(key);
    if (again || fileInTheWay(parent)) writers.finish();
    const bool freshFolder = !parent.empty() && folders.make(parent);
    writers.write(zip, entry, std::move(*target), existing, freshFolder && !again);
    handedOver.insert(std::move(key));
  }
  writers.finish();
  for (const auto& line : refused.lines()) logLine(line);
  return refused.status();
}

}  // namespace

Status createFoldersRecorded(const fs::path& folder, Journal* journal) {
  if (journal) {
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
      auto status = fileStatus(p);
      if (status || !status.error().isNotFound()) break;
      missing.push_back(p);
      if (p.parent_path() == p) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
      if (auto s = journal->folderCreating(*it); !s) return s;
  }
  return createFolders(folder);
}

Status restoreFolderFromZip(const ZipReader& zip, std::string_view zipPrefix, const fs::path& destDir,
                            RestoreObserver* observer, ExistingFiles existing) {
  return extractBelow(zip, normalizePrefix(zipPrefix), destDir, {}, observer, existing);
}

Status restoreSingleFile(const ZipReader& zip, const std::string& originalPath, const std::string& subFolder,
                         RestoreObserver* observer, ExistingFiles existing) {
  auto place = fileItemPlace(originalPath);
  if (!place) return fail(place.error());
  return extractBelow(zip, normalizePrefix(subFolder), place->parent, place->top, observer, existing);
}

}  // namespace pvx
