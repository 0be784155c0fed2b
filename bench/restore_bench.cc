// The restore of a large fingerprint, measured in-process over the simulated
// machine: the listing (decrypting "fingerprint.dat" into a private file) and
// the restore of one application (extracting its installation folder).
//
//   restore_bench make CORPUS OUT    packs the folder CORPUS as the application
//                                    "Bench App" installed in OUT/restored/Bench App:
//                                    OUT/plain.zip and OUT/work/fingerprint.dat
//   restore_bench restore OUT [JOURNALS]
//                                    lists and restores OUT/work/fingerprint.dat;
//                                    prints "load SECONDS", "restore SECONDS",
//                                    "peak KIB" (VmHWM); with JOURNALS the
//                                    restore keeps its journal below that
//                                    folder (as ProgramData) and also prints
//                                    "journal BYTES"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "backup/file_capture.h"
#include "base/embedded.h"
#include "base/json.h"
#include "base/thread_pool.h"
#include "fingerprint/container.h"
#include "fingerprint/layout.h"
#include "fingerprint/settings.h"
#include "inventory/records.h"
#include "platform/sim/sim_machine.h"
#include "restore/extraction.h"
#include "restore/journal.h"
#include "web/pages.h"
#include "web/restore_handlers.h"
#include "zip/parallel_zip_writer.h"
#include "zip/zip_writer.h"

namespace fs = std::filesystem;
using namespace pvx;

namespace {

// Writes to a file it owns. Callers check good() before the first write, and call close() when
// they need to know that the data reached the file; the destructor closes quietly on early
// returns.
class FileSink : public OutputSink {
 public:
  explicit FileSink(const fs::path& path) : f_(std::fopen(path.c_str(), "wb")) {}
  ~FileSink() override {
    if (f_) std::fclose(f_);
  }
  bool good() const { return f_ != nullptr; }
  Status write(const void* data, size_t size) override {
    if (std::fwrite(data, 1, size, f_) != size) return fail("write failed");
    return ok();
  }
  // fclose flushes the buffered bytes, so a full disk may show up only here. Clearing the pointer
  // keeps the destructor from closing the file again. Call it once, on an open file.
  Status close() {
    int rc = std::fclose(f_);
    f_ = nullptr;
    return rc == 0 ? ok() : fail("close failed");
  }

