/*
 * Runs the receiving end of one transfer on a thread of its own. start() makes the code, opens the
 * listener and launches run(), which takes connections one after another and hands each to serve()
 * until the lifetime passes, stop() is called or a sender proves it knows the code. serve() then
 * closes the listener, checks the announced size and lets receive() open the records into a
 * scratch file. Callers follow along through status, which is written under mutex once the thread
 * runs; code belongs to the thread until the destructor has joined it.
 */
#include "transfer/receiver.h"

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "fingerprint/chunked_container.h"
#include "fingerprint/container.h"
#include "platform/system_random.h"
#include "transfer/pairing_code.h"
#include "transfer/protocol.h"

namespace pvx {

const char* receiveStateName(ReceiveState state) {
  switch (state) {
    case ReceiveState::Waiting:
      return "waiting";
    case ReceiveState::Receiving:
      return "receiving";
    case ReceiveState::Received:
      return "received";
    case ReceiveState::Failed:
      return "failed";
    case ReceiveState::Ended:
      return "ended";
  }
  return "ended";
}

namespace {

// Answers the sender; a sender that has gone hears nothing, which is fine.
void reply(Connection& c, Reply what, const std::string& text, Millis timeout) {
  const size_t n = std::min(text.size(), kMaxReplyText);
  // The length goes out high byte first: 300 bytes of text give 1 and 44. Sharing one buffer makes
  // the whole answer a single writeAll.
  std::vector<uint8_t> out{static_cast<uint8_t>(what), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  out.insert(out.end(), text.begin(), text.begin() + static_cast<ptrdiff_t>(n));
  (void)c.writeAll(out.data(), out.size(), timeout);  // see above
}

std::string bytesText(uint64_t bytes) {
  if (bytes >= (uint64_t{1} << 20)) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (uint64_t{1} << 10)) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

struct TransferReceiver::Impl {
  ReceiverOptions options;
  std::unique_ptr<Listener> listener;
  std::thread thread;
  mutable std::mutex mutex;
  ReceiveStatus status;  // under mutex
  std::string code;      // the thread's own copy
  std::chrono::steady_clock::time_point acceptedAt{};

  template <class F>
  void update(F f) {
    std::lock_guard lock(mutex);
    f(status);
  }

  void run();
  // One connection: false when the listener's work is over (a transfer was
  // accepted, whatever became of it).
  bool serve(Connection& c);
  Status receive(Connection& c, ChunkStreamOpener& opener, uint64_t declared);
  Status newCode();
  // Closes the listener, once, and says so.
  void closeListener() {
    // serve() closes the listener once the code has proved right, and run() comes here again
    // afterwards; the flag keeps options.closed from being called twice.
    if (listenerClosed) return;
    listenerClosed = true;
    listener->close();
    if (options.closed) options.closed();
  }
  bool listenerClosed = false;
};

Status TransferReceiver::Impl::newCode() {
  auto made = options.makeCode();
  if (!made) return fail(made.error());
  // This copy becomes the passphrase in serve(), in the form a typed code is brought to, while
  // status keeps the code as made for showing. Refusals are counted per code, so the count starts
  // again at 0.
  code = normalizePairingCode(*made);
  update([&](ReceiveStatus& s) {
    s.Code = *made;
    s.RefusedOnCode = 0;
  });
  return ok();
}

void TransferReceiver::Impl::run() {
  // The lifetime limits the wait for a sender, not the transfer: it is looked at between
  // connections, so a transfer that began just before the deadline runs on past it.
  const auto deadline = std::chrono::steady_clock::now() + options.lifetime;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || listener->stopped()) break;
    auto c = listener->accept(std::chrono::duration_cast<Millis>(deadline - now));
    if (!c) {
      closeListener();
      logLine("The transfer listener failed: " + c.error().message);
      update([&](ReceiveStatus& s) {
        s.State = ReceiveState::Ended;
        s.Error = "the listener failed: " + c.error().message;
      });
      return;
    }
    if (!*c) continue;  // the time passed or the listener was stopped: the loop decides
    if (!serve(**c)) {
      closeListener();
      return;
    }
  }
  closeListener();
  update([&](ReceiveStatus& s) {
    if (s.State != ReceiveState::Waiting) return;
    s.State = ReceiveState::Ended;
    // Closing leaves the stop flag alone, so it still tells here which of the two ended the wait.
    s.Error = listener->stopped() ? "the receiver was stopped" : "no computer sent a fingerprint in time";
  });
  logLine("The transfer listener closed without a transfer");
}

bool TransferReceiver::Impl::serve(Connection& c) {
  const Millis stall = options.stallTimeout;
  uint8_t hello[kTransferHelloSize];
  // Anything that is not a transfer (a page request, a port scan) is closed
  // without an answer and costs the code nothing.
  if (!c.readExactly(hello, sizeof hello, stall) || std::memcmp(hello, kTransferMagic, sizeof kTransferMagic) != 0) {
    logLine("The transfer listener closed a connection from " + c.peer() + " that did not begin a transfer");
    return true;
  }
  const uint64_t declared = getBigEndian64(hello + 8);
  // The header comes in two reads: the fixed part tells the full length, and the rest is read in
  // behind it. resize() keeps the bytes already there.
  std::string header(kContainerFixedHeaderSize, '\0');
  if (!c.readExactly(header.data(), header.size(), stall)) return true;
  auto headerSize = ChunkStreamOpener::headerSize(header);
  if (!headerSize) {
    reply(c, Reply::Refused, "this is not a fingerprint sent by Portavex", stall);
    return true;
  }
  header.resize(*headerSize);
  if (!c.readExactly(header.data() + kContainerFixedHeaderSize, *headerSize - kContainerFixedHeaderSize, stall))
    return true;

  // The key of the transfer comes from the code alone: the secret's own key is
  // a fresh random one that nobody knows, and a header that does not ask for
  // the code is refused before it is tried.
  ContainerSecret secret{{}, code};
  (void)systemRandom(secret.key.data(), secret.key.size());  // a failed draw leaves zeros, never used: see below
  std::unique_ptr<ChunkStreamOpener> opener;
  auto opened = ChunkStreamOpener::open(header, secret);
  // This copy of the secret is wiped before the outcome is looked at, so success and refusal alike
  // go on without it.
  wipe(secret.key.data(), secret.key.size());
  wipe(secret.passphrase.data(), secret.passphrase.size());
  // A header that opens without the passphrase proves nothing about the code. It is turned into a
  // failure here and counted as a refusal, like a wrong code.
  if (opened && !(*opened)->info().passphrase) opened = fail("the fingerprint is not sealed with the pairing code");
  if (!opened) {
    unsigned refused = 0;
    update([&](ReceiveStatus& s) { refused = ++s.RefusedOnCode; });
    logLine("The transfer listener refused a sender from " + c.peer() + ": its pairing code is wrong");
    std::string text = "the new computer refused the pairing code";
    // With a limit of 3, the first two wrong codes get the hint to check it; the third voids the
    // code and the listener goes on with a new one. The local count is used in the texts because
    // newCode() sets the one in status back to 0.
    if (refused >= options.refusalsPerCode) {
      update([&](ReceiveStatus& s) { ++s.CodesVoided; });
      if (auto made = newCode(); !made) {
        reply(c, Reply::WrongCode, text, stall);
        update([&](ReceiveStatus& s) {
          s.State = ReceiveState::Ended;
          s.Error = "no new pairing code could be made: " + made.error().message;
        });
        return false;
      }
      logLine("The pairing code was refused " + std::to_string(refused) + " times and was replaced by a new one");
      text += "; after " + std::to_string(refused) + " wrong codes it is void, and a new one is shown there";
    } else {
      text += ": check the code shown on the new computer";
    }
    reply(c, Reply::WrongCode, text, stall);
    return true;
  }
  opener = std::move(*opened);

  // The sender knows the code: this is the one transfer. No other sender is
  // taken from here on.
  closeListener();
  auto free = options.freeSpace();
  std::string refusal;
  // These checks come before the Accepted reply, so a sender that is turned away has not been told
  // to send its records. The failed lookup must be tested first, since the later branches read
  // *free.
  if (!free) {
    refusal = "the new computer cannot tell its free space: " + free.error().message;
  } else if (declared < kSealedRecordSize) {
    refusal = "the fingerprint announced is too small to be one";
  } else if (declared > *free) {
    refusal = "the fingerprint needs " + bytesText(declared) + ", but the new computer has only " + bytesText(*free) +
              " free";
  }
  if (!refusal.empty()) {
    reply(c, Reply::Refused, refusal, stall);
    logLine("The transfer from " + c.peer() + " was refused: " + refusal);
    update([&](ReceiveStatus& s) {
      s.State = ReceiveState::Failed;
      s.Error = refusal;
    });
    return false;
  }
  acceptedAt = std::chrono::steady_clock::now();
  update([&](ReceiveStatus& s) {
    s.State = ReceiveState::Receiving;
    s.Sender = c.peer();
    s.DeclaredBytes = declared;
    s.Code.clear();  // used up
  });
  wipe(code.data(), code.size());
  logLine("Receiving a fingerprint from " + c.peer());
  reply(c, Reply::Accepted, "", stall);

  Status got = receive(c, *opener, declared);
  if (!got) {
    logLine("The transfer from " + c.peer() + " failed: " + got.error().message);
    // This can reach the sender when a record or options.received failed; after a failed read the
    // socket is closed already and writeAll gives up at once.
    reply(c, Reply::Failed, got.error().message, stall);
    update([&](ReceiveStatus& s) {
      s.State = ReceiveState::Failed;
      s.Error = got.error().message;
    });
    return false;
  }
  logLine("The fingerprint from " + c.peer() + " arrived whole");
  // Received before the sender hears it: its page may send the user on at once.
  update([&](ReceiveStatus& s) { s.State = ReceiveState::Received; });
  reply(c, Reply::Done, "", stall);
  return false;
}

Status TransferReceiver::Impl::receive(Connection& c, ChunkStreamOpener& opener, uint64_t declared) {
  auto scratch = options.createScratch();
  if (!scratch) return fail("the new computer cannot make its private file: " + scratch.error().message);
  ScratchSink out(**scratch);
  std::vector<uint8_t> record(kSealedRecordSize);
  uint64_t received = 0;
  for (;;) {
    // Checked before the read, so received never passes declared and the unsigned subtraction
    // cannot wrap. If 2.5 records were announced, two are read and a third is refused unless the
    // second was the last.
    if (declared - received < kSealedRecordSize)
      return fail("the old computer sent more than the size it announced, or stopped before its last part");
    if (auto s = c.readExactly(record.data(), record.size(), options.stallTimeout); !s) {
      // A stall or a stop already says what happened and goes up unchanged; other errors get the
      // note that the connection was cut.
      if (s.error().message == kConnectionStalled || s.error().message == kConnectionStopped) return s;
      return fail("the connection was cut before the whole fingerprint arrived: " + s.error().message);
    }
    received += kSealedRecordSize;
    auto last = opener.record(record.data(), out);
    if (!last) return fail(last.error());
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - acceptedAt).count();
    update([&](ReceiveStatus& s) {
      s.ReceivedBytes = received;
      s.ElapsedSeconds = elapsed;
      // The time left assumes the mean speed so far: 400 MiB in 10 s with 600 MiB to go gives 600
      // * 10 / 400 = 15 s. Nothing is estimated in the first half second, when the mean says
      // little.
      if (elapsed > 0.5 && received > 0)
        s.SecondsLeft = static_cast<double>(declared - received) * elapsed / static_cast<double>(received);
    });
    if (*last) break;
  }
  update([&](ReceiveStatus& s) { s.SecondsLeft = 0; });
  // The archive is handed over once the final record has been opened. An error from
  // options.received makes the whole transfer Failed, as serve() sets Received after this returns.
  std::shared_ptr<PositionedFile> archive = (*scratch)->finishWriting();
  return options.received(std::move(archive));
}

