#include "zip/parallel_zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "zip/deflater.h"

namespace pvx {
namespace {

// Chunks in flight per compressing thread: one being compressed, one filled
// or written meanwhile, so that reading, compressing and writing overlap while
// memory stays at a few MiB (more did not pack faster under Wine).
constexpr size_t kSlotsPerThread = 2;
// A stream that fails inside read() reports nothing of that call as read, so
// files are read in pieces: a failure loses at most the piece it happened in.
constexpr size_t kReadPiece = 64 * 1024;

struct Slot {
  std::unique_ptr<char[]> in{new char[kDeflateWindow + ParallelZipWriter::kChunkSize]};  // dictionary, then data
  size_t dictSize = 0;
  size_t size = 0;
  bool first = false;     // begins an entry
  bool last = false;      // ends an entry
  ZipEntryHeader header;  // when first
  // Fills the slot on the compressing thread (a whole small entry); cleared
  // once it ran. skipped: it failed, so the entry is left out.
  ParallelZipWriter::Load load;
  std::atomic<uint64_t>* readCounter = nullptr;  // counts what load read
  std::vector<std::string> loadLog;              // what load logged
  bool skipped = false;
  DeflateBuffer out;
  uint32_t crc = 0;
  Status result;
  enum class State { Free, Queued, Done } state = State::Free;

  const char* data() const { return in.get() + dictSize; }
};

// Compresses a chunk on a compressing thread with that thread's deflater.
Status compress(Deflater& deflater, Slot& s) {
  s.out.size = 0;
  if (s.skipped) return ok();
  s.crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size));
  return deflater.compress(std::string_view(s.in.get(), s.dictSize), std::string_view(s.data(), s.size), s.last, s.out);
}

}  // namespace

struct ParallelZipWriter::Impl {
  ZipWriter* zw = nullptr;
  std::vector<Slot> slots;
  std::vector<std::unique_ptr<Deflater>> deflaters;
  std::vector<std::thread> threads;

  std::mutex mutex;
  std::condition_variable queued;  // workers wait for chunks
  std::condition_variable done;    // the writer waits for the oldest chunks
  std::deque<Slot*> queue;
  bool stopping = false;
  // While the writer waits: the chunks, first and end, that must be done first.
  std::optional<std::pair<uint64_t, uint64_t>> waitingFor;

  std::atomic<size_t> loadProblems{0};

  // Only the caller's thread touches these.
  std::atomic<uint64_t>* readCounter = nullptr;
  std::unordered_set<std::string> names;  // every entry added so far
  uint64_t nextSeq = 0;                   // the next chunk to fill
  uint64_t writeSeq = 0;                  // the next chunk to write
  uint32_t entryCrc = 0;
  uint64_t entrySize = 0;
  std::optional<Error> error;

  Slot& slotOf(uint64_t seq) { return slots[seq % slots.size()]; }

  void work(Deflater& deflater) {
    for (;;) {
      Slot* s;
      {
        std::unique_lock lock(mutex);
        queued.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        s = queue.front();
        queue.pop_front();
      }
      if (s->load) load(*s);
      Status result = compress(deflater, *s);
      std::lock_guard lock(mutex);
      s->result = std::move(result);
      s->state = Slot::State::Done;
      if (waitingFor && allDone(*waitingFor)) done.notify_one();
    }
  }

  // Whether every chunk from first to before end is done; with the mutex held.
  bool allDone(std::pair<uint64_t, uint64_t> chunks) {
    for (uint64_t seq = chunks.first; seq < chunks.second; ++seq)
      if (slotOf(seq).state != Slot::State::Done) return false;
    return true;
  }

  // Waits until the oldest `count` chunks in flight are done. The writer is
  // woken once for all of them, not for each: under Wine every wake is a round
  // trip to its server, as costly as reading a small file.
  void waitForOldest(uint64_t count) {
    std::unique_lock lock(mutex);
    waitingFor = std::pair{writeSeq, writeSeq + count};
    done.wait(lock, [&] { return allDone(*waitingFor); });
    waitingFor.reset();
  }

  // Runs a slot's own reader: the whole entry, at most one chunk.
  void load(Slot& s) {
    ThreadLogCapture capture;
    const Loaded got = s.load(s.in.get() + s.dictSize, kChunkSize);
    s.loadLog = capture.lines();
    s.load = nullptr;
    s.skipped = got.leaveOut;
    s.size = got.leaveOut ? 0 : std::min(got.size, kChunkSize);
    if (got.problem) loadProblems.fetch_add(1, std::memory_order_relaxed);
    if (s.readCounter) s.readCounter->fetch_add(s.size, std::memory_order_relaxed);
  }

  void submit(Slot& s) {
    {
      std::lock_guard lock(mutex);
      s.state = Slot::State::Queued;
      queue.push_back(&s);
    }
    queued.notify_one();
  }

  // Writes the oldest chunk in flight; returns false when it was not done.
  bool writeOldest() {
    Slot& s = slotOf(writeSeq);
    {
      std::lock_guard lock(mutex);
      if (s.state != Slot::State::Done) return false;
    }
    // What the load logged joins the log of the thread that added the entry.
    keepCapturedLines(std::exchange(s.loadLog, {}));
    if (!error && !s.skipped) {
      Status st = s.result;
      if (st && s.first) {
        st = zw->beginDeflatedEntry(s.header);
        entryCrc = 0;
        entrySize = 0;
      }
      if (st) st = zw->writeDeflated(s.out.data.get(), s.out.size);
      entryCrc = static_cast<uint32_t>(crc32_combine(entryCrc, s.crc, static_cast<z_off_t>(s.size)));
      entrySize += s.size;
      if (st && s.last) st = zw->endDeflatedEntry(entryCrc, entrySize);
      if (!st) error = st.error();
    }
    {
      std::lock_guard lock(mutex);
      s.state = Slot::State::Free;
    }
    ++writeSeq;
    return true;
  }

