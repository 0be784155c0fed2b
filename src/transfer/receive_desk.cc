#include "transfer/receive_desk.h"

#include <algorithm>
#include <boost/asio.hpp>

namespace pvx {

ReceiveDesk::ReceiveDesk(std::function<ReceiverOptions()> makeOptions) : makeOptions_(std::move(makeOptions)) {}

ReceiveDesk::~ReceiveDesk() = default;

Result<ReceiveStatus> ReceiveDesk::start() {
  std::lock_guard lock(mutex_);
  if (receiver_) {
    ReceiveStatus s = receiver_->status();
    if (s.State == ReceiveState::Waiting || s.State == ReceiveState::Receiving) return s;
  }
  // The old receiver's listener is closed by now; its thread is joined here.
  receiver_.reset();
  ReceiverOptions options = makeOptions_();
  auto started = TransferReceiver::start(options);
  if (!started && options.port != 0) {
    // Another program holds the usual port: any port does, since the page
    // shows it and the sender can type it.
    options.port = 0;
    started = TransferReceiver::start(options);
  }
  if (!started) return fail(started.error());
  receiver_ = std::move(*started);
  return receiver_->status();
}

std::optional<ReceiveStatus> ReceiveDesk::status() const {
  std::lock_guard lock(mutex_);
  if (!receiver_) return std::nullopt;
  return receiver_->status();
}

void ReceiveDesk::stop() {
  std::lock_guard lock(mutex_);
  if (receiver_) receiver_->stop();
}

std::vector<std::string> localAddresses() {
  namespace asio = boost::asio;
  std::vector<std::string> out;
  boost::system::error_code ec;
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  const std::string host = asio::ip::host_name(ec);
  if (ec) return out;
  auto found = resolver.resolve(host, "", ec);
  if (ec) return out;
  for (const auto& entry : found) {
    const auto address = entry.endpoint().address();
    if (address.is_loopback() || address.is_unspecified()) continue;
    const std::string text = address.to_string();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

}  // namespace pvx
