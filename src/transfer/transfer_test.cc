// The transfer between two programs over the loopback interface: a receiver
// and a sender in one process, each with its own machine.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "analysis/inventories.h"
#include "base/test_temp_dir.h"
#include "base/utf8_path.h"
#include "fingerprint/chunked_container.h"
#include "platform/file_system.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_tools.h"
#include "platform/temp_file.h"
#include "restore/restore_state.h"
#include "transfer/firewall.h"
#include "transfer/pairing_code.h"
#include "transfer/protocol.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"
#include "zip/zip_reader.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// HandSender and the file comparison use this text as a passphrase without normalizing it, so it
// must already be in the form normalizePairingCode returns; otherwise their keys would differ from
// the one sendFingerprint leads to.
const char kCode[] = "271828 bami toke rulo sefa gunu";

std::string randomText(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Waits until the receiver's state is no longer the given one.
ReceiveStatus waitWhile(const TransferReceiver& r, std::initializer_list<ReceiveState> states, Millis limit = 10s) {
  // Polls every 10 ms and returns the very snapshot it tested. When the limit passes it returns
  // the last status instead of failing, so the caller's own check on State reports the timeout.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    ReceiveStatus s = r.status();
    bool in = false;
    for (auto st : states) in = in || s.State == st;
    if (!in || std::chrono::steady_clock::now() > end) return s;
    std::this_thread::sleep_for(10ms);
  }
}

// Runs the receiver on its own thread and the sender on the test's thread, against one simulated
// machine with real files in a temporary folder. The callbacks in receiverOptions refer to this
// fixture's members, so a receiver must be destroyed before the fixture; the tests ensure that by
// holding it in a local variable. What arrives ends up in state_, which is read under its mutex.
class TransferOverLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = makeSimMachine(makeDiskFileSystem());
    folder_ = dir_.path() / "docs";
    fs::create_directories(folder_);
    // More than three records' worth, so that the records follow each other.
    std::ofstream(folder_ / "big.bin", std::ios::binary) << randomText(200 * 1024, 1);
    std::ofstream(folder_ / "note.txt", std::ios::binary) << "alpha";
    settings_.encryptionKey = builtInEncryptionKey();
    // 2^10 = 1024 is a low scrypt cost, which keeps the key derivation on both sides quick enough
    // for the short timeouts used here.
    settings_.passphraseScryptLog2N = 10;
    folders_ = folderTokensOf(*sim_.machine->environment);
  }

  // The two-second stall timeout matches the one send uses. Tests adjust the returned options, or
  // the members behind the callbacks, before starting the receiver.
  ReceiverOptions receiverOptions() {
    ReceiverOptions o;
    o.address = "127.0.0.1";
    o.stallTimeout = 2s;
    o.freeSpace = [this]() -> Result<uint64_t> { return free_.load(); };
    o.createScratch = [this] {
      ++scratchFiles_;
      return createTempScratchFile("portavex-test-", ".zip");
    };
    // Loads the archive as a restore would, so a test that ends in Received has also shown that
    // the archive opens and its manifest reads.
    o.received = [this](std::shared_ptr<PositionedFile> archive) {
      return loadBackupArchive(state_, std::move(archive), FingerprintProtection::Passphrase);
    };
    // With codes_ empty, each call gives kCode. Otherwise the list is cycled: two codes come out
    // as first, second, first. Since start makes the first code, codes_ has to be filled before
    // startReceiver.
    o.makeCode = [this]() -> Result<std::string> {
      return codes_.empty() ? std::string(kCode) : codes_.at(codesMade_++ % codes_.size());
    };
    return o;
  }

  // On failure the error is recorded and null returned, so each caller asserts the pointer before
  // using it.
  std::unique_ptr<TransferReceiver> startReceiver(ReceiverOptions o) {
    auto r = TransferReceiver::start(std::move(o));
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::move(*r) : nullptr;
  }

  BackupSelection selection() {
    BackupSelection s;
    s.Files = {utf8FromPath(folder_)};
    return s;
  }

  // Blocks until the transfer has finished or failed. The receiver may still be updating its own
  // state at that moment, which is why tests follow a successful send with waitWhile.
  FingerprintRun send(uint16_t port, const std::string& code) {
    FingerprintSetup setup{*sim_.machine, folders_, nullptr, nullptr, settings_, {}, false};
    return sendFingerprint(setup, selection(), SendTarget{"127.0.0.1", port, code, 2s});
  }

  // The names and contents of the archive's entries.
  static std::map<std::string, std::string> contents(std::shared_ptr<PositionedFile> archive) {
    // Keyed by name, so two archives compare equal whatever the order of their entries. An entry
    // that can't be read records a failure and counts as empty.
    std::map<std::string, std::string> out;
    auto zip = ZipReader::open(std::move(archive));
    EXPECT_TRUE(zip) << zip.error().message;
    if (!zip) return out;
    for (const auto& e : zip->entries()) {
      auto text = zip->readEntry(e);
      EXPECT_TRUE(text) << e.name;
      out[e.name] = text ? *text : "";
    }
    return out;
  }

  TempDir dir_;
  SimMachine sim_;
  Settings settings_;
  FolderTokens folders_;
  fs::path folder_;
  RestoreState state_;
  // 1 << 40 is 1 TiB, far above what the test files announce. It is atomic because the receiver's
  // thread may read it while the test runs.
  std::atomic<uint64_t> free_{uint64_t{1} << 40};
  std::atomic<int> scratchFiles_{0};
  std::vector<std::string> codes_;
  size_t codesMade_ = 0;
};

