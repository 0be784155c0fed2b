// Containers sealed here open with Python's cryptography package, and the
// reverse: the format is plain AES-128-GCM and URL-safe base64, nothing of ours.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "backup/container.h"
#include "base/test_temp_dir.h"
#include "base/text.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

const char kKeyHex[] = "8f3a1c2b4d5e6f708192a3b4c5d6e7f8";

ContainerKey key() {
  ContainerKey k{};
  // The 32 hex digits make exactly the 16 bytes that k holds; a longer key would be copied past
  // its end.
  Bytes b = *hexToBytes(kKeyHex);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Runs Python's own interpreter with the script and arguments; returns its
// standard output, or "exit N" when it fails.
std::string python(const std::string& script, const std::vector<std::string>& args) {
  // The shell gets the script and each argument in single quotes, so none of them may contain one.
  std::string command = "/usr/bin/python3 -c '" + script + "'";
  for (const auto& a : args) command += " '" + a + "'";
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

// The fixed seed gives the same bytes on every run, and their number makes the sealer send three
// chunks of 65520 bytes and a rest of 3443.
std::string archiveBytes() {
  std::mt19937 rng(7);
  std::string s(200003, '\0');  // not a multiple of any block size
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST_F(ContainerInteropTest, PythonOpensOurContainers) {
  const std::string archive = archiveBytes();
  // With nonce and tag these make 28, 29 and 200031 bytes, which leave 1, 2 and 0 bytes over in
  // base64 groups of three, so each possible ending of the unpadded text is tried.
  for (const std::string& plain : {std::string(), std::string("x"), archive}) {
    auto sealed = EncryptGCM(plain, key());
    ASSERT_TRUE(sealed);
    fs::path file = dir_ / "fingerprint.dat";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Python reads it.
    std::ofstream(file, std::ios::binary) << *sealed;
    fs::path opened = dir_ / "opened";
    // Python's decoder needs the padding back: a text of 38 characters gets two signs. The tag
    // stays joined to the ciphertext, as AESGCM expects.
    std::string out = python(R"PY(
import sys, base64
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
text = open(sys.argv[2], "rb").read()
assert b"=" not in text and b"+" not in text and b"/" not in text and b"\n" not in text
raw = base64.urlsafe_b64decode(text + b"=" * (-len(text) % 4))
open(sys.argv[3], "wb").write(AESGCM(bytes.fromhex(sys.argv[1])).decrypt(raw[:12], raw[12:], None))
)PY",
                             {kKeyHex, file.string(), opened.string()});
    // The script prints nothing when it succeeds; a failed assert or a rejected tag shows up here
    // as an exit status.
    ASSERT_EQ(out, "");
    std::ifstream in(opened, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), plain);
  }
}

// Python ends this text with a newline, so the test also requires both ways of opening to accept
// one.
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

  // The streaming path reads the 266709 characters in five pieces, so chunks must be put together
  // across reads.
  auto opened = openContainerToScratchFile(sealedFile, key());
  ASSERT_TRUE(opened) << opened.error().message;
  std::string got((*opened)->size(), '\0');
  ASSERT_TRUE((*opened)->readAt(0, got.data(), got.size()));
  EXPECT_EQ(got, archive);
}

}  // namespace
}  // namespace pvx