TransferReceiver::TransferReceiver() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<TransferReceiver>> TransferReceiver::start(ReceiverOptions options) {
  std::unique_ptr<TransferReceiver> r(new TransferReceiver());
  Impl& i = *r->impl_;
  if (!options.makeCode) options.makeCode = makePairingCode;
  i.options = std::move(options);
  // The code exists before the port opens, so the first sender can be tried against it.
  if (auto s = i.newCode(); !s) return fail(s.error());
  auto listener = Listener::open(i.options.address, i.options.port);
  if (!listener) return fail("could not listen for the old computer: " + listener.error().message);
  i.listener = std::move(*listener);
  i.status.Port = i.listener->port();
  if (i.options.listening) i.options.listening(i.status.Port);
  try {
    // Impl lives on the heap, so the reference stays good when the unique_ptr is handed to the
    // caller; the destructor joins the thread before Impl goes.
    i.thread = std::thread([&i] { i.run(); });
  } catch (const std::system_error& e) {
    i.closeListener();
    return fail(std::string("could not start the receiver: ") + e.what());
  }
  logLine("Waiting for the old computer on port " + std::to_string(i.status.Port));
  return r;
}

TransferReceiver::~TransferReceiver() {
  // The order is fixed: stop() ends the thread's waits, join() lets it leave serve() and the
  // callbacks, and after that nothing else uses code and it can be wiped.
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  wipe(impl_->code.data(), impl_->code.size());
}

ReceiveStatus TransferReceiver::status() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->status;
}

void TransferReceiver::stop() {
  // There is no listener yet when start() fails early and the half-made receiver is destroyed,
  // which also comes through here.
  if (impl_->listener) impl_->listener->stop();
}

}  // namespace pvx