TEST_F(TransferOverLoopback, TheReceiverGetsWhatPackingToAFileGives) {
  auto receiver = startReceiver(receiverOptions());
  ASSERT_TRUE(receiver);
  const ReceiveStatus waiting = receiver->status();
  EXPECT_EQ(waiting.State, ReceiveState::Waiting);
  EXPECT_EQ(waiting.Code, kCode);
  ASSERT_NE(waiting.Port, 0);

  // Typed with other blanks and capitals: still the code.
  FingerprintRun run = send(waiting.Port, "271828-BAMI-toke-rulo-sefa-gunu");
  // A good status means the receiver answered Done, which is sent only after the archive was taken
  // over.
  ASSERT_TRUE(run.status) << run.status.error().message;
  ReceiveStatus done = waitWhile(*receiver, {ReceiveState::Waiting, ReceiveState::Receiving});
  EXPECT_EQ(done.State, ReceiveState::Received) << done.Error;
  // The sender counts the container's 54-byte header, which it held back and sent from start,
  // while the receiver counts sealed records only. The greeting is in neither number.
  EXPECT_EQ(done.ReceivedBytes + 54, run.report.SentBytes);
  EXPECT_TRUE(done.Code.empty());

  // The same selection packed into a file, opened as the restore opens one.
  std::string sealed;
  {
    // Collects the container in memory. It needs no held-back header, because appending works the
    // same before and after start.
    struct Sink : FingerprintSink {
      std::string& out;
      explicit Sink(std::string& o) : out(o) {}
      Status start(const std::string&) override { return ok(); }
      Status write(const void* d, size_t n) override { return out.append(static_cast<const char*>(d), n), ok(); }
      Status finish() override { return ok(); }
      uint64_t sentBytes() const override { return out.size(); }
    } sink(sealed);
    BackupSelection s = selection();
    s.Passphrase = kCode;
    FingerprintSetup setup{*sim_.machine, folders_, nullptr, nullptr, settings_, {}, false};
    ASSERT_TRUE(makeFingerprint(setup, s, sink).status);
  }
  // The secret's first part stays empty and the code goes in as the passphrase, the same secret
  // HandSender seals with.
  auto fromFile = openChunkedContainer(sealed, ContainerSecret{{}, kCode});
  ASSERT_TRUE(fromFile) << fromFile.error().message;

  std::shared_ptr<PositionedFile> received;
  {
    // The lock covers reading the state the receiver's callback filled in. The copied pointer
    // keeps the archive alive, so its contents can be read after the lock is released.
    std::lock_guard lock(state_.mutex);
    received = state_.Archive;
    ASSERT_TRUE(state_.Manifest);
    EXPECT_EQ(state_.Manifest->Files.size(), 1u);
  }
  ASSERT_TRUE(received);
  auto got = contents(received);
  // The comparison is of unpacked entries, not of sealed bytes.
  EXPECT_EQ(got, contents(memoryFile(*fromFile)));
  bool sawBig = false;
  // Two equal but empty maps would pass the check above; finding big.bin's exact text shows that
  // the data really travelled. It is searched for by content, so the test does not depend on how
  // entries are named.
  for (const auto& [name, text] : got) sawBig = sawBig || text == randomText(200 * 1024, 1);
  EXPECT_TRUE(sawBig);
  // The listener is gone once the transfer is over.
  EXPECT_FALSE(Connection::connect("127.0.0.1", waiting.Port, 1s));
}

