/*
 * Seals archives with the container code, opens them again as a whole or as a stream, and checks
 * the plain text or the exact kind of error. Most tests seal through the real sealer and then cut,
 * flip or swap bytes at offsets worked out from the header size and the fixed record size.
 * HandBuilt instead assembles files straight from the cipher, so the format is checked against a
 * second writer and records the sealer would not produce can be tried. The last tests go through
 * files on disk, where both container versions are read and temporary files are counted before and
 * after.
 */
#include "fingerprint/chunked_container.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/test_temp_dir.h"
#include "base/text.h"
#include "fingerprint/container.h"
#include "fingerprint/key_fixture.h"
#include "zip/zip_test_support.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

// HandBuilt seals under this key, so its files open with withKey() and no argument.
const AesKey kKey = keyOf("009e604a6e419cd6a010ed980eea3d8a");
const AesKey kOtherKey = keyOf("0fcbe43a4a730a4ac6326f793beae681");
// Cheap enough to derive thousands of times; the program's own cost is tested
// once, below.
constexpr ScryptCost kCheap{10, 1};
// 65552 bytes. Record r of a container starts at header size + r * kRecord, the sum that the cuts,
// flips and swaps below rely on.
constexpr size_t kRecord = kChunkSize + 16;

// The empty passphrase leaves the header's flag clear, so the key is used as it is and any scrypt
// cost is ignored.
ContainerSecret withKey(const AesKey& key = kKey) { return {key, {}}; }
// A passphrase that is not empty takes the place of the key when the header asks for one; the key
// is carried along to show that it then plays no part.
ContainerSecret withPassphrase(const std::string& passphrase, const AesKey& key = kKey) { return {key, passphrase}; }

// A failure to seal is recorded without stopping the test, and an empty string comes back, because
// a function that returns a value cannot use ASSERT_TRUE.
std::string seal(std::string_view plain, const ContainerSecret& secret, ScryptCost cost = kCheap) {
  auto sealed = sealChunkedContainer(plain, secret, cost);
  EXPECT_TRUE(sealed) << sealed.error().message;
  return sealed ? *sealed : std::string();
}

// Compares only the beginning, since the openers may add detail to a message, such as " (part 2
// does not verify)".
bool startsWith(const Error& e, const char* text) { return e.message.starts_with(text); }

TEST(ChunkedContainer, SealsAndOpensArchivesOfEverySize) {
  const std::string archive = randomBytes(3 * kChunkSize + 17, 1);
  for (bool passphrase : {false, true}) {
    const ContainerSecret secret = passphrase ? withPassphrase("pass phrase") : withKey();
    // 18 fixed bytes and a 16-byte tag make 34; the 20 bytes of key derivation settings and salt
    // make it 54.
    const size_t header = passphrase ? 54 : 34;
    // The sizes sit on both sides of a chunk's edge. 65535 bytes leave room for just the end mark,
    // so one record is enough; 65536 fill a record that is sealed at once, and a second one
    // follows that holds only the mark and zeros.
    for (size_t size : {size_t{0}, size_t{1}, kChunkSize - 1, kChunkSize, kChunkSize + 1, archive.size()}) {
      SCOPED_TRACE(std::to_string(size) + (passphrase ? " with a passphrase" : " with the key"));
      const std::string plain = archive.substr(0, size);
      const std::string a = seal(plain, secret), b = seal(plain, secret);
      // Every record is a whole chunk and its tag; the final one holds less
      // than a chunk, so an archive of whole chunks gets one more.
      EXPECT_EQ(a.size(), header + (size / kChunkSize + 1) * kRecord);
      EXPECT_NE(a, b);  // a fresh nonce prefix (and salt) every time
      auto opened = openChunkedContainer(a, secret);
      ASSERT_TRUE(opened) << opened.error().message;
      EXPECT_EQ(*opened, plain);
      EXPECT_EQ(*openChunkedContainer(b, secret), plain);
    }
  }
}

