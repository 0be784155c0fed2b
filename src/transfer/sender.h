#pragma once
// The old machine's side of a transfer: the same packing as a download or a
// file, sealed with a key derived from the pairing code, written to a
// connection to the new machine instead of a file.

#include <atomic>
#include <cstdint>
#include <string>

#include "backup/fingerprint_run.h"
#include "transfer/connection.h"

namespace pvx {

struct SendTarget {
  std::string host;  // the receiver's address as the user typed it or discovery found it
  uint16_t port = 0;
  std::string code;  // the pairing code as typed; wiped once used
  // The receiver taking nothing (or not answering) for this long ends the transfer.
  Millis stallTimeout = std::chrono::seconds(60);
};

// A destination that connects to the receiver when packing begins, announces
// the size to expect, and hands the sealed fingerprint over as it is made.
class NetworkSink : public FingerprintSink {
 public:
  // counter, when given, is added to as bytes go out (a job's sent bytes).
  NetworkSink(std::string host, uint16_t port, Millis stallTimeout, std::atomic<uint64_t>* counter = nullptr);
  ~NetworkSink() override;
  bool needsEstimate() const override { return true; }
  void setEstimate(uint64_t contentBytes) override;
  // Connects, sends the greeting and the container's header, and waits for the
  // receiver's word on the code. Fails with the receiver's reason (a wrong
  // code, no room) or the connection's error.
  Status start(const std::string& fileName) override;
  Status write(const void* data, size_t size) override;
  // Waits until the receiver says the whole fingerprint verified.
  Status finish() override;
  uint64_t sentBytes() const override { return sent_; }
  // The size announced to the receiver: the content's estimate with room for
  // the archive's and the container's own bytes.
  uint64_t announcedBytes() const { return announced_; }

 private:
  // The receiver's reason after a failed write (it says why before it closes).
  Error receiverReason(Error writeError);
  const std::string host_;
  const uint16_t port_;
  const Millis stall_;
  std::atomic<uint64_t>* counter_;
  std::unique_ptr<Connection> connection_;
  std::string held_;  // the header, made before the connection
  bool started_ = false;
  uint64_t announced_ = 0, sent_ = 0;
};

// Packs the selection and sends it to the receiver (see makeFingerprint); the
// job and the report see it as they see a download. An empty code is refused
// before anything is packed or sent.
FingerprintRun sendFingerprint(const FingerprintSetup& setup, BackupSelection selection, SendTarget target,
                               BackupJob* job = nullptr);

}  // namespace pvx
