/*
 * Tests the fingerprint container in layers: the unpadded URL-safe base64 text, the AES-128-GCM
 * message inside it, and a container file opened into a scratch file. The decoded text is a
 * 12-byte nonce, the ciphertext and a 16-byte tag, and several tests build or cut that byte string
 * by hand. Sealing picks its own nonce, so sealed texts are checked by opening them again rather
 * than by comparing them. The file tests also count temporary files before and after, on success
 * and on failure.
 */
#include "fingerprint/container.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/test_temp_dir.h"
#include "base/text.h"
#include "fingerprint/base64url.h"
#include "fingerprint/key_fixture.h"
#include "zip/zip_test_support.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

const ContainerKey kKey = keyOf("000102030405060708090a0b0c0d0e0f");

// The decoded result is used unchecked, so the argument must be valid hex.
std::string bytesOf(const std::string& hex) {
  Bytes b = *hexToBytes(hex);
  return std::string(b.begin(), b.end());
}

TEST(Base64Url, EncodesAndDecodesTheUrlSafeAlphabetWithoutPadding) {
  // The inputs of one to six letters cover each length a last group can have. The last case's
  // three bytes split into the 6-bit values 62, 63, 62 and 63, the two whose characters differ
  // from standard base64.
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64UrlEncode(c.bytes), c.text);
    EXPECT_EQ(*base64UrlDecode(c.text), c.bytes) << c.text;
  }
  // Line ends are skipped wherever they stand, even inside a group of four: the second text leaves
  // Zm8, which is "fo".
  EXPECT_EQ(*base64UrlDecode("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(*base64UrlDecode("\nZ\rm\n8"), "fo");
  // Refused are padding, the standard alphabet's + and /, a blank, a tab, and a last group of one
  // character ("Z", "Zm9vY"), whose 6 bits cannot make a byte.
  for (const char* bad : {"Zm9v=", "Zm8=", "Zm+v", "Zm/v", "Z", "Zm9vY", "Zm 9v", "Zm9v\t"})
    EXPECT_FALSE(base64UrlDecode(bad)) << bad;
  // The offset counts from zero, so the + after Z and m is byte 2.
  EXPECT_EQ(base64UrlDecode("Zm+v").error().message, "illegal base64 data at input byte 2");
}

TEST(Base64Url, StreamsInPiecesOfAnySize) {
  const std::string data = randomBytes(1000, 1);
  const std::string text = base64UrlEncode(data);
  // Most of these sizes are no multiple of 3 (encoding) or 4 (decoding), so a group is split
  // between calls and the object has to carry the rest over to the next update.
  for (size_t piece : {1, 2, 3, 4, 5, 7, 64, 999}) {
    std::string enc;
    Base64UrlEncoder e;
    for (size_t at = 0; at < data.size(); at += piece) e.update(data.data() + at, std::min(piece, data.size() - at), enc);
    // Only here is the end known: 1000 bytes are 333 groups of three and one byte more, which
    // makes 1332 + 2 = 1334 characters.
    e.finish(enc);
    EXPECT_EQ(enc, text) << piece;
    std::string dec;
    Base64UrlDecoder d;
    for (size_t at = 0; at < text.size(); at += piece) ASSERT_TRUE(d.update(std::string_view(text).substr(at, piece), dec));
    ASSERT_TRUE(d.finish(dec));
    EXPECT_EQ(dec, data) << piece;
  }
}

// Published AES-128-GCM vectors with 96-bit IVs and no additional data
// (McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 1-3).
TEST(Container, OpensPublishedGcmVectors) {
  struct Vector {
    const char *key, *iv, *plain, *cipher, *tag;
  } vectors[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000",
       "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
       "57ba637b391aafd255",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac9"
       "73d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
  };
  for (const auto& v : vectors) {
    // EncryptGCM takes no nonce from its caller, so known vectors are checked in the opening
    // direction, by joining their parts in the container's order: nonce, ciphertext, tag.
    std::string text = base64UrlEncode(bytesOf(std::string(v.iv) + v.cipher + v.tag));
    auto plain = DecryptGCM(text, keyOf(v.key));
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(bytesToHex(*plain), v.plain);
  }
}

TEST(Container, SealsAndOpens) {
  auto empty = EncryptGCM("", kKey);
  ASSERT_TRUE(empty);
  // Without plaintext there are still 12 + 16 = 28 bytes: nine groups of three and one byte over,
  // so 9 * 4 + 2 = 38 characters.
  EXPECT_EQ(empty->size(), 38u);
  EXPECT_EQ(*DecryptGCM(*empty, kKey), "");

  const std::string archive = randomBytes(300000, 2);
  auto a = EncryptGCM(archive, kKey);
  auto b = EncryptGCM(archive, kKey);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // a fresh nonce every time
  // Nonce and tag add 28 bytes, and the + 2 rounds the division up: 300028 bytes make 400038
  // characters.
  EXPECT_EQ(a->size(), ((archive.size() + 28) * 4 + 2) / 3);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(*DecryptGCM(*a, kKey), archive);
  EXPECT_EQ(*DecryptGCM(*b, kKey), archive);
  // A line end added by an editor or a transfer must not spoil the text.
  EXPECT_EQ(*DecryptGCM(*a + "\n", kKey), archive);
  EXPECT_EQ(*DecryptGCM(*a + "\r\n", kKey), archive);
}

TEST(Container, StreamingSealerMatchesWholeSealing) {
  const std::string archive = randomBytes(500000, 3);
  // The first size exceeds the archive, so one write carries it whole. 65520 is a multiple of both
  // 3 and the 16-byte cipher block, while 4097 is a multiple of neither and leaves partial groups
  // and blocks between writes.
  for (size_t piece : {1u << 20, 65520u, 4097u, 1u}) {
    if (piece == 1) {
      // One byte at a time over a short archive only.
      std::string text;
      StringSink sink(text);
      auto sealer = GcmSealer::create(kKey, sink);
      ASSERT_TRUE(sealer);
      for (char c : archive.substr(0, 5000)) ASSERT_TRUE((*sealer)->write(&c, 1));
      ASSERT_TRUE((*sealer)->finish());
      EXPECT_EQ(*DecryptGCM(text, kKey), archive.substr(0, 5000));
      // The tag is already in the text, so anything written now would lie outside the sealed
      // message and has to be refused.
      EXPECT_FALSE((*sealer)->write("x", 1));
      continue;
    }
    std::string text;
    StringSink sink(text);
    auto sealer = GcmSealer::create(kKey, sink);
    ASSERT_TRUE(sealer);
    for (size_t at = 0; at < archive.size(); at += piece)
      ASSERT_TRUE((*sealer)->write(archive.data() + at, std::min(piece, archive.size() - at)));
    // The text cannot be opened before this call, since the tag depends on the whole ciphertext
    // and comes after it.
    ASSERT_TRUE((*sealer)->finish());
    auto plain = DecryptGCM(text, kKey);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(*plain, archive) << piece;
  }
}

TEST(Container, RefusesMalformedAndTamperedTexts) {
  const std::string sealed = *EncryptGCM("PK\x05\x06 an archive", kKey);
  const std::string decoded = *base64UrlDecode(sealed);
  // The plaintext has 15 bytes, so decoded has 12 + 15 + 16 = 43. Eleven bytes cannot fill the
  // nonce and count as too short. Twelve or 27 fill it but leave no whole tag, and that is
  // reported as a decryption failure. Dropping or adding a byte at the end shifts which 16 bytes
  // are taken for the tag.
  struct Case {
    std::string text;
    std::string error;  // the message begins with it
  } cases[] = {
      {sealed + "=", "failed to decode base64: illegal base64 data at input byte "},
      {std::string("+").append(sealed, 1), "failed to decode base64: "},
      {sealed.substr(0, 10) + "/" + sealed.substr(11), "failed to decode base64: "},
      {sealed.substr(0, 4 * 9 + 1), "failed to decode base64: "},  // a last group of one character
      {base64UrlEncode(decoded.substr(0, 11)), "combined ciphertext too short"},
      {"", "combined ciphertext too short"},
      {base64UrlEncode(decoded.substr(0, 12)), "failed to decrypt data: "},
      {base64UrlEncode(decoded.substr(0, 27)), "failed to decrypt data: "},
      {base64UrlEncode(decoded.substr(0, decoded.size() - 1)), "failed to decrypt data: "},
      {base64UrlEncode(decoded + "x"), "failed to decrypt data: "},
  };
  for (const auto& c : cases) {
    auto r = DecryptGCM(c.text, kKey);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << c.text;
  }
  // The loop above compares beginnings only; this message must have nothing after it.
  EXPECT_EQ(DecryptGCM(base64UrlEncode(decoded.substr(0, 11)), kKey).error().message, "combined ciphertext too short");
  // Any changed byte: nonce, ciphertext or tag.
  for (size_t i = 0; i < decoded.size(); ++i) {
    std::string bad = decoded;
    // Flipping one bit always changes the byte, and encoding the result again keeps the base64
    // valid, so the refusal has to come from the tag check.
    bad[i] ^= 0x20;
    auto r = DecryptGCM(base64UrlEncode(bad), kKey);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().message.substr(0, 24), "failed to decrypt data: ");
  }
  // A wrong key gives the same message as damaged data, because GCM sees just a tag that does not
  // match in both cases.
  auto wrongKey = DecryptGCM(sealed, keyOf("ffffffffffffffffffffffffffffffff"));
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(wrongKey.error().message.substr(0, 24), "failed to decrypt data: ");
}

class ContainerFileTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& content) { return dir_.write(name, content); }

  // Temporary files this program leaves behind.
  static size_t leftovers() {
    // Files of other runs are counted too, so the tests compare with an earlier count instead of
    // expecting zero.
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      if (e.path().filename().string().rfind("portavex-", 0) == 0) ++n;
    return n;
  }

  TempDir dir_;
};

TEST_F(ContainerFileTest, OpensIntoAScratchFileThatLeavesNothingBehind) {
  const std::string archive = randomBytes(200000, 4);
  // The line end is part of the file, so the file path has to skip it as DecryptGCM does.
  fs::path container = write("fingerprint.dat", *EncryptGCM(archive, kKey) + "\r\n");
  const size_t before = leftovers();
  {
    auto opened = openContainerToScratchFile(container, {kKey, {}});
    ASSERT_TRUE(opened) << opened.error().message;
    auto& plain = opened->archive;
    std::string got(plain->size(), '\0');
    ASSERT_TRUE(plain->readAt(0, got.data(), got.size()));
    EXPECT_EQ(got, archive);
    // Without a name while it is read (POSIX); Windows removes it with the handle.
    if (fs::path::preferred_separator == '/') {
      EXPECT_EQ(leftovers(), before);
    }
  }
  // The block above has ended and closed the handle, so by now the file must be gone on Windows
  // too.
  EXPECT_EQ(leftovers(), before);
}