TEST(ChunkedContainer, StreamsInPiecesOfAnySize) {
  const std::string archive = randomBytes(2 * kChunkSize + 5000, 2);
  // 4097 does not divide the chunk size, so writes straddle the edge of a chunk; 65536 fills
  // exactly one chunk per call; 1 << 20 exceeds the archive, so a single call has to seal two
  // records and keep the rest.
  for (size_t piece : {size_t{1}, size_t{4097}, kChunkSize, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    // 70000 bytes still cross the first chunk's edge at 65536, with far fewer one-byte calls than
    // the whole archive would need.
    const std::string plain = piece == 1 ? archive.substr(0, 70000) : archive;
    std::string sealed;
    StringSink sink(sealed);
    auto sealer = ChunkSealer::create(withKey(), sink);
    ASSERT_TRUE(sealer) << sealer.error().message;
    for (size_t at = 0; at < plain.size(); at += piece)
      ASSERT_TRUE((*sealer)->write(plain.data() + at, std::min(piece, plain.size() - at)));
    ASSERT_TRUE((*sealer)->finish());
    // After finish() the sealer must refuse both calls: anything written behind the final record
    // would make the container fail to open.
    EXPECT_FALSE((*sealer)->write("x", 1));
    EXPECT_FALSE((*sealer)->finish());
    EXPECT_EQ(*openChunkedContainer(sealed, withKey()), plain);
  }
}

TEST(ChunkedContainer, TheHeaderSaysHowItWasSealed) {
  const std::string keyed = seal("archive", withKey());
  // The comparison stops at byte 11, where the random nonce prefix begins. The last byte compared,
  // 0x10, is 16, the log2 of the chunk size.
  EXPECT_EQ(bytesToHex(keyed.substr(0, 11)),
            "89505658"
            "0d0a1a0a"
            "02"
            "00"
            "10");
  // A cost that is neither the default nor kCheap, so the bytes checked below can only come from
  // the argument.
  const std::string a = seal("archive", withPassphrase("secret"), {12, 2});
  const std::string b = seal("archive", withPassphrase("secret"), {12, 2});
  EXPECT_EQ(bytesToHex(a.substr(0, 11)),
            "89505658"
            "0d0a1a0a"
            "02"
            "01"
            "10");
  EXPECT_EQ(bytesToHex(a.substr(18, 4)), "010c0802");  // scrypt, n = 2^12, r = 8, p = 2
  EXPECT_NE(a.substr(22, 16), b.substr(22, 16));       // a fresh salt every time
  EXPECT_NE(a.substr(11, 7), b.substr(11, 7));         // and a fresh nonce prefix
  // The header stores the salt and the cost, never the passphrase itself.
  for (const std::string* sealed : {&keyed, &a}) EXPECT_EQ(sealed->find("secret"), std::string::npos);
}

// scrypt of "password" with salt "NaCl", n = 1024, r = 8, p = 16 (RFC 7914,
// section 12): the first 16 bytes.
TEST(ChunkedContainer, ScryptGivesThePublishedVector) {
  AesKey key{};
  // Calls scrypt directly, so p = 16 is allowed here although a header may ask for at most
  // kMaxScryptP. A 16-byte key can be held against the longer published output because scrypt's
  // last step yields the same leading bytes whatever length is asked for.
  ASSERT_TRUE(scrypt("password", reinterpret_cast<const uint8_t*>("NaCl"), 4, 1024, 16, key));
  EXPECT_EQ(bytesToHex(std::string(key.begin(), key.end())), "fdbabe1c9d3472007856e7190d01e9fe");
}

// A container built here by hand from the documented layout, record by record,
// with the final mark wherever a test puts it.
class HandBuilt {
 public:
  HandBuilt() {
    // Version 2, no flags, chunk shift 16, then the nonce prefix 1 to 7, which seal() below must
    // repeat. The prefix is fixed so that every file built here is reproducible.
    const uint8_t fixed[] = {0x89, 'P', 'V', 'X', '\r', '\n', 0x1a, '\n', 2, 0, 16, 1, 2, 3, 4, 5, 6, 7};
    // The length is passed because the flags byte is zero and would end a C string early.
    header_.assign(reinterpret_cast<const char*>(fixed), sizeof fixed);
    EXPECT_TRUE(gcm_.open(kKey));
    // The header tag is an empty message of kind 2 with the header as associated data, so seal()
    // returns only the 16 tag bytes and the file starts out 34 bytes long.
    file_ = header_ + seal(0, 2, "", header_);
  }

  // A record of a whole chunk of plain text.
  HandBuilt& record(uint32_t counter, bool final, const std::string& chunk) {
    // The counter is the caller's and is not checked against the record's place in the file, which
    // lets a test put records out of order. The chunk must be exactly kChunkSize bytes to keep
    // later records aligned.
    file_ += seal(counter, final ? 1 : 0, chunk, "");
    return *this;
  }
  // The final record's plain text: the tail, the mark, then zeros.
  static std::string finalChunk(const std::string& tail) {
    // The tail must be shorter than a chunk, or resize() would cut the mark off. "tail" puts the
    // mark at index 4; the opener strips the zeros from the end, finds the mark there and takes 4
    // as the length.
    std::string chunk = tail + '\x80';
    chunk.resize(kChunkSize, '\0');
    return chunk;
  }
  // Refers into this object, so a caller with a temporary HandBuilt must copy the string within
  // the same statement, as the tests do.
  const std::string& file() const { return file_; }

 private:
  std::string seal(uint32_t counter, uint8_t kind, const std::string& plain, const std::string& aad) {
    // Seven bytes of prefix, four of counter, one for the kind of message: 0 for an inner record,
    // 1 for the final one, 2 for the header.
    uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, kind};
    // Big-endian: the shifts are 24, 16, 8 and 0, so counter 258 becomes 00 00 01 02.
    for (int i = 0; i < 4; ++i) nonce[7 + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
    std::string out = plain;
    uint8_t tag[16];
    EXPECT_TRUE(gcm_.start(nonce));
    // Associated data has to go in before the text is encrypted. Only the header has any; records
    // pass an empty string and skip this.
    if (!aad.empty()) {
      EXPECT_TRUE(gcm_.authenticate(aad.data(), aad.size()));
    }
    EXPECT_TRUE(gcm_.encrypt(out.data(), out.data(), out.size(), true));
    EXPECT_TRUE(gcm_.tag(tag));
    return out + std::string(reinterpret_cast<const char*>(tag), sizeof tag);
  }

  AesGcm gcm_;
  std::string header_;
  std::string file_;
};

TEST(ChunkedContainer, TheFinalMarkDecidesWhereTheArchiveEnds) {
  const std::string one = randomBytes(kChunkSize, 3), two = randomBytes(kChunkSize, 4);
  const std::string fin = HandBuilt::finalChunk("tail");
  std::string noMark(kChunkSize, '\0');
  std::string good = HandBuilt().record(0, false, one).record(1, false, two).record(2, true, fin).file();
  // Each record is sealed correctly for its own counter, but the opener counts by position: it
  // tries counter 0 on the record sealed with 1, and neither kind verifies.
  std::string swapped = HandBuilt().record(1, false, two).record(0, false, one).record(2, true, fin).file();
  // The opener tries the kind that a record's position suggests, then the other. An inner record
  // at the end of the file verifies on the second try and means that the rest is missing; a final
  // record with more behind it also verifies on the second try, but means a change. A final record
  // that verifies and holds only zeros has no mark to end the archive, which counts as a change
  // too.
  struct Case {
    const char* name;
    std::string file;
    const char* error;  // nullptr: opens
  } cases[] = {
      {"as documented", good, nullptr},
      {"the final record sealed as any other", HandBuilt().record(0, false, one).record(1, false, fin).file(),
       kContainerTruncated},
      {"no record at all", HandBuilt().file(), kContainerTruncated},
      {"marked final in the middle", HandBuilt().record(0, true, HandBuilt::finalChunk("")).record(1, true, fin).file(),
       kContainerChanged},
      {"records swapped", swapped, kContainerChanged},
      {"a record after the final one", good + good.substr(good.size() - kRecord), kContainerChanged},
      {"the final record without its end mark", HandBuilt().record(0, true, noMark).file(), kContainerChanged},
  };
  for (const auto& c : cases) {
    auto opened = openChunkedContainer(c.file, withKey());
    if (!c.error) {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error().message;
      EXPECT_EQ(*opened, one + two + "tail");
      continue;
    }
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(startsWith(opened.error(), c.error)) << c.name << ": " << opened.error().message;
  }
}

// Wherever the file is cut, the opener says it is incomplete, never changed.
TEST(ChunkedContainer, EveryCutIsReportedAsIncomplete) {
  // Asks for the whole message, not just its beginning, since a cut is reported without added
  // detail. A failed ASSERT leaves only this lambda, so the loops around it go on to the next cut.
  auto expectCut = [](std::string_view file, size_t n, const ContainerSecret& secret) {
    auto opened = openChunkedContainer(file.substr(0, n), secret);
    ASSERT_FALSE(opened) << n;
    ASSERT_EQ(opened.error().message, kContainerTruncated) << n;
  };
  // Every byte of a one-record container.
  const std::string one = seal(randomBytes(1000, 5), withKey());
  // Stops one byte short of the whole file, which would open.
  for (size_t n = 0; n < one.size(); ++n) expectCut(one, n, withKey());
  // Around every record boundary of a longer one, and a stride through the rest.
  const std::string three = seal(randomBytes(2 * kChunkSize + 100, 11), withKey());
  // 1021 does not divide the record size, so the cuts land at different offsets in each record.
  for (size_t n = 0; n < three.size(); n += 1021) expectCut(three, n, withKey());
  // The boundaries are 34, 65586 and 131138. A cut exactly on the second leaves one whole, valid
  // record and nothing else; only the kind in its nonce shows that the final record is missing.
  // The first loop value is 34 - 20 = 14, so the subtraction cannot wrap.
  for (size_t boundary = 34; boundary < three.size(); boundary += kRecord)
    for (size_t n = boundary - 20; n < boundary + 20; ++n) expectCut(three, n, withKey());
  // With a passphrase: every cut in the header, and some in the records.
  const std::string locked = seal(randomBytes(100, 6), withPassphrase("p"));
  std::vector<size_t> cuts;
  for (size_t n = 0; n <= 60; ++n) cuts.push_back(n);
  // The last cut, kRecord + 53, is one byte short of the whole file of 54 + kRecord. All these
  // cuts leave less than one whole record, so the opener answers before it derives a key.
  for (size_t n : {size_t{1000}, kRecord - 1, kRecord + 53}) cuts.push_back(n);
  for (size_t n : cuts) expectCut(locked, n, withPassphrase("p"));
}

// A changed byte anywhere, in the header, its tag, a record's text or tag, is
// reported as a change or as the wrong key or passphrase; never as a cut.
TEST(ChunkedContainer, EveryChangedByteIsReportedAsChanged) {
  // Both archives are 100 bytes longer than a chunk, which gives one inner and one final record to
  // change.
  struct Sealed {
    const char* name;
    std::string file;
    ContainerSecret secret;
    size_t header;
  } sealed[] = {
      {"key", seal(randomBytes(kChunkSize + 100, 7), withKey()), withKey(), 34},
      {"passphrase", seal(randomBytes(kChunkSize + 100, 8), withPassphrase("p")), withPassphrase("p"), 54},
  };
  for (const auto& s : sealed) {
    std::vector<size_t> positions;
    for (size_t i = 0; i < s.header; ++i) positions.push_back(i);
    // The records: the same code opens them whatever gave the key, so the
    // passphrase case needs only a few positions.
    const bool few = !s.secret.passphrase.empty();
    for (size_t record = s.header; record < s.file.size(); record += kRecord) {
      for (size_t i = 0; i < (few ? 1 : 32); ++i) positions.push_back(record + i);  // start of the text
      // For the key, the last 48 bytes: 32 of text and the 16 of the tag. For the passphrase,
      // steps of 16 from kRecord - 17 touch just the last byte of the text and the last byte of
      // the tag.
      for (size_t i = kRecord - (few ? 17 : 48); i < kRecord; i += few ? 16 : 1)    // end of it, and the tag
        positions.push_back(record + i);
      // Samples the middle of the text at 16 places per record, between the two stretches covered
      // above.
      for (size_t i = 32; !few && i < kRecord - 48; i += 4099) positions.push_back(record + i);
    }
    for (size_t at : positions) {
      // The lowest and the highest bit can lead to different checks. In the scrypt cost at byte
      // 19, 10 becomes 11, which is allowed but derives another key and gives the wrong-passphrase
      // error, or 138, which is refused as out of range.
      for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
        std::string changed = s.file;
        changed[at] = static_cast<char>(changed[at] ^ flip);
        auto opened = openChunkedContainer(changed, s.secret);
        ASSERT_FALSE(opened) << s.name << " " << at;
        const Error& e = opened.error();
        // The message depends on the byte: magic and settings are checked by value, the nonce
        // prefix, salt and header tag show up as a wrong key or passphrase, and records as a
        // change. Byte 8 is the version, which has a message of its own.
        EXPECT_TRUE(startsWith(e, kContainerChanged) || startsWith(e, kContainerWrongKey) ||
                    startsWith(e, kContainerWrongPassphrase) ||
                    (at == 8 && e.message.starts_with("the fingerprint's container version is ")))
            << s.name << " " << at << ": " << e.message;
      }
    }
  }
}