TEST_F(TransferOverLoopback, WrongCodesAreRefusedAtTheHeaderAndTheThirdVoidsTheCode) {
  codes_ = {kCode, "314159 dada kiki lolo mama nini"};
  auto receiver = startReceiver(receiverOptions());
  ASSERT_TRUE(receiver);
  const uint16_t port = receiver->status().Port;
  for (unsigned attempt = 1; attempt <= 3; ++attempt) {
    FingerprintRun run = send(port, "000000 baba baba baba baba baba");
    ASSERT_FALSE(run.status);
    EXPECT_NE(run.status.error().message.find("refused the pairing code"), std::string::npos)
        << run.status.error().message;
    EXPECT_EQ(run.report.Outcome, "failed");
    // Read without waiting, so this also requires the receiver to update its counts and code
    // before the refusal reaches the sender.
    ReceiveStatus s = receiver->status();
    EXPECT_EQ(s.State, ReceiveState::Waiting);
    // Over the three attempts RefusedOnCode reads 1, 2, 0 and CodesVoided 0, 0, 1: the third
    // refusal voids the code and the count starts again for the new one.
    EXPECT_EQ(s.RefusedOnCode, attempt % 3);
    EXPECT_EQ(s.CodesVoided, attempt / 3);
    EXPECT_EQ(s.Code, attempt < 3 ? kCode : codes_[1]);
    if (attempt == 3) {
      EXPECT_NE(run.status.error().message.find("void"), std::string::npos);
    }
  }
  EXPECT_EQ(scratchFiles_, 0) << "nothing is written for a refused sender";
  {
    std::lock_guard lock(state_.mutex);
    EXPECT_FALSE(state_.Archive);
  }
  // The old code no longer opens it; the new one does.
  EXPECT_FALSE(send(port, kCode).status);
  FingerprintRun run = send(port, codes_[1]);
  EXPECT_TRUE(run.status) << run.status.error().message;
  EXPECT_EQ(waitWhile(*receiver, {ReceiveState::Waiting, ReceiveState::Receiving}).State, ReceiveState::Received);
}

TEST_F(TransferOverLoopback, AFingerprintLargerThanTheFreeSpaceIsRefusedBeforeItsData) {
  // The sender's allowance alone is 64 MiB, or 67,108,864 bytes, so 1000 free bytes are too few
  // however small the files are.
  free_ = 1000;
  auto receiver = startReceiver(receiverOptions());
  ASSERT_TRUE(receiver);
  FingerprintRun run = send(receiver->status().Port, kCode);
  ASSERT_FALSE(run.status);
  EXPECT_NE(run.status.error().message.find("free"), std::string::npos) << run.status.error().message;
  ReceiveStatus s = waitWhile(*receiver, {ReceiveState::Waiting});
  // Unlike a wrong code, a lack of room ends the receiver: the sender had the right code, so this
  // is a failed transfer and not a refusal to wait past.
  EXPECT_EQ(s.State, ReceiveState::Failed);
  EXPECT_EQ(scratchFiles_, 0);
}