 private:
  std::FILE* f_;
};

// Returns the exit code 1, so that callers can report and leave in one statement.
int die(const std::string& message) {
  std::cerr << "restore_bench: " << message << "\n";
  return 1;
}

// Works in two passes: it writes the complete plain archive first, then reads it back and seals it
// into the container.
int make(const fs::path& corpus, const fs::path& out) {
  fs::create_directories(out / "work");
  const std::string folder = "apps/Bench App";
  {
    FileSink sink(out / "plain.zip");
    if (!sink.good()) return die("cannot write plain.zip");
    ZipWriter zip(sink);
    auto zw = ParallelZipWriter::create(zip, ThreadPool::hardwareThreads());
    if (!zw) return die(zw.error().message);
    InstalledApp app;
    app.DisplayName = "Bench App";
    // The recorded location is the restore's target folder, not the corpus folder the files are
    // read from.
    app.InstallLocation = utf8FromPath(out / "restored" / "Bench App");
    if (!(*zw)->addBytes({folder + "/metadata.json"}, toJsonIndented(toJson(app)))) return die("metadata");
    auto disk = makeDiskFileSystem();
    // The result counts the files that could not be packed. Even one fails the run, as the restore
    // would then be measured on less than the corpus.
    if (copyFolderRecursive(*disk, **zw, corpus, folder + "/files") > 0) return die("could not pack the corpus");
    BackupManifest manifest;
    // Maps the application's name to its folder in the archive. restore() asks for it by this same
    // name.
    manifest.Apps["Bench App"] = folder;
    if (!(*zw)->addBytes({"manifest.json"}, toJsonIndented(toJson(manifest)))) return die("manifest");
    // The order matters, as each layer writes into the one below: the parallel writer is flushed,
    // then the zip is completed, then the file is closed. Only then can the second pass read it
    // whole.
    if (!(*zw)->flush()) return die("zip data");
    if (!zip.close()) return die("zip close");
    if (!sink.close()) return die("close plain.zip");
  }
  FileSink sink(out / "work" / "fingerprint.dat");
  if (!sink.good()) return die("cannot write fingerprint.dat");
  // Must be the key that restore() puts in its settings, or the container cannot be opened.
  auto sealer = ChunkSealer::create({builtInEncryptionKey(), {}}, sink);
  if (!sealer) return die(sealer.error().message);
  std::ifstream in(out / "plain.zip", std::ios::binary);
  auto buffer = std::make_unique<char[]>(1 << 20);
  while (in) {
    in.read(buffer.get(), 1 << 20);
    // The last read usually comes up short and sets the stream's fail state, yet gcount still
    // holds its bytes: 2.5 MiB is sealed as 1, 1 and 0.5 MiB. A file of exactly 2 MiB ends with an
    // empty read, which is skipped.
    if (in.gcount() > 0 && !(*sealer)->write(buffer.get(), static_cast<size_t>(in.gcount()))) return die("seal");
  }
  if (!(*sealer)->finish()) return die("seal finish");
  if (!sink.close()) return die("close fingerprint.dat");
  return 0;
}

// Reads the process's peak resident memory. stol skips the blanks after the label and stops at the
// unit. Returns -1 if the line is absent.
long peakKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Calls the web handlers directly, with recorded responses in place of a server. The listing comes
// first, and the same state object is then passed to the restore.
int restore(const fs::path& out, const std::optional<fs::path>& journals) {
  auto pages = PageSet::parse(templateFiles());
  if (!pages) return die(pages.error().message);
  // The machine is simulated but its file system is the real disk, so the extraction's file writes
  // are part of the measured time.
  SimMachine sim = makeSimMachine(makeDiskFileSystem());
  if (journals) sim.environment->variables["ProgramData"] = utf8FromPath(*journals);
  Settings settings;
  settings.encryptionKey = builtInEncryptionKey();
  AppContext ctx;
  ctx.machine = sim.machine.get();
  ctx.pages = &*pages;
  ctx.settings = &settings;
  ctx.workDir = out / "work";
  RestoreState state;

  auto start = std::chrono::steady_clock::now();
  RecordingResponseWriter listing;
  restoreIndex(state, ctx, listing);
  if (listing.status != 200) return die("listing: " + listing.body);
  double load = secondsSince(start);

  Request r;
  r.method = "POST";
  r.path = "/perform-restore";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Form encoding writes a space as a plus sign, so this names "Bench App".
  r.body = "app=Bench+App";
  RestoreContext rc{*sim.machine, out / "startmenu"};
  RestoreJobs jobs;
  start = std::chrono::steady_clock::now();
  RecordingResponseWriter posted;
  performRestore(state, jobs, rc, out / "work", posted, r);
  // The handler answers with a redirect while the job may still be running, so 303 means only that
  // the restore was accepted.
  if (posted.status != 303) return die("restore: " + posted.body);
  // Relies on a new RestoreJobs numbering its first job 1.
  auto job = jobs.find(1);
  while (job && !job->finishedOrFailed()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait polls every 5 ms, so the figure can exceed the true time by about that much.
  double extract = secondsSince(start);
  Request page;
  page.method = "GET";
  page.path = "/restore-job";
  page.rawQuery = "job=1";
  page.target = page.path + "?" + page.rawQuery;
  RecordingResponseWriter result;
  restoreJobPage(jobs, *pages, result, page);
  // The wait also ends when the job fails, so the text of the result page decides whether the
  // restore succeeded.
  if (result.status != 200 || result.body.find("Success!") == std::string::npos) return die("restore: " + result.body);
  // The peak belongs to the whole process so far, covering the listing as well as the restore.
  std::cout << "load " << load << "\nrestore " << extract << "\npeak " << peakKib() << "\n";
  if (journals) {
    const JobSnapshot s = job->snapshot();
    // A restore can succeed without a journal. That would make the timing one of a different task,
    // so it counts as a failure when a journal was asked for.
    if (s.journal.id.empty()) return die("the restore kept no journal: " + s.journal.error);
    std::cout << "journal " << folderBytes(pathFromUtf8(s.journal.folder)) << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 4) return make(argv[2], argv[3]);
  if (mode == "restore" && (argc == 3 || argc == 4))
    return restore(argv[2], argc == 4 ? std::optional<fs::path>(argv[3]) : std::nullopt);
  return die("usage: restore_bench make CORPUS OUT | restore_bench restore OUT [JOURNALS]");
}
