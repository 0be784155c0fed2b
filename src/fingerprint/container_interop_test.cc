// Containers sealed here open with Python's cryptography package, and the
// reverse: version 1 is plain AES-128-GCM and URL-safe base64, version 2 the
// chunk rule as tests/e2e/fingerprint.py writes it down independently (the
// same module opens the fingerprints of the end-to-end tests).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/test_temp_dir.h"
#include "base/text.h"
#include "fingerprint/container.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

// Shared by both sides: key() turns the 32 hex digits into 16 bytes, and the Python scripts get
// the same text as an argument.
const char kKeyHex[] = "8f3a1c2b4d5e6f708192a3b4c5d6e7f8";

ContainerKey key() {
  ContainerKey k{};
  Bytes b = *hexToBytes(kKeyHex);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Runs Python's own interpreter with the script and arguments; returns its
// standard output, or "exit N" when it fails.
std::string python(const std::string& script, const std::vector<std::string>& args) {
  // The script and each argument stand in single quotes for the shell, so none may contain one;
  // the scripts use double quotes for their own strings. An empty argument still arrives, which
  // keeps sys.argv[4] present when there is no passphrase.
  std::string command = "/usr/bin/python3 -c '" + script + "'";
  for (const auto& a : args) command += " '" + a + "'";
  // Captures standard output only. A Python traceback, or the text given to sys.exit, goes to
  // standard error, so a failing script shows here as its exit status.
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "exit " + std::to_string(WEXITSTATUS(status)) + ": " + out;
  return out;
}

class ContainerInteropTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// The fixed seed gives the same bytes on each run. In version 1 they fill three chunks of 65520
// and leave 3443 bytes for the last.
std::string archiveBytes() {
  std::mt19937 rng(7);
  std::string s(200003, '\0');  // not a multiple of any block size
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The three sizes reach different ends of the sealer: nothing but a tag, a last chunk of one byte,
// and several chunks.
TEST_F(ContainerInteropTest, PythonOpensOurContainers) {
  const std::string archive = archiveBytes();
  for (const std::string& plain : {std::string(), std::string("x"), archive}) {
    auto sealed = EncryptGCM(plain, key());
    ASSERT_TRUE(sealed);
    fs::path file = dir_ / "fingerprint.dat";
    std::ofstream(file, std::ios::binary) << *sealed;
    fs::path opened = dir_ / "opened";
    // Checks the alphabet, then restores the padding Python's decoder needs: the 39 characters of
    // a one-byte archive get one equals sign. AESGCM expects the tag right after the ciphertext,
    // which is the container's own order.
    std::string out = python(R"PY(
import sys, base64
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
text = open(sys.argv[2], "rb").read()
assert b"=" not in text and b"+" not in text and b"/" not in text and b"\n" not in text
raw = base64.urlsafe_b64decode(text + b"=" * (-len(text) % 4))
open(sys.argv[3], "wb").write(AESGCM(bytes.fromhex(sys.argv[1])).decrypt(raw[:12], raw[12:], None))
)PY",
                             {kKeyHex, file.string(), opened.string()});
    ASSERT_EQ(out, "");
    std::ifstream in(opened, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), plain);
  }
}

// The Python side ends the text with a newline, so both openers must accept a line end after the
// base64.
TEST_F(ContainerInteropTest, WeOpenContainersSealedByPython) {
  const std::string archive = archiveBytes();
  fs::path plainFile = dir_ / "plain";
  std::ofstream(plainFile, std::ios::binary) << archive;
  fs::path sealedFile = dir_ / "fingerprint.dat";
  std::string out = python(R"PY(
import sys, os, base64
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
nonce = os.urandom(12)
sealed = nonce + AESGCM(bytes.fromhex(sys.argv[1])).encrypt(nonce, open(sys.argv[2], "rb").read(), None)
open(sys.argv[3], "wb").write(base64.urlsafe_b64encode(sealed).rstrip(b"=") + b"\n")
)PY",
                           {kKeyHex, plainFile.string(), sealedFile.string()});
  ASSERT_EQ(out, "");
  std::ifstream in(sealedFile, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto plain = DecryptGCM(text, key());
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, archive);

  // The same file again through the streaming path. Its 266709 characters take five reads, so the
  // decoder and the opener must carry their state from one piece to the next.
  auto opened = openContainerToScratchFile(sealedFile, {key(), {}});
  ASSERT_TRUE(opened) << opened.error().message;
  std::string got(opened->archive->size(), '\0');
  ASSERT_TRUE(opened->archive->readAt(0, got.data(), got.size()));
  EXPECT_EQ(got, archive);
}