TEST_F(TransferOverLoopback, AnEmptyCodeIsNeverSent) {
  auto receiver = startReceiver(receiverOptions());
  ASSERT_TRUE(receiver);
  // Blanks and dashes normalize to nothing, so sendFingerprint returns before it creates a sink.
  // The unchanged refusal count shows that the receiver saw no attempt.
  FingerprintRun run = send(receiver->status().Port, " - ");
  ASSERT_FALSE(run.status);
  EXPECT_EQ(receiver->status().RefusedOnCode, 0u);
  EXPECT_EQ(receiver->status().State, ReceiveState::Waiting);
}

// A sender written by hand: the greeting, the header sealed with the code,
// then what the test says.
class HandSender {
 public:
  // The announced size is independent of archiveSize, so a test can announce too much or too
  // little. The sealed content is random text and not a zip, which is enough for transfers meant
  // to fail before the archive is opened. The constructor sends only the greeting; the header
  // waits for sendHeader.
  HandSender(uint16_t port, const std::string& code, uint64_t announced, size_t archiveSize) {
    auto c = Connection::connect("127.0.0.1", port, 2s);
    EXPECT_TRUE(c);
    if (c) connection = std::move(*c);
    auto s = sealChunkedContainer(randomText(archiveSize, 9), ContainerSecret{{}, code}, ScryptCost{10, 1});
    EXPECT_TRUE(s);
    sealed = *s;
    uint8_t hello[kTransferHelloSize];
    std::copy(std::begin(kTransferMagic), std::end(kTransferMagic), hello);
    putBigEndian64(hello + 8, announced);
    EXPECT_TRUE(connection->writeAll(hello, sizeof hello, 2s));
  }
  // Sends the header and returns the receiver's first word.
  char sendHeader() {
    // The container's first 54 bytes are its header, the part the receiver judges the code by. No
    // record may go out before its reply has been read.
    EXPECT_TRUE(connection->writeAll(sealed.data(), 54, 2s));
    uint8_t head[3] = {};
    EXPECT_TRUE(connection->readExactly(head, 3, 5s));
    std::string text((head[1] << 8) | head[2], '\0');
    EXPECT_TRUE(connection->readExactly(text.data(), text.size(), 2s));
    return static_cast<char>(head[0]);
  }
  // Records follow the 54-byte header back to back, so record number from starts at 54 + from *
  // kSealedRecordSize. For example, (0, 2) sends the first two.
  Status sendRecords(size_t from, size_t count) {
    return connection->writeAll(sealed.data() + 54 + from * kSealedRecordSize, count * kSealedRecordSize, 2s);
  }

  std::unique_ptr<Connection> connection;
  std::string sealed;
};

TEST_F(TransferOverLoopback, ASenderCutOffHalfwayLeavesNoArchive) {
  auto receiver = startReceiver(receiverOptions());
  ASSERT_TRUE(receiver);
  // Four full chunks and ten bytes make more than the two records sent below, so the final record
  // is never reached and nothing may be handed over.
  HandSender sender(receiver->status().Port, kCode, 10 * kSealedRecordSize, 4 * kChunkSize + 10);
  EXPECT_EQ(sender.sendHeader(), 'A');
  ASSERT_TRUE(sender.sendRecords(0, 2));
  sender.connection->close();
  ReceiveStatus s = waitWhile(*receiver, {ReceiveState::Waiting, ReceiveState::Receiving});
  EXPECT_EQ(s.State, ReceiveState::Failed);
  EXPECT_NE(s.Error.find("cut"), std::string::npos) << s.Error;
  // The scratch file is created once the sender is accepted, so here one was made, whereas refused
  // senders leave the count at 0.
  EXPECT_EQ(scratchFiles_, 1);
  std::lock_guard lock(state_.mutex);
  EXPECT_FALSE(state_.Archive);
}