// Opens a sealed container as a connection delivers it: the header, then one
// record at a time. Returns the plain text, or the first error.
Result<std::string> openAsStream(std::string_view sealed, const ContainerSecret& secret) {
  // The first 18 bytes are enough to tell the header's full size, which open() then requires
  // exactly.
  auto headerSize = ChunkStreamOpener::headerSize(sealed.substr(0, kContainerFixedHeaderSize));
  if (!headerSize) return fail(headerSize.error());
  auto opener = ChunkStreamOpener::open(sealed.substr(0, *headerSize), secret);
  if (!opener) return fail(opener.error());
  std::string plain;
  StringSink sink(plain);
  // record() reads a whole sealed record from the pointer, so a shorter rest must not be handed to
  // it; it ends the loop and is reported below.
  for (size_t at = *headerSize; at + kRecord <= sealed.size(); at += kRecord) {
    auto last = (*opener)->record(reinterpret_cast<const uint8_t*>(sealed.data() + at), sink);
    if (!last) return fail(last.error());
    if (*last) {
      // The stream opener notices extra data only when it is given another record, so the end of
      // the input is checked here.
      if (at + kRecord != sealed.size()) return fail("more after the final record");
      return plain;
    }
  }
  return fail("no final record");
}

TEST(ChunkStreamOpener, OpensWhatTheSealerWroteRecordByRecord) {
  // 0 and 5 give a final record alone; a whole chunk gives an inner record and a final one with no
  // archive bytes.
  for (size_t size : {size_t{0}, size_t{5}, kChunkSize - 1, kChunkSize, 2 * kChunkSize + 3}) {
    const std::string archive = randomBytes(size, 7);
    const std::string sealed = seal(archive, withPassphrase("314159 bami toke"));
    auto opened = openAsStream(sealed, withPassphrase("314159 bami toke"));
    ASSERT_TRUE(opened) << size << ": " << opened.error().message;
    EXPECT_EQ(*opened, archive) << size;
  }
}

