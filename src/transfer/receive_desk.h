#pragma once
// The receiving side as the pages drive it: at most one receiver at a time,
// started on request, its state read by every poll.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transfer/receiver.h"

namespace pvx {

class ReceiveDesk {
 public:
  // makeOptions gives the options of each new receiver.
  explicit ReceiveDesk(std::function<ReceiverOptions()> makeOptions);
  ~ReceiveDesk();
  // Starts a receiver unless one is waiting or receiving already; when the
  // options' port is taken, any free port is used. Fails with the receiver's
  // error.
  Result<ReceiveStatus> start();
  // The current or last receiver's state; nothing before the first start.
  std::optional<ReceiveStatus> status() const;
  // Stops a receiver that is waiting or receiving.
  void stop();

 private:
  const std::function<ReceiverOptions()> makeOptions_;
  mutable std::mutex mutex_;
  std::unique_ptr<TransferReceiver> receiver_;
};

// This machine's IP addresses another machine on the local network may reach
// it by (loopback left out), as text; empty when none can be told.
std::vector<std::string> localAddresses();

}  // namespace pvx