TEST_F(TransferOverLoopback, AStalledSenderIsDropped) {
  ReceiverOptions o = receiverOptions();
  o.stallTimeout = 300ms;
  auto receiver = startReceiver(std::move(o));
  ASSERT_TRUE(receiver);
  // The constructor connects before it seals, so sealing has to stay quick for the greeting to
  // arrive within the receiver's 300 ms.
  HandSender sender(receiver->status().Port, kCode, 10 * kSealedRecordSize, 2 * kChunkSize);
  EXPECT_EQ(sender.sendHeader(), 'A');
  ASSERT_TRUE(sender.sendRecords(0, 1));
  // The sender stays in scope with its connection open and silent, so the stall timeout, and not a
  // closed connection, is what ends this transfer.
  ReceiveStatus s = waitWhile(*receiver, {ReceiveState::Waiting, ReceiveState::Receiving}, 5s);
  EXPECT_EQ(s.State, ReceiveState::Failed);
  EXPECT_EQ(s.Error, kConnectionStalled);
  std::lock_guard lock(state_.mutex);
  EXPECT_FALSE(state_.Archive);
}

TEST_F(TransferOverLoopback, MoreThanTheAnnouncedSizeIsRefused) {
  auto receiver = startReceiver(receiverOptions());
  ASSERT_TRUE(receiver);
  HandSender sender(receiver->status().Port, kCode, 2 * kSealedRecordSize, 4 * kChunkSize);
  EXPECT_EQ(sender.sendHeader(), 'A');
  (void)sender.sendRecords(0, 5);  // the receiver may close before it has taken them all
  ReceiveStatus s = waitWhile(*receiver, {ReceiveState::Waiting, ReceiveState::Receiving});
  EXPECT_EQ(s.State, ReceiveState::Failed);
  EXPECT_NE(s.Error.find("more than"), std::string::npos) << s.Error;
  // The limit is checked before a record is counted: two records fit the announced size exactly,
  // and the third is refused without adding to the total.
  EXPECT_EQ(s.ReceivedBytes, 2 * kSealedRecordSize);
}

TEST_F(TransferOverLoopback, APageRequestGetsNoAnswerAndCostsTheCodeNothing) {
  auto receiver = startReceiver(receiverOptions());
  ASSERT_TRUE(receiver);
  const uint16_t port = receiver->status().Port;
  auto c = Connection::connect("127.0.0.1", port, 2s);
  ASSERT_TRUE(c);
  const std::string get = "GET /restore HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ASSERT_TRUE((*c)->writeAll(get.data(), get.size(), 2s));
  char byte = 0;
  auto answer = (*c)->readExactly(&byte, 1, 5s);
  ASSERT_FALSE(answer);
  // A stall error would mean that the test's own five seconds ran out with the connection still
  // open.
  EXPECT_NE(answer.error().message, kConnectionStalled) << "the receiver closes such a connection";
  ReceiveStatus s = receiver->status();
  EXPECT_EQ(s.State, ReceiveState::Waiting);
  EXPECT_EQ(s.RefusedOnCode, 0u);
  // The same listener and code still work, so the stray connection used up neither.
  EXPECT_TRUE(send(port, kCode).status);
}

TEST_F(TransferOverLoopback, TheListenerEndsAfterItsLifetimeOrWhenStopped) {
  ReceiverOptions o = receiverOptions();
  o.lifetime = 200ms;
  auto timed = startReceiver(std::move(o));
  ASSERT_TRUE(timed);
  ReceiveStatus s = waitWhile(*timed, {ReceiveState::Waiting}, 5s);
  EXPECT_EQ(s.State, ReceiveState::Ended);
  // The status keeps the port after the listener has closed, which lets the test try it again.
  EXPECT_FALSE(Connection::connect("127.0.0.1", s.Port, 1s));

  auto stopped = startReceiver(receiverOptions());
  ASSERT_TRUE(stopped);
  stopped->stop();
  // stop may return before the thread has changed the state, hence the wait.
  EXPECT_EQ(waitWhile(*stopped, {ReceiveState::Waiting}, 5s).State, ReceiveState::Ended);
}

}  // namespace
}  // namespace pvx

