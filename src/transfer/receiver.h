#pragma once
// The new machine's side of a transfer: a listener of its own (it speaks only
// the transfer, never a page) that waits for one sender with the pairing code,
// writes the arriving fingerprint through the same verification as a
// fingerprint file into a private scratch file, and hands that file over once
// the final record has verified. It stops when the transfer ends or fails,
// when stopped, or when no sender was accepted within its lifetime.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/file_io.h"
#include "transfer/connection.h"

namespace pvx {

enum class ReceiveState {
  Waiting,    // listening with a code
  Receiving,  // a sender with the right code is sending
  Received,   // the fingerprint arrived whole and was handed over
  Failed,     // the accepted transfer failed; see Error
  Ended,      // stopped, or no sender came in time
};

// "waiting", "receiving", "received", "failed" or "ended".
const char* receiveStateName(ReceiveState state);

struct ReceiveStatus {
  ReceiveState State = ReceiveState::Waiting;
  std::string Code;            // the code to show on this machine's page; never logged
  uint16_t Port = 0;           // where the listener waits
  unsigned RefusedOnCode = 0;  // senders refused with the current code
  unsigned CodesVoided = 0;    // codes given up after too many refusals
  std::string Sender;          // the accepted sender's address
  uint64_t DeclaredBytes = 0;  // the size the accepted sender announced
  uint64_t ReceivedBytes = 0;  // sealed bytes received and verified so far
  double ElapsedSeconds = 0;   // since the sender was accepted
  std::optional<double> SecondsLeft;
  std::string Error;  // why it failed or ended
};

struct ReceiverOptions {
  // Where to listen: every interface of this machine by default; tests use
  // the loopback address.
  std::string address = "0.0.0.0";
  uint16_t port = 0;
  // A sender from which nothing arrives for this long is dropped.
  Millis stallTimeout = std::chrono::seconds(60);
  // No sender accepted within this time: the listener stops.
  Millis lifetime = std::chrono::minutes(30);
  // Senders refused with one code before that code is void and a new one made.
  unsigned refusalsPerCode = 3;
  // The free bytes where the received fingerprint is kept.
  std::function<Result<uint64_t>()> freeSpace;
  // Makes the private file the fingerprint's plain text is written to.
  std::function<Result<std::unique_ptr<ScratchFile>>()> createScratch;
  // Takes the verified archive (the restore opens it); a failure is reported
  // to both machines and the transfer fails.
  std::function<Status(std::shared_ptr<PositionedFile>)> received;
  // Told the port once the listener is open, and told once when it has closed
  // (the firewall rule follows them).
  std::function<void(uint16_t port)> listening;
  std::function<void()> closed;
  // Makes pairing codes; the system's random source unless a test says otherwise.
  std::function<Result<std::string>()> makeCode;
};

class TransferReceiver {
 public:
  // Makes the first code, opens the listener and starts waiting on a thread
  // of its own. Fails with the code's or the listener's error.
  static Result<std::unique_ptr<TransferReceiver>> start(ReceiverOptions options);
  // Stops and waits for the thread.
  ~TransferReceiver();
  ReceiveStatus status() const;
  // From any thread: a waiting listener closes and a transfer in progress
  // ends (failed, its file dropped).
  void stop();

 private:
  TransferReceiver();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pvx
