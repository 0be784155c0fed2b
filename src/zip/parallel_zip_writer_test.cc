/*
 * Packs sample data with the parallel writer, reads the archives back and compares names, order,
 * contents and sizes with what went in. Three tests hand packArchive a callback that adds the
 * entries; the last two build the writer over a sink themselves, so that they can make the sink
 * fail or drop the writer before a flush. Sizes are given in multiples of kChunk because they
 * decide how many chunks an entry takes: outside addLoaded, only a fill shorter than kChunk ends
 * an entry, so one of exactly kChunk bytes takes a second, empty chunk.
 */
#include "zip/parallel_zip_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "zip/zip_reader.h"
#include "zip/zip_test_support.h"

namespace pvx {
namespace {

constexpr size_t kChunk = ParallelZipWriter::kChunkSize;

ZipEntryHeader named(std::string name) {
  ZipEntryHeader h;
  h.name = std::move(name);
  return h;
}

struct Sample {
  std::string name;
  std::string data;
};

// Entries on both sides of every chunk boundary, packed and text-like data,
// and one that turns from packed to text inside a chunk.
std::vector<Sample> samples() {
  // The repeated name must stay last: the duplicate is dropped, and the test compares entry i with
  // sample i, so a duplicate further up would shift every index after it.
  return {
      {"empty", ""},
      {"tiny.txt", "hello"},
      {"exact-chunk.txt", textBytes(kChunk)},
      {"chunk-plus-one.txt", textBytes(kChunk + 1)},
      {"text.txt", textBytes(3 * kChunk + kChunk / 2)},
      {"random.bin", randomBytes(2 * kChunk + 12345, 1)},
      {"mixed.bin", randomBytes(kChunk / 2, 2) + textBytes(2 * kChunk)},
      {"same/name", "first"},
      {"same/name", "second"},
  };
}

std::string packSerially(const std::vector<Sample>& in) {
  std::string out;
  StringSink sink(out);
  ZipWriter zw(sink);
  for (const auto& s : in) EXPECT_TRUE(addWholeEntry(zw, named(s.name), s.data));
  EXPECT_TRUE(zw.close());
  return out;
}

TEST(ParallelZipWriterTest, EntriesReadBackInOrderWhateverTheThreads) {
  const auto in = samples();
  const size_t serialSize = packSerially(in).size();
  // One thread gives a ring of only two slots, so the four chunks of text.txt must reuse slots
  // while the end of the previous chunk is still needed as dictionary.
  for (size_t threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    std::string archive = packArchive(
        [&](ParallelZipWriter& zw) {
          for (const auto& s : in) {
            if (s.name == "text.txt") {
              std::istringstream stream(s.data);
              ASSERT_TRUE(zw.addStream(named(s.name), stream));
            } else {
              ASSERT_TRUE(zw.addBytes(named(s.name), s.data));
            }
          }
        },
        threads);
    // A name given twice is written once, with the first content.
    auto entries = readArchive(archive);
    ASSERT_EQ(entries.size(), in.size() - 1);
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].name, in[i].name);
      EXPECT_TRUE(entries[i].data == in[i].data) << in[i].name;
    }
    // Cutting into primed chunks costs a few bytes per chunk, not ratio.
    EXPECT_LT(archive.size(), serialSize + serialSize / 500) << serialSize;
    expectPythonZipfileAccepts(archive);
  }
}

// Small entries read on the compressing threads land where they were added,
// byte for byte as if the caller had read them, and one whose reading fails
// leaves nothing behind.
TEST(ParallelZipWriterTest, EntriesLoadedByTheCompressorsMatchTheCallersOwn) {
  std::vector<Sample> in;
  // Sizes run from 0 bytes (i = 0) to 38961 (i = 39, 999 * 39), all within the single chunk a load
  // may fill.
  for (int i = 0; i < 40; ++i)
    in.push_back({"small/" + std::to_string(i), i % 3 ? textBytes(1000 * i + 7) : randomBytes(999 * i, i)});
  // One byte short of a chunk, so both routes make a single chunk. At exactly kChunk, addBytes
  // would add an empty closing chunk that addLoaded does not, and the archives could differ.
  in.push_back({"small/largest", textBytes(kChunk - 1)});
  const std::string big = textBytes(3 * kChunk + 5);
  size_t problems = 0;
  auto pack = [&](bool loaded) {
    return packArchive(
        [&](ParallelZipWriter& zw) {
          for (size_t i = 0; i < in.size(); ++i) {
            const std::string& data = in[i].data;
            if (!loaded) {
              ASSERT_TRUE(zw.addBytes(named(in[i].name), data));
            } else {
              // The load runs later on a compressing thread, so it refers to the string inside the
              // vector, which outlives the flush, and not to anything local to this loop.
              ASSERT_TRUE(zw.addLoaded(named(in[i].name), [&data](char* out, size_t size) {
                EXPECT_EQ(size, kChunk);
                std::memcpy(out, data.data(), data.size());
                return ParallelZipWriter::Loaded{.size = data.size()};
              }));
              ASSERT_TRUE(zw.addLoaded(named("unreadable/" + std::to_string(i)), [](char*, size_t) {
                return ParallelZipWriter::Loaded{.leaveOut = true, .problem = true};
              }));
            }
            // An entry of four chunks amid the single-chunk ones. It follows samples 0 to 20,
            // hence index 21 below; the left-out entries take up no index.
            if (i == 20) {
              ASSERT_TRUE(zw.addBytes(named("big"), big));
            }
          }
          // Loads still in flight have not been counted yet, so the total is read only after the
          // flush.
          ASSERT_TRUE(zw.flush());
          problems = zw.loadProblems();
        },
        2);
  };
  const std::string byCaller = pack(false);
  problems = 0;
  const std::string byCompressors = pack(true);
  EXPECT_TRUE(byCaller == byCompressors);
  EXPECT_EQ(problems, in.size());
  auto entries = readArchive(byCompressors);
  ASSERT_EQ(entries.size(), in.size() + 1);
  EXPECT_EQ(entries[21].name, "big");
  EXPECT_TRUE(entries[21].data == big);
}