namespace pvx {
namespace {

TEST(Firewall, TheRuleNamesThisProgramAndPortAndGoesAgain) {
  SimTools tools;
  // A default ToolRun stands for a run that succeeded. SimTools records the command lines, so no
  // real firewall is touched.
  tools.setHandler("netsh.exe", [](const std::vector<std::string>&) -> Result<ToolRun> { return ToolRun{}; });
  ASSERT_TRUE(openFirewall(tools, "C:\\Program Files\\Portavex \"x\"\\portavex.exe", 47825));
  closeFirewall(tools);
  const std::string netsh = (tools.systemFolder() / "netsh.exe").string();
  // Each argument is a separate string, so the quotes and blanks in the program's path must arrive
  // unescaped inside one argument. The delete command has to use the same rule name as the add
  // command, or the rule would stay behind.
  const std::vector<std::vector<std::string>> expected{
      {netsh, "advfirewall", "firewall", "add", "rule", "name=Portavex fingerprint transfer", "dir=in", "action=allow",
       "program=C:\\Program Files\\Portavex \"x\"\\portavex.exe", "protocol=TCP", "localport=47825", "enable=yes"},
      {netsh, "advfirewall", "firewall", "delete", "rule", "name=Portavex fingerprint transfer"},
  };
  EXPECT_EQ(tools.commandLines(), expected);
}

TEST(Firewall, ARefusingOrMissingNetshIsReportedAndTheTransferGoesOn) {
  // No handler is set, so this machine has no netsh to run; the second one has it, but it exits
  // with 1. Both must come back as errors.
  SimTools missing;
  EXPECT_FALSE(openFirewall(missing, "C:\\portavex.exe", 1));
  SimTools refusing;
  refusing.setHandler("netsh.exe", [](const std::vector<std::string>&) -> Result<ToolRun> {
    ToolRun r;
    r.exitCode = 1;
    return r;
  });
  EXPECT_FALSE(openFirewall(refusing, "C:\\portavex.exe", 1));
  EXPECT_FALSE(openFirewall(refusing, "", 1));
  // Closing returns nothing to check; it only has to get through a netsh that refuses.
  closeFirewall(refusing);
}

TEST_F(TransferOverLoopback, TheListenerIsAnnouncedOpenAndClosedOnce) {
  // events and mutex are declared before the receiver, so they outlive its thread even when an
  // assertion leaves the test early.
  std::vector<std::string> events;
  std::mutex mutex;
  ReceiverOptions o = receiverOptions();
  o.listening = [&](uint16_t port) {
    std::lock_guard lock(mutex);
    events.push_back("open " + std::to_string(port));
  };
  o.closed = [&] {
    std::lock_guard lock(mutex);
    events.push_back("closed");
  };
  auto receiver = startReceiver(std::move(o));
  ASSERT_TRUE(receiver);
  const uint16_t port = receiver->status().Port;
  EXPECT_FALSE(send(port, "000000 baba baba baba baba baba").status);
  {
    std::lock_guard lock(mutex);
    // A refused sender must not close or reopen the listener, so there is still just the one
    // event.
    EXPECT_EQ(events, std::vector<std::string>{"open " + std::to_string(port)});
  }
  EXPECT_TRUE(send(port, kCode).status);
  // Destroying the receiver waits for its thread, so the closed event is certain to be there and
  // events can then be read without the lock.
  receiver.reset();
  EXPECT_EQ(events, (std::vector<std::string>{"open " + std::to_string(port), "closed"}));
}

}  // namespace
}  // namespace pvx