TEST(ChunkStreamOpener, RefusesAWrongSecretAtTheHeader) {
  const std::string sealed = seal(randomBytes(kChunkSize + 9, 3), withPassphrase("right words"));
  auto size = ChunkStreamOpener::headerSize(sealed.substr(0, kContainerFixedHeaderSize));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 54u);
  // The header's tag already fails under the key derived from the wrong words, so no record is
  // needed to find out.
  auto wrong = ChunkStreamOpener::open(sealed.substr(0, *size), withPassphrase("wrong words"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, kContainerWrongPassphrase);
  auto none = ChunkStreamOpener::open(sealed.substr(0, *size), withKey());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kContainerNeedsPassphrase);
  // A header cut or lengthened on the way.
  EXPECT_FALSE(ChunkStreamOpener::open(sealed.substr(0, *size - 1), withPassphrase("right words")));
  // The header is read by its own flags and would pass with a byte to spare; the comparison with
  // the length that arrived refuses it.
  EXPECT_FALSE(ChunkStreamOpener::open(sealed.substr(0, *size + 1), withPassphrase("right words")));
  // Longer than the 18 bytes required, so it is the magic that fails here and not the length.
  EXPECT_FALSE(ChunkStreamOpener::headerSize("GET / HTTP/1.1\r\nHost: x\r\n"));
}