  // A free slot for the next chunk, or nullptr once the writer failed.
  Slot* take();

  // Writes the finished chunks at the front, in order.
  void writeFinished() {
    while (writeSeq < nextSeq && writeOldest()) {
    }
  }

  // A free slot for the next chunk, writing finished chunks on the way; when
  // all are in flight, waits for the oldest half.
  Slot& acquire() {
    writeFinished();
    if (nextSeq - writeSeq == slots.size()) {
      waitForOldest(std::max<size_t>(slots.size() / 2, 1));
      writeFinished();
    }
    return slotOf(nextSeq++);
  }
};

ParallelZipWriter::ParallelZipWriter() : impl_(std::make_unique<Impl>()) {}

ParallelZipWriter::~ParallelZipWriter() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->queued.notify_all();
  for (auto& t : impl_->threads) t.join();
}

Result<std::unique_ptr<ParallelZipWriter>> ParallelZipWriter::create(ZipWriter& zw, size_t threads) {
  threads = std::max<size_t>(threads, 1);
  std::unique_ptr<ParallelZipWriter> w(new ParallelZipWriter());
  Impl& impl = *w->impl_;
  impl.zw = &zw;
  impl.slots = std::vector<Slot>(threads * kSlotsPerThread);
  for (size_t i = 0; i < threads; ++i) {
    auto d = Deflater::create();
    if (!d) return fail(d.error());
    impl.deflaters.push_back(std::move(*d));
  }
  for (auto& d : impl.deflaters) impl.threads.emplace_back([&impl, d = d.get()] { impl.work(*d); });
  return w;
}

const std::optional<Error>& ParallelZipWriter::error() const { return impl_->error; }

Slot* ParallelZipWriter::Impl::take() {
  Slot& s = acquire();
  if (error) {
    // The slot was taken but never filled: give it back.
    --nextSeq;
    return nullptr;
  }
  s.skipped = false;
  return &s;
}

Status ParallelZipWriter::addLoaded(const ZipEntryHeader& header, Load load) {
  Impl& w = *impl_;
  if (!w.error && !w.names.insert(header.name).second) return ok();
  Slot* s = w.take();
  if (!s) return fail(*w.error);
  s->first = true;
  s->last = true;
  s->header = header;
  s->dictSize = 0;
  s->size = 0;
  s->load = std::move(load);
  s->readCounter = w.readCounter;
  w.submit(*s);
  return ok();
}

Status ParallelZipWriter::addEntry(const ZipEntryHeader& header, const Fill& fill) {
  Impl& w = *impl_;
  if (!w.error && !w.names.insert(header.name).second) return ok();
  const Slot* previous = nullptr;
  for (bool first = true;; first = false) {
    Slot* taken = w.take();
    if (!taken) return fail(*w.error);
    Slot& s = *taken;
    s.first = first;
    if (first) s.header = header;
    // A later chunk is primed with the end of the one before, which its slot
    // still holds: slots are only refilled by this thread, and the ring is
    // larger than one.
    s.dictSize = previous ? std::min(kDeflateWindow, previous->size) : 0;
    if (previous) std::memcpy(s.in.get(), previous->data() + previous->size - s.dictSize, s.dictSize);
    s.size = fill(s.in.get() + s.dictSize, kChunkSize);
    s.last = s.size < kChunkSize;
    w.submit(s);
    if (s.last) return ok();
    previous = &s;
  }
}

bool ParallelZipWriter::hasEntry(const std::string& name) const { return impl_->names.contains(name); }
size_t ParallelZipWriter::entryCount() const { return impl_->names.size(); }

Status ParallelZipWriter::addBytes(const ZipEntryHeader& header, std::string_view data) {
  return addEntry(header, [&data](char* out, size_t size) {
    size_t n = std::min(size, data.size());
    std::memcpy(out, data.data(), n);
    data.remove_prefix(n);
    return n;
  });
}

Status ParallelZipWriter::addStream(const ZipEntryHeader& header, std::istream& in) {
  std::atomic<uint64_t>* counter = impl_->readCounter;
  return addEntry(header, [&in, counter](char* out, size_t size) -> size_t {
    size_t filled = 0;
    while (filled < size && in.good()) {
      const size_t want = std::min(kReadPiece, size - filled);
      in.read(out + filled, static_cast<std::streamsize>(want));
      filled += static_cast<size_t>(in.gcount());
    }
    if (counter) counter->fetch_add(filled, std::memory_order_relaxed);
    return filled;
  });
}

Status ParallelZipWriter::addFile(const ZipEntryHeader& header, const PositionedFile& file,
                                  std::optional<Error>& readError) {
  std::atomic<uint64_t>* counter = impl_->readCounter;
  uint64_t offset = 0;
  return addEntry(header, [&](char* out, size_t size) -> size_t {
    if (readError) return 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, file.size() - offset));
    if (auto s = file.readAt(offset, out, want); !s) {
      readError = s.error();
      return 0;
    }
    offset += want;
    if (counter) counter->fetch_add(want, std::memory_order_relaxed);
    return want;
  });
}

size_t ParallelZipWriter::loadProblems() const { return impl_->loadProblems.load(std::memory_order_relaxed); }

void ParallelZipWriter::countReadsInto(std::atomic<uint64_t>* counter) { impl_->readCounter = counter; }

Status ParallelZipWriter::flush() {
  Impl& w = *impl_;
  w.waitForOldest(w.nextSeq - w.writeSeq);
  w.writeFinished();
  if (w.error) return fail(*w.error);
  return ok();
}

}  // namespace pvx