TEST_F(ContainerFileTest, LeavesNothingBehindWhenTheContainerDoesNotVerify) {
  const std::string archive = randomBytes(300000, 5);
  std::string sealed = *EncryptGCM(archive, kKey);
  std::string damaged = sealed;
  // Puts another valid character in the middle: the text still decodes, and the damage shows only
  // in the tag.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  // Cutting three of the 400038 characters leaves a last group of three, which still decodes, so
  // that case fails at the tag. "AAAA" decodes to three bytes, fewer than a nonce.
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {damaged, "failed to decrypt data: "},
      {sealed.substr(0, sealed.size() - 3), "failed to decrypt data: "},
      {sealed + "=", "failed to decode base64: "},
      {sealed.substr(0, 100) + "*" + sealed.substr(100), "failed to decode base64: "},
      {"AAAA", "combined ciphertext too short"},
  };
  const size_t before = leftovers();
  for (const auto& c : cases) {
    auto r = openContainerToScratchFile(write("fingerprint.dat", c.content), {kKey, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error);
  }
  // The container is intact here and just the key differs.
  EXPECT_FALSE(openContainerToScratchFile(write("other.dat", sealed), {keyOf("0f0e0d0c0b0a09080706050403020100"), {}}));
  auto missing = openContainerToScratchFile(dir_ / "missing.dat", {kKey, {}});
  ASSERT_FALSE(missing);
  // Callers can tell an absent file from a container that does not open.
  EXPECT_TRUE(missing.error().isNotFound());
  // One count covers all seven refusals above.
  EXPECT_EQ(leftovers(), before);
}

}  // namespace
}  // namespace pvx
