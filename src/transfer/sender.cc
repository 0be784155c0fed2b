/*
 * Packs a selection and streams it, sealed under a key made from the pairing code, to a waiting
 * receiver. sendFingerprint sets the normalized code as the passphrase and gives makeFingerprint a
 * NetworkSink to write to. Bytes written before start collect in held_; start connects, sends the
 * greeting and those bytes, and lets the stream go on only after an accepting reply. Later writes
 * go straight to the connection, and finish waits for the receiver's final word. started_ carries
 * this order from call to call.
 */
#include "transfer/sender.h"

#include <vector>

#include "fingerprint/chunked_container.h"
#include "fingerprint/crypto.h"
#include "transfer/pairing_code.h"
#include "transfer/protocol.h"

namespace pvx {

namespace {

struct ReceiverWord {
  Reply what;
  std::string text;
};

// A reply is one kind byte, a two-byte big-endian length and that many bytes of text, so length
// bytes 0x01 0x04 mean 260. The length is checked before the string is allocated, and the timeout
// applies to each of the two reads separately.
Result<ReceiverWord> readReply(Connection& c, Millis timeout) {
  uint8_t head[3];
  if (auto s = c.readExactly(head, sizeof head, timeout); !s) return fail(s.error());
  const size_t n = (size_t{head[1]} << 8) | head[2];
  if (n > kMaxReplyText) return fail("the new computer gave an answer this program does not understand");
  std::string text(n, '\0');
  if (auto s = c.readExactly(text.data(), n, timeout); !s) return fail(s.error());
  return ReceiverWord{static_cast<Reply>(head[0]), std::move(text)};
}

}  // namespace

NetworkSink::NetworkSink(std::string host, uint16_t port, Millis stallTimeout, std::atomic<uint64_t>* counter)
    : host_(std::move(host)), port_(port), stall_(stallTimeout), counter_(counter) {}

NetworkSink::~NetworkSink() = default;

// For 640 MiB of content this announces 640 + 10 + 64 = 714 MiB. It must run before start, which
// copies the number into the greeting.
void NetworkSink::setEstimate(uint64_t contentBytes) {
  // Stored or deflated, an entry never grows by more than a little; the rest
  // is the entries' headers, the manifest and the registry exports, and one
  // tag per sealed chunk.
  announced_ = contentBytes + contentBytes / 64 + (uint64_t{64} << 20);
}

Status NetworkSink::start(const std::string&) {
  auto c = Connection::connect(host_, port_, stall_);
  if (!c) return fail("could not reach the new computer: " + c.error().message);
  connection_ = std::move(*c);
  uint8_t hello[kTransferHelloSize];
  std::copy(std::begin(kTransferMagic), std::end(kTransferMagic), hello);
  putBigEndian64(hello + 8, announced_);
  Status s = connection_->writeAll(hello, sizeof hello, stall_);
  if (s) s = connection_->writeAll(held_.data(), held_.size(), stall_);
  if (!s) return fail("could not send to the new computer: " + s.error().message);
  // The greeting is left out of both counts, which cover the container's bytes only.
  sent_ += held_.size();
  if (counter_) *counter_ += held_.size();
  held_.clear();
  // The receiver derives the key from its code, which takes about a second.
  auto word = readReply(*connection_, stall_);
  if (!word) return fail("the new computer did not answer: " + word.error().message);
  if (word->what != Reply::Accepted) {
    connection_->close();
    return fail(word->text.empty() ? std::string("the new computer refused the fingerprint") : word->text);
  }
  started_ = true;
  return ok();
}

Status NetworkSink::write(const void* data, size_t size) {
  if (!started_) {
    held_.append(static_cast<const char*>(data), size);
    return ok();
  }
  if (auto s = connection_->writeAll(data, size, stall_); !s) return fail(receiverReason(s.error()));
  sent_ += size;
  if (counter_) *counter_ += size;
  return ok();
}

Status NetworkSink::finish() {
  if (!started_) return fail("the transfer never began");
  auto word = readReply(*connection_, stall_);
  if (!word) return fail(receiverReason(word.error()));
  if (word->what != Reply::Done) return fail(word->text.empty() ? std::string("the transfer failed") : word->text);
  connection_->close();
  return ok();
}

// The short wait keeps a dead connection from delaying the error by another full stall timeout.
Error NetworkSink::receiverReason(Error writeError) {
  // A receiver that refused a record says so and closes; its reason is
  // worth more than the broken pipe it leaves behind.
  if (auto word = readReply(*connection_, Millis(2000)); word && word->what == Reply::Failed && !word->text.empty())
    return makeError("the new computer stopped the transfer: " + word->text);
  return makeError("the connection to the new computer broke: " + writeError.message);
}

FingerprintRun sendFingerprint(const FingerprintSetup& setup, BackupSelection selection, SendTarget target,
                               BackupJob* job) {
  selection.Passphrase = normalizePairingCode(target.code);
  wipe(target.code.data(), target.code.size());
  if (selection.Passphrase.empty()) {
    FingerprintRun run;
    run.status = fail("type the pairing code shown on the new computer");
    // makeFingerprint does not run on this path, so the job has to learn of the failure here.
    if (job) job->fail(run.status.error().message);
    return run;
  }
  NetworkSink sink(target.host, target.port, target.stallTimeout, job ? &job->sentBytes() : nullptr);
  return makeFingerprint(setup, std::move(selection), sink, job);
}

}  // namespace pvx