TEST(ParallelZipWriterTest, KeepsTheHeaderOfFileEntries) {
  ZipEntryHeader h = named("files/a.txt");
  h.fromFile = true;
  h.modTime = 1700000000;
  h.readOnly = true;
  std::string archive = packArchive([&](ParallelZipWriter& zw) { ASSERT_TRUE(zw.addBytes(h, textBytes(kChunk * 2))); });
  auto reader = ZipReader::open(memoryFile(archive));
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->entries().size(), 1u);
  EXPECT_EQ(reader->entries()[0].modTime, 1700000000);
  EXPECT_EQ(reader->entries()[0].uncompressedSize, kChunk * 2);
}

// A stream that fails after a number of bytes, as a file does on a disk error.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(size_t goodBytes) : left_(goodBytes) {}

 protected:
  int_type underflow() override {
    // istream::read catches the exception and sets badbit, which ends addStream's loop. The throw
    // comes only once all good bytes have been handed out.
    if (left_ == 0) throw std::runtime_error("disk error");
    size_t n = std::min(left_, sizeof(buf_));
    std::fill(buf_, buf_ + n, 'x');
    left_ -= n;
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  size_t left_;
  char buf_[4096];
};

TEST(ParallelZipWriterTest, AReadErrorKeepsWhatWasReadAndShowsOnTheStream) {
  // 448 KiB, a whole number of the 64 KiB pieces addStream reads. The failing read therefore
  // starts on a piece boundary and has no good bytes to lose, so the entry can be expected to hold
  // exactly this many.
  const size_t good = kChunk + 3 * 64 * 1024;
  FailingBuf buf(good);
  std::istream in(&buf);
  std::string archive = packArchive([&](ParallelZipWriter& zw) {
    ASSERT_TRUE(zw.addStream(named("broken"), in));
    ASSERT_TRUE(zw.addBytes(named("next"), "after"));
  });
  EXPECT_TRUE(in.bad());
  auto entries = readArchive(archive);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].data.size(), good);
  EXPECT_EQ(entries[0].data.find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(entries[1].data, "after");
}

TEST(ParallelZipWriterTest, StopsAtTheFirstFailureOfTheArchive) {
  FailingSink sink(100000);
  ZipWriter zip(sink);
  auto zw = ParallelZipWriter::create(zip, 2);
  ASSERT_TRUE(zw);
  // Each entry takes two chunks, one full and one empty, so two entries fill the ring of four
  // slots. The third addBytes at the latest has to wait and write the oldest chunks.
  const std::string big = randomBytes(kChunk, 3);
  Status last = ok();
  int added = 0;
  // Far more than the sink takes: the writer must notice and stop taking data.
  for (int i = 0; i < 100 && last; ++i, ++added) last = (*zw)->addBytes(named(std::to_string(i) + ".bin"), big);
  // A failed write shows only on a later call, so the flush brings out one that no addBytes has
  // reported.
  if (last) last = (*zw)->flush();
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message, "the sink is full");
  EXPECT_LT(added, 100);
  ASSERT_TRUE((*zw)->error());
  EXPECT_FALSE((*zw)->addBytes(named("more"), "x"));
  EXPECT_FALSE((*zw)->flush());
}

TEST(ParallelZipWriterTest, DroppingTheWriterWithChunksInFlightEndsCleanly) {
  std::string out;
  StringSink sink(out);
  ZipWriter zip(sink);
  auto zw = ParallelZipWriter::create(zip, 2);
  ASSERT_TRUE(zw);
  // Six chunks for four slots, with no flush after them, so some are still unwritten when the
  // writer goes. Its destructor joins the threads while the zip writer and the sink still exist.
  ASSERT_TRUE((*zw)->addBytes(named("a"), textBytes(5 * kChunk)));
  zw->reset();
}

}  // namespace
}  // namespace pvx