// Imports tests/e2e/fingerprint.py.
const char kImportFingerprint[] = R"PY(
import os, sys
sys.path.insert(0, os.path.join(os.environ["PORTAVEX_SOURCE_DIR"], "tests", "e2e"))
import fingerprint
)PY";

TEST_F(ContainerInteropTest, PythonOpensOurVersion2Containers) {
  const std::string archive = archiveBytes();
  // An empty passphrase means sealing with the key alone. The last case has a non-ASCII
  // passphrase, so both sides must use the same bytes for it.
  struct Case {
    std::string plain, passphrase;
  } cases[] = {{"", ""}, {"x", ""}, {archive, ""}, {std::string(65536, 'z'), ""}, {archive, "m\xc3\xb6tley crue"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.plain.size()) + " " + c.passphrase);
    auto sealed = sealChunkedContainer(c.plain, {key(), c.passphrase}, {11, 2});
    ASSERT_TRUE(sealed) << sealed.error().message;
    fs::path file = dir_ / "fingerprint.dat";
    std::ofstream(file, std::ios::binary) << *sealed;
    fs::path opened = dir_ / "opened";
    // The damaged copies must fail differently: one byte cut off counts as incomplete, an
    // overwritten final 16 bytes as changed. The last try alters the key and, where there is one,
    // the passphrase. The import needs PORTAVEX_SOURCE_DIR in the environment, or Python stops
    // with an error.
    std::string out = python(std::string(kImportFingerprint) + R"PY(
data = open(sys.argv[2], "rb").read()
passphrase = sys.argv[4] or None
open(sys.argv[3], "wb").write(fingerprint.open_fingerprint(data, sys.argv[1], passphrase))
# A wrong key or passphrase, a changed byte and a cut are all refused.
for bad, error in ((data[:-1], fingerprint.Incomplete), (data[:-16] + bytes(16), fingerprint.Changed)):
    try:
        fingerprint.open_fingerprint(bad, sys.argv[1], passphrase)
        sys.exit("opened a damaged fingerprint")
    except error:
        pass
try:
    fingerprint.open_fingerprint(data, "00" * 16, passphrase and passphrase + "!")
    sys.exit("opened with the wrong key")
except fingerprint.Changed:
    pass
)PY",
                             {kKeyHex, file.string(), opened.string(), c.passphrase});
    ASSERT_EQ(out, "");
    std::ifstream in(opened, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), c.plain);
  }
}

TEST_F(ContainerInteropTest, WeOpenVersion2ContainersSealedByPython) {
  const std::string archive = archiveBytes();
  fs::path plainFile = dir_ / "plain";
  std::ofstream(plainFile, std::ios::binary) << archive;
  for (const std::string passphrase : {"", "a passphrase from Python"}) {
    SCOPED_TRACE(passphrase);
    fs::path sealedFile = dir_ / "fingerprint.dat";
    // log2n is given to Python alone; the opener below gets just the key and passphrase, so
    // whatever else it needs must come from the file.
    std::string out = python(std::string(kImportFingerprint) + R"PY(
plain = open(sys.argv[2], "rb").read()
open(sys.argv[3], "wb").write(fingerprint.seal_fingerprint(plain, sys.argv[1], sys.argv[4] or None, log2n=12))
)PY",
                             {kKeyHex, plainFile.string(), sealedFile.string(), passphrase});
    ASSERT_EQ(out, "");
    auto opened = openContainerToScratchFile(sealedFile, {key(), passphrase});
    ASSERT_TRUE(opened) << opened.error().message;
    // Version 2 here shows that the first bytes led to the chunked opener, as the version-1 path
    // reports 1 and no passphrase.
    EXPECT_EQ(opened->info.version, 2);
    EXPECT_EQ(opened->info.passphrase, !passphrase.empty());
    std::string got(opened->archive->size(), '\0');
    ASSERT_TRUE(opened->archive->readAt(0, got.data(), got.size()));
    EXPECT_EQ(got, archive);
  }
}

}  // namespace
}  // namespace pvx