TEST(ChunkStreamOpener, RefusesAChangedRecordAndWritesNothingOfIt) {
  const std::string archive = randomBytes(3 * kChunkSize, 4);
  const std::string sealed = seal(archive, withPassphrase("p"));
  const size_t header = 54;
  // The first record, a middle one and the final one: three whole chunks make three inner records,
  // and record 3 holds only the end mark and zeros.
  for (size_t record : {0, 1, 3}) {
    std::string changed = sealed;
    changed[header + record * kRecord + 100] ^= 0x01;
    std::string plain;
    StringSink sink(plain);
    auto opener = ChunkStreamOpener::open(std::string_view(changed).substr(0, header), withPassphrase("p"));
    ASSERT_TRUE(opener);
    Result<bool> last = false;
    size_t at = header;
    // Two different questions: "last" tells whether the call succeeded, "*last" whether that was
    // the final record. The false it starts with lets the loop begin.
    for (; at < changed.size() && last && !*last; at += kRecord)
      last = (*opener)->record(reinterpret_cast<const uint8_t*>(changed.data() + at), sink);
    ASSERT_FALSE(last) << record;
    EXPECT_TRUE(last.error().message.starts_with(kContainerChanged)) << last.error().message;
    // Just the records before the changed one have arrived. For record 3 that is the whole
    // archive, and the call still fails, so a reader must wait for the final record before it
    // relies on the data.
    EXPECT_EQ(plain, archive.substr(0, record * kChunkSize)) << record;
  }
  // Records swapped: the counter is part of every nonce.
  std::string swapped = sealed;
  std::swap_ranges(swapped.begin() + header, swapped.begin() + header + kRecord, swapped.begin() + header + kRecord);
  EXPECT_FALSE(openAsStream(swapped, withPassphrase("p")));
}

