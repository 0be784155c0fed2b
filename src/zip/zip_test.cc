/*
 * Runs the zip writer, the deflater and the reader against one another and looks at the raw bytes
 * they exchange. The round-trip tests collect an archive in a string through a sink, reopen it
 * from memory and compare the entries in order. The damage tests alter copies of an archive the
 * writer made, at offsets taken from its own end record, and expect a refusal on opening or on
 * reading the entry. The deflater tests inflate with zlib directly, so they do not depend on the
 * reader. An archive is complete only after the writer's close(), so it is closed before it is
 * opened.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "base/test_temp_dir.h"
#include "zip/deflater.h"
#include "zip/zip_format.h"
#include "zip/zip_reader.h"
#include "zip/zip_test_support.h"
#include "zip/zip_writer.h"

namespace pvx {
namespace {

using namespace zipfmt;

// Built by appending: GCC 12 warns falsely (-Wrestrict) on "literal" + string.
std::string numbered(const char* prefix, uint64_t n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

// Leaves fromFile false, so the writer adds no extended timestamp and no file attributes and keeps
// the DOS date and time at their defaults.
ZipEntryHeader generated(std::string name) {
  ZipEntryHeader h;
  h.name = std::move(name);
  return h;
}

// The message is streamed only when the check fails, so r.error() is not called for an archive
// that opened.
ZipReader openOrDie(std::string bytes) {
  auto r = ZipReader::open(memoryFile(std::move(bytes)));
  EXPECT_TRUE(r) << r.error().message;
  return std::move(*r);
}

// A failed read is recorded here and yields an empty string, so the caller's own comparison still
// runs.
std::string readAll(const ZipReader& r, const ZipEntry& e) {
  auto data = r.readEntry(e);
  EXPECT_TRUE(data) << data.error().message;
  return data ? *data : std::string();
}

struct Sample {
  std::string name;
  std::string data;
};

// The central directory stays in the writer's memory until close(), so the string can be opened as
// an archive only after that call. Names may repeat, because ZipWriter does not compare them.
std::string writeArchive(const std::vector<Sample>& samples) {
  std::string out;
  StringSink sink(out);
  ZipWriter w(sink);
  for (const auto& s : samples) EXPECT_TRUE(addWholeEntry(w, generated(s.name), s.data));
  EXPECT_TRUE(w.close());
  return out;
}

TEST(ZipWriterTest, RoundTripsEntriesOfEveryShape) {
  // The order matters: the size checks at the end of the test pick the 3 MiB text by index 3 and
  // the 1 MiB of random bytes by index 4.
  std::vector<Sample> samples = {
      {"manifest.json", "{}"},
      {"empty", ""},
      {"apps/Caf\xc3\xa9/metadata.json", "{\"a\": 1}"},
      {"text.txt", textBytes(3 << 20)},
      {"random.bin", randomBytes(1 << 20, 1)},
      {"small-random.bin", randomBytes(1000, 2)},
      {"same/name", "first"},
      {"same/name", "second"},
  };
  std::string archive = writeArchive(samples);
  ZipReader r = openOrDie(archive);
  ASSERT_EQ(r.entries().size(), samples.size());
  // Entries are matched by position, not by name, because "same/name" occurs twice and must come
  // back as "first" and then "second".
  for (size_t i = 0; i < samples.size(); ++i) {
    const ZipEntry& e = r.entries()[i];
    EXPECT_EQ(e.name, samples[i].name);
    // The writer records the deflate method for every entry, even for the empty one and for data
    // that ended up in stored blocks inside the deflate stream.
    EXPECT_EQ(e.method, kMethodDeflated);
    EXPECT_EQ(e.uncompressedSize, samples[i].data.size());
    EXPECT_EQ(e.modTime, 0);
    EXPECT_EQ(e.externalAttributes, 0u);
    EXPECT_FALSE(e.isDirectory);
    EXPECT_EQ(readAll(r, e), samples[i].data) << e.name;
  }
  // Compressible data shrinks; incompressible data goes to stored blocks and
  // grows by a few bytes per block only.
  EXPECT_LT(r.entries()[3].compressedSize, r.entries()[3].uncompressedSize / 4);
  // A stored block holds at most 65,535 bytes and has about 5 bytes of header, so 1 MiB needs at
  // least 17 blocks, some 85 bytes in all, which fits in the 200 allowed.
  EXPECT_LT(r.entries()[4].compressedSize, r.entries()[4].uncompressedSize + 200);
}

// Inflates a raw deflate stream that must end exactly at its end.
std::string inflateRaw(const std::string& stream, size_t size) {
  std::string back(size, '\0');
  z_stream z{};
  // Negative window bits make zlib expect bare deflate data, without the zlib header and checksum;
  // zip entries hold just that.
  inflateInit2(&z, -MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(back.data());
  z.avail_out = static_cast<uInt>(back.size());
  // Z_FINISH asks for the whole stream in one call, and Z_STREAM_END comes only after a block
  // marked as final. Data longer than size would end in a buffer error instead, shorter data would
  // leave avail_out above zero, and bytes after the final block would leave avail_in above zero.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_out, 0u);
  EXPECT_EQ(z.avail_in, 0u);
  inflateEnd(&z);
  return back;
}

// Incompressible data goes to stored blocks once its first blocks do not
// shrink, so it costs no match search; the next stream compresses again.
TEST(DeflaterTest, StoresWhatDoesNotShrinkAndCompressesTheRest) {
  // One Deflater serves all the cases in turn, so a decision to store one stream must not carry
  // over to the next.
  auto d = Deflater::create();
  ASSERT_TRUE(d);
  struct Case {
    std::string data;
    bool stored;
    size_t atMost;  // compressed size
  } cases[] = {
      {randomBytes(1 << 20, 5), true, (1 << 20) + 200},
      {textBytes(1 << 20), false, (1 << 20) / 4},                   // back at the normal level after a stored stream
      {randomBytes(1000, 6), false, 1100},                          // too short to tell: deflated as it comes
      {textBytes(100000) + randomBytes(500000, 7), false, 530000},  // judged by its start
      {randomBytes(300000, 8), true, 300100},
  };
  DeflateBuffer out;
  for (const auto& c : cases) {
    // An empty dictionary and the last-piece flag make each case a complete stream, which
    // inflateRaw can then decode alone.
    ASSERT_TRUE((*d)->compress({}, c.data, true, out));
    EXPECT_EQ((*d)->storing(), c.stored) << c.data.size();
    EXPECT_LE(out.size, c.atMost);
    EXPECT_EQ(inflateRaw(std::string(out.data.get(), out.size), c.data.size()), c.data);
  }
}

// A stream made in pieces, each primed with the end of the data before it,
// is one stream; each piece decides alone whether to store.
TEST(DeflaterTest, PiecesJoinIntoOneStream) {
  auto d = Deflater::create();
  ASSERT_TRUE(d);
  // Text fills 0 to 300,000, random bytes 300,000 to 500,000, text 500,000 to 550,000, and the
  // last 1,000 bytes are random again.
  const std::string data = textBytes(300000) + randomBytes(200000, 4) + textBytes(50000) + randomBytes(1000, 5);
  // Six cuts give five pieces: two of text, one wholly random, one of text, and a last one with
  // 10,000 bytes of text before the 1,000 random ones. Only the third should be stored, which is
  // what the expected vector says.
  const size_t cuts[] = {0, 100000, 300000, 500000, 540000, data.size()};
  std::string stream;
  DeflateBuffer out;
  std::vector<bool> stored;
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    const size_t from = cuts[i];
    // The first piece has nothing before it, so its dictionary is empty; later ones get at most
    // one window of the preceding data, as deflate matches cannot reach further back.
    const size_t dict = std::min(from, kDeflateWindow);
    // Only the piece with i = 4 satisfies i + 2 == 6 and ends the stream. If an earlier one did,
    // inflating the joined stream would stop there, with input left over.
    ASSERT_TRUE((*d)->compress(std::string_view(data).substr(from - dict, dict),
                               std::string_view(data).substr(from, cuts[i + 1] - from), i + 2 == std::size(cuts), out));
    stored.push_back((*d)->storing());
    stream.append(out.data.get(), out.size);
  }
  EXPECT_EQ(stored, (std::vector<bool>{false, false, true, false, false}));
  // The 201,000 random bytes hardly shrink, so this leaves about 99,000 bytes for the 350,000
  // bytes of text: the text pieces must really be compressed.
  EXPECT_LT(stream.size(), 300000u);
  EXPECT_EQ(inflateRaw(stream, data.size()), data);
}

// The fixed parts of the records that other tools rely on.
TEST(ZipWriterTest, WritesStreamingHeadersWithFlagsTimesAndAttributes) {
  std::string out;
  StringSink sink(out);
  ZipWriter w(sink);
  ZipEntryHeader file;
  file.name = "files/r\xc3\xa9sum\xc3\xa9.txt";
  file.fromFile = true;
  file.modTime = 1700000000;  // 2023-11-14 22:13:20 UTC
  file.readOnly = true;
  ASSERT_TRUE(addWholeEntry(w, generated("plain.json"), "{}"));
  ASSERT_TRUE(addWholeEntry(w, file, "data"));
  ASSERT_TRUE(w.close());
  // The count covers the central directory and end record too, not just the entries.
  EXPECT_EQ(w.bytesWritten(), out.size());
  ZipReader r = openOrDie(out);
  ASSERT_EQ(r.entries().size(), 2u);
  // The reader supplies where the second local header starts, so the test need not know how long
  // the first entry's compressed data is.
  const uint64_t second = r.entries()[1].localHeaderOffset;

  // Offsets within a local header: 6 flags, 8 method, 10 time, 12 date, 26 name length, 28 extra
  // length, and the name from 30.
  const auto* p = reinterpret_cast<const unsigned char*>(out.data());
  // Generated entry: data descriptor flag only, zero time and date.
  EXPECT_EQ(get32(p), kLocalHeaderSig);
  EXPECT_EQ(get16(p + 6), kFlagDataDescriptor);
  EXPECT_EQ(get16(p + 8), kMethodDeflated);
  EXPECT_EQ(get32(p + 10), 0u);
  EXPECT_EQ(get16(p + 28), 0u);  // no extra fields
  // File entry: UTF-8 flag, DOS time in UTC, extended timestamp.
  const unsigned char* f = p + second;
  EXPECT_EQ(get32(f), kLocalHeaderSig);
  EXPECT_EQ(get16(f + 6), kFlagDataDescriptor | kFlagUtf8);
  // DOS time packs hours, minutes and half seconds, so 22:13:20 becomes 22, 13 and 10. The date
  // below counts years from 1980, so 2023 is 43.
  EXPECT_EQ(get16(f + 10), (22 << 11) | (13 << 5) | 10);
  EXPECT_EQ(get16(f + 12), (43 << 9) | (11 << 5) | 14);
  // Two bytes of id, two of length, one of flags and four of time make 9. A ZIP64 field would add
  // 20, but sizeHint is 0 here.
  ASSERT_EQ(get16(f + 28), 9u);
  // The extra field follows the name directly. Its flag byte is at 4, after the id and length, and
  // the time starts at 5.
  const unsigned char* x = f + 30 + get16(f + 26);
  EXPECT_EQ(get16(x), kExtTimeExtraId);
  EXPECT_EQ(x[4], 1);
  EXPECT_EQ(get32(x + 5), 1700000000u);

  const ZipEntry& e = r.entries()[1];
  EXPECT_EQ(e.modTime, 1700000000);
  // The upper half is the Unix mode of a regular file readable by all, the lowest bit the MS-DOS
  // read-only attribute.
  EXPECT_EQ(e.externalAttributes, (0100444u << 16) | 1u);
  EXPECT_EQ(readAll(r, e), "data");
}

// The compressed stream may come in any number of writes; until the entry
// ends, nothing else can begin.
TEST(ZipWriterTest, DeflatedEntriesHandedOverInPiecesReadBack) {
  std::string text = textBytes(200000);
  auto d = Deflater::create();
  ASSERT_TRUE(d);
  DeflateBuffer deflated;
  ASSERT_TRUE((*d)->compress({}, text, true, deflated));
  // The checksum is taken over the uncompressed text, since that is what a reader compares after
  // inflating.
  const auto crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  std::string out;
  StringSink sink(out);
  ZipWriter w(sink);
  ASSERT_TRUE(addWholeEntry(w, generated("a"), "whole"));
  ASSERT_TRUE(w.beginDeflatedEntry(generated("c")));
  // These two refusals do not mark the writer as broken, so the open entry can still be filled and
  // ended below.
  EXPECT_FALSE(w.beginDeflatedEntry(generated("too early")));
  EXPECT_FALSE(w.close());
  for (size_t at = 0; at < deflated.size; at += 1000)
    ASSERT_TRUE(w.writeDeflated(deflated.data.get() + at, std::min<size_t>(1000, deflated.size - at)));
  ASSERT_TRUE(w.endDeflatedEntry(crc, text.size()));
  ASSERT_TRUE(addWholeEntry(w, generated("d"), ""));
  ASSERT_TRUE(w.close());
  ZipReader r = openOrDie(out);
  ASSERT_EQ(r.entries().size(), 3u);
  EXPECT_EQ(readAll(r, r.entries()[0]), "whole");
  EXPECT_EQ(readAll(r, r.entries()[1]), text);
  EXPECT_EQ(readAll(r, r.entries()[2]), "");
}

TEST(ZipWriterTest, MoreThan65535EntriesUseZip64EndRecords) {
  std::string out;
  StringSink sink(out);
  ZipWriter w(sink);
  const int count = 70000;
  for (int i = 0; i < count; ++i) ASSERT_TRUE(addWholeEntry(w, generated(numbered("e", i)), numbered("", i)));
  ASSERT_TRUE(w.close());
  // The writer leaves the archive comment empty, so the end record is exactly the last kEndSize
  // bytes, with the ZIP64 locator right before it.
  const auto* end = reinterpret_cast<const unsigned char*>(out.data()) + out.size() - kEndSize;
  EXPECT_EQ(get32(end), kEndSig);
  // 70,000 does not fit in 16 bits, so this field holds only the marker 0xffff and the true count
  // stands in the ZIP64 end record.
  EXPECT_EQ(get16(end + 10), 0xffff);
  EXPECT_EQ(get32(end - kZip64LocatorSize), kZip64LocatorSig);
  ZipReader r = openOrDie(out);
  ASSERT_EQ(r.entries().size(), static_cast<size_t>(count));
  EXPECT_EQ(readAll(r, r.entries()[count - 1]), numbered("", count - 1));
}

TEST(ZipWriterTest, SinkFailureStopsTheWriter) {
  // Entry "a" needs a 31-byte local header, a few bytes of data and a 16-byte descriptor, so it
  // fits in 100. The 500,000 random bytes of "b" cannot.
  FailingSink sink(100);
  ZipWriter w(sink);
  ASSERT_TRUE(addWholeEntry(w, generated("a"), "x"));
  auto s = addWholeEntry(w, generated("b"), randomBytes(500000, 3));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "the sink is full");
  // The writer kept the first error, so this call and close() fail before they reach the sink.
  EXPECT_FALSE(addWholeEntry(w, generated("c"), "x"));
  EXPECT_FALSE(w.close());
}

TEST(ZipWriterTest, RefusesBadNamesAndUseAfterClose) {
  std::string out;
  StringSink sink(out);
  ZipWriter w(sink);
  EXPECT_FALSE(addWholeEntry(w, generated(""), "x"));
  // The name length field has 16 bits, so 65,535 is the limit. Names are checked before anything
  // is written, which is why the archive still opens below with "ok" as its one entry.
  EXPECT_FALSE(addWholeEntry(w, generated(std::string(70000, 'a')), "x"));
  EXPECT_FALSE(w.writeDeflated("x", 1));  // no entry begun
  EXPECT_FALSE(w.endDeflatedEntry(0, 0));
  ASSERT_TRUE(addWholeEntry(w, generated("ok"), "x"));
  ASSERT_TRUE(w.close());
  EXPECT_FALSE(addWholeEntry(w, generated("late"), "x"));
  ZipReader r = openOrDie(out);
  ASSERT_EQ(r.entries().size(), 1u);
}

TEST(ZipReaderTest, ReadsEntriesFromSeveralThreadsAtOnce) {
  std::vector<Sample> samples;
  // A different seed for each entry makes the contents differ, so data mixed up between threads
  // would show.
  for (int i = 0; i < 8; ++i) samples.push_back({numbered("e", i), randomBytes(300000, i) + textBytes(300000)});
  ZipReader r = openOrDie(writeArchive(samples));
  std::vector<std::thread> threads;
  // The threads only count their successes; the result is checked once, after all of them have
  // joined.
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // In the same round the eight threads read different entries, and over the rounds
        // neighbours read the same ones: thread 7 takes 7, 0 and 1. t is captured by value because
        // the starting loop goes on changing it.
        int i = (t + round) % 8;
        auto data = r.readEntry(r.entries()[i]);
        if (data && *data == samples[i].data) ++good;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 24);
}

// Offsets into the fixture below: one entry "a.txt", then the central directory.
struct Damage {
  const char* what;
  std::function<void(std::string&)> apply;
  bool failsOnOpen;  // else the archive opens and reading the entry fails
};

TEST(ZipReaderTest, RefusesDamagedArchivesWithoutCrashing) {
  const std::string data = textBytes(50000);
  const std::string good = writeArchive({{"a.txt", data}});
  // Points into good, which stays unchanged because each case damages a copy; the CRC case reads
  // the original value through it.
  const auto* p = reinterpret_cast<const unsigned char*>(good.data());
  const size_t endPos = good.size() - kEndSize;
  const size_t cdOffset = get32(p + endPos + 16);
  auto set32 = [](std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
  };
  // Both setters write the lowest byte first, as zip does: 500, or 0x01f4, becomes f4 01.
  auto set16 = [](std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v & 0xff);
    s[at + 1] = static_cast<char>(v >> 8);
  };
  // Offsets from cdOffset lead to fields of the central record: 8 flags, 10 method, 16 CRC-32, 20
  // compressed size, 24 uncompressed size, 28 name length, 42 local header offset. From endPos, 12
  // is the directory's size and 16 its offset. An uncompressed size of 0xffffffff announces a
  // ZIP64 field, which this entry does not have.
  std::vector<Damage> cases = {
      {"empty", [](std::string& s) { s.clear(); }, true},
      {"no end record", [&](std::string& s) { s.resize(endPos); }, true},
      {"directory beyond the data", [&](std::string& s) { set32(s, endPos + 16, static_cast<uint32_t>(s.size())); },
       true},
      {"directory size beyond the data", [&](std::string& s) { set32(s, endPos + 12, 0x7fffffff); }, true},
      {"too many entries",
       [&](std::string& s) {
         // Both counts change together, so they still agree with each other, but a directory with
         // one record cannot hold 500.
         set16(s, endPos + 10, 500);
         set16(s, endPos + 8, 500);
       },
       true},
      {"bad record signature", [&](std::string& s) { s[cdOffset] = 'X'; }, true},
      {"local offset beyond the data", [&](std::string& s) { set32(s, cdOffset + 42, 0x7ffffff0); }, true},
      {"compressed size beyond the data", [&](std::string& s) { set32(s, cdOffset + 20, 0x7ffffff0); }, true},
      {"impossible uncompressed size", [&](std::string& s) { set32(s, cdOffset + 24, 0xfffffff0); }, true},
      {"ZIP64 field missing", [&](std::string& s) { set32(s, cdOffset + 24, 0xffffffff); }, true},
      {"name beyond the directory", [&](std::string& s) { set16(s, cdOffset + 28, 60000); }, true},
      {"bad CRC", [&](std::string& s) { set32(s, cdOffset + 16, get32(p + cdOffset + 16) ^ 1); }, false},
      {"recorded size too small", [&](std::string& s) { set32(s, cdOffset + 24, 49999); }, false},
      {"recorded size too large", [&](std::string& s) { set32(s, cdOffset + 24, 50001); }, false},
      {"unsupported method", [&](std::string& s) { set16(s, cdOffset + 10, 12); }, false},
      {"encrypted", [&](std::string& s) { set16(s, cdOffset + 8, 1); }, false},
      {"bad local header", [&](std::string& s) { s[0] = 'X'; }, true},
      {"damaged deflate data",
       [&](std::string& s) {
         // The data starts at 35, after 30 bytes of header and the 5 of "a.txt", so only
         // compressed bytes change and the archive still opens.
         for (size_t i = 40; i < 60; ++i) s[i] = static_cast<char>(0xff);
       },
       false},
      {"compressed data cut short", [&](std::string& s) { set32(s, cdOffset + 20, 100); }, false},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    c.apply(bad);
    auto r = ZipReader::open(memoryFile(bad));
    if (c.failsOnOpen) {
      EXPECT_FALSE(r) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    auto got = r->readEntry(r->entries()[0]);
    EXPECT_FALSE(got) << c.what;
  }
  // Every truncation of a valid archive is refused when opened.
  for (size_t n = 0; n < good.size(); n += 97) EXPECT_FALSE(ZipReader::open(memoryFile(good.substr(0, n)))) << n;
}

// Every byte of an archive belongs to at most one entry, and entries lie in
// the order the directory lists them: a zip bomb made of entries that share
// their data is refused when the archive is opened.
TEST(ZipReaderTest, RefusesOverlappingAndReorderedEntries) {
  const std::string good = writeArchive({{"a.txt", textBytes(5000)}, {"b.txt", textBytes(7000)}});
  // Shows that the untouched archive opens, so the refusals below come from the changes made to
  // it.
  ASSERT_TRUE(ZipReader::open(memoryFile(good)));
  const auto* p = reinterpret_cast<const unsigned char*>(good.data());
  const size_t endPos = good.size() - kEndSize;
  const size_t cdOffset = get32(p + endPos + 16);
  const size_t first = cdOffset;
  // A central record is its fixed part plus name, extra field and comment, whose lengths stand at
  // 28, 30 and 32.
  const size_t second =
      first + kCentralHeaderSize + get16(p + first + 28) + get16(p + first + 30) + get16(p + first + 32);
  auto set32 = [](std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
  };
  // Offset 42 in a record is where its local header lies. Zero puts the second entry on the first
  // one's header, and 40 falls inside the first one's data, which starts at 35.
  struct Case {
    const char* what;
    std::function<void(std::string&)> apply;
  } cases[] = {
      {"both entries on the same data", [&](std::string& s) { set32(s, second + 42, 0); }},
      {"the second header inside the first one's data", [&](std::string& s) { set32(s, second + 42, 40); }},
      {"the records in the other order",
       [&](std::string& s) {
         // Swapping the two records keeps the directory's size and offset, so the end record still
         // matches and only the order is wrong.
         std::string a = good.substr(first, second - first), b = good.substr(second, endPos - second);
         s.replace(first, endPos - first, b + a);
       }},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    c.apply(bad);
    auto r = ZipReader::open(memoryFile(bad));
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().message.starts_with("zip: entry ")) << c.what << ": " << r.error().message;
  }
}

TEST(ZipReaderTest, EntriesReadWholeAreBounded) {
  // Made by hand rather than taken from an archive: the recorded size alone must cause the
  // refusal. The bound is 16,777,216, hence the 16777217 in the message.
  ZipEntry big;
  big.name = "apps/A/app_x64.reg";
  big.uncompressedSize = ZipReader::kMaxWholeEntry + 1;
  big.method = 8;
  auto zip = ZipReader::open(memoryFile(writeArchive({{"a.txt", "a"}})));
  ASSERT_TRUE(zip);
  auto read = zip->readEntry(big);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message,
            "apps/A/app_x64.reg holds 16777217 bytes, more than the 16 MiB an entry read whole may hold");
  // An entry of exactly the bound is read.
  const std::string bound(ZipReader::kMaxWholeEntry, 'x');
  zip = ZipReader::open(memoryFile(writeArchive({{"m.json", bound}})));
  ASSERT_TRUE(zip);
  auto whole = zip->readEntry(zip->entries()[0]);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->size(), bound.size());
}

TEST(ZipFormatTest, DosDateTimeRoundTripsAndClamps) {
  // Seconds since 1970 before and after the trip through DOS fields. Odd seconds round down, and
  // the 7-bit year ends at 1980 + 127 = 2107, so later times become the last even second of that
  // year.
  struct Case {
    int64_t in, out;
  } cases[] = {
      {1700000000, 1700000000}, {1700000001, 1700000000},  // two-second steps
      {0, 315532800},                                      // before 1980: 1980-01-01
      {315532800, 315532800},   {4354819199, 4354819198},  // 2107-12-31 23:59:59
      {5000000000, 4354819198},
  };
  for (const auto& c : cases) {
    DosDateTime d = toDosDateTime(c.in);
    EXPECT_EQ(fromDosDateTime(d.date, d.time), c.out) << c.in;
  }
  // A zero date has month 0 and day 0, which is no real date; it reads back as 0, as the entries
  // without a time need.
  EXPECT_EQ(fromDosDateTime(0, 0), 0);
}

}  // namespace
}  // namespace pvx