TEST(ChunkedContainer, OpensOnlyWithTheRightKeyOrPassphrase) {
  const std::string keyed = seal("keyed archive", withKey());
  const std::string locked = seal("locked archive", withPassphrase("Passw\xc3\xb6rter"));
  std::string costly = locked;
  // The cost is checked against kMaxScryptLog2N while the header is read. The header's tag could
  // not protect against this, because checking it needs the derived key first.
  costly[19] = 20;  // n = 2^20 would take 1 GiB
  // Exactly one of "opens" and "error" is set in each case. The files are held by reference, so
  // the strings above must outlive the table.
  struct Case {
    const char* name;
    const std::string& file;
    ContainerSecret secret;
    const char* opens;  // the archive, or nullptr
    const char* error;
  } cases[] = {
      {"the key", keyed, withKey(), "keyed archive", nullptr},
      {"another key", keyed, withKey(kOtherKey), nullptr, kContainerWrongKey},
      {"a passphrase where none is needed", keyed, withPassphrase("unused"), "keyed archive", nullptr},
      {"the passphrase", locked, withPassphrase("Passw\xc3\xb6rter"), "locked archive", nullptr},
      {"the passphrase, whatever the key", locked, withPassphrase("Passw\xc3\xb6rter", kOtherKey), "locked archive",
       nullptr},
      {"no passphrase", locked, withKey(), nullptr, kContainerNeedsPassphrase},
      {"a wrong passphrase", locked, withPassphrase("Passworter"), nullptr, kContainerWrongPassphrase},
      {"a header asking for too costly a derivation", costly, withPassphrase("Passw\xc3\xb6rter"), nullptr,
       kContainerChanged},
  };
  for (const auto& c : cases) {
    auto opened = openChunkedContainer(c.file, c.secret);
    if (c.opens) {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error().message;
      EXPECT_EQ(*opened, c.opens) << c.name;
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_TRUE(startsWith(opened.error(), c.error)) << c.name << ": " << opened.error().message;
      // Both the right and the wrong passphrase begin with "Passw", so this catches either of them
      // in an error message.
      EXPECT_EQ(opened.error().message.find("Passw"), std::string::npos);
    }
  }
}

class ContainerVersions : public ::testing::Test {
 protected:
  // Temporary files this program leaves behind.
  static size_t leftovers() {
    // Looks only at the top level of the temporary directory. Other runs may have left files
    // there, so the tests compare two counts and do not expect zero.
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      if (e.path().filename().string().rfind("portavex-", 0) == 0) ++n;
    return n;
  }

  // Built before a test's body runs, so anything it creates in the temporary directory is already
  // in the first count.
  TempDir dir_;
};

TEST_F(ContainerVersions, TheFileOpenerReadsBothVersionsAndTellsWhich) {
  // 150000 bytes make two whole chunks and a part of 18928, so the version-2 files hold three
  // records.
  const std::string archive = randomBytes(150000, 9);
  struct Case {
    const char* name;
    std::string file;
    ContainerSecret secret;
    ContainerInfo info;
  } cases[] = {
      {"version 1", *EncryptGCM(archive, kKey) + "\n", withKey(), {1, false}},
      {"version 2 with the key", seal(archive, withKey()), withKey(), {2, false}},
      {"version 2 with a passphrase", seal(archive, withPassphrase("p")), withPassphrase("p"), {2, true}},
  };
  const size_t before = leftovers();
  for (const auto& c : cases) {
    fs::path file = dir_.write("fingerprint.dat", c.file);
    auto info = readContainerInfo(file);
    ASSERT_TRUE(info) << c.name << ": " << info.error().message;
    EXPECT_EQ(info->version, c.info.version) << c.name;
    EXPECT_EQ(info->passphrase, c.info.passphrase) << c.name;
    auto opened = openContainerToScratchFile(file, c.secret);
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().message;
    EXPECT_EQ(opened->info.version, c.info.version) << c.name;
    EXPECT_EQ(opened->info.passphrase, c.info.passphrase) << c.name;
    std::string got(opened->archive->size(), '\0');
    ASSERT_TRUE(opened->archive->readAt(0, got.data(), got.size()));
    EXPECT_EQ(got, archive) << c.name;
  }
  // Counted after the loop, when each opened archive has gone out of scope and its scratch file
  // must be gone as well.
  EXPECT_EQ(leftovers(), before);
}

TEST_F(ContainerVersions, FailuresLeaveNothingBehind) {
  const std::string sealed = seal(randomBytes(150000, 10), withKey());
  std::string changed = sealed;
  // Byte 100000 lies in the second record, which runs from 65586 to 131137, so the first one
  // verifies before the opener fails.
  changed[100000] ^= 0x10;
  // Three bytes that all match the magic count as a cut container, and seven matching bytes out of
  // eight as a changed one. With fewer matches the file is taken for version-1 text, so the error
  // comes from the base64 decoder.
  struct Case {
    const char* name;
    std::string file;
    const char* error;
  } cases[] = {
      {"empty", "", kContainerTruncated},
      {"cut", sealed.substr(0, 90000), kContainerTruncated},
      {"cut in the magic", sealed.substr(0, 3), kContainerTruncated},
      {"changed", changed, kContainerChanged},
      {"a changed magic", "\x89PVX\r\n\x1a!" + sealed.substr(8), kContainerChanged},
      {"neither version, read as text", "\x01\x02 not a fingerprint", "failed to decode base64: "},
  };
  const size_t before = leftovers();
  for (const auto& c : cases) {
    auto opened = openContainerToScratchFile(dir_.write("fingerprint.dat", c.file), withKey());
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(startsWith(opened.error(), c.error)) << c.name << ": " << opened.error().message;
  }
  EXPECT_EQ(leftovers(), before);
}

}  // namespace
}  // namespace pvx
