/*
 * Gives blocking, time-limited TCP calls on top of Asio's asynchronous ones. Connecting,
 * accepting, reading and writing go through runOperation, which starts one operation and turns the
 * event loop on the calling thread until it completes, its time is up or the loop is stopped. A
 * listener shares its ConnectionLoop with the connections it accepts, so one stop() ends the waits
 * of them all, and the shared pointer keeps the loop alive for whichever of them lives longest.
 */
#include "transfer/connection.h"

#include <atomic>
#include <boost/asio.hpp>
#include <optional>

namespace pvx {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The receiver compares error messages with these two texts to tell a stall or a stop from a
// broken connection, so they must travel up without a prefix.
const char kConnectionStalled[] = "the other computer sent nothing for too long, so the connection was dropped";
const char kConnectionStopped[] = "the transfer was stopped";

// The event loop a listener shares with its connections (a connection made by
// connect() has one of its own).
struct ConnectionLoop {
  asio::io_context io;
  // Set from another thread by Listener::stop and never cleared, so later waits on this loop end
  // at once as well.
  std::atomic<bool> stopped{false};
};

namespace {

std::string systemText(const error_code& ec) { return ec.message(); }

// Runs the asynchronous operation begun by start(handler) until it completes,
// the time passes or the loop is stopped. cancel() must make a pending
// operation complete at once; the handler's state lives on this stack, so
// nothing returns before it has run.
template <class Start, class Cancel>
Result<size_t> runOperation(ConnectionLoop& loop, Start start, Cancel cancel, Millis timeout, bool& timedOut) {
  std::optional<std::pair<error_code, size_t>> done;
  start([&done](const error_code& ec, size_t n) { done.emplace(ec, n); });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  timedOut = false;
  while (!done && !loop.stopped) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // An io_context that ran out of work stays stopped and would return at once, so it is
    // restarted before each turn. One turn may run a handler other than ours, such as the empty
    // one posted by stop(), hence the loop around it.
    loop.io.restart();
    loop.io.run_one_for(deadline - now);
  }
  if (!done) {
    timedOut = !loop.stopped;
    cancel();
    // No time limit here: cancel() has made the completion due. What it brings, even success, is
    // dropped, and the caller gets the stall or the stop as the error.
    while (!done) {
      loop.io.restart();
      loop.io.run_one();
    }
    return fail(loop.stopped ? kConnectionStopped : kConnectionStalled);
  }
  if (done->first) return fail(systemText(done->first), done->first.value());
  return done->second;
}

}  // namespace

struct Connection::Impl {
  // Declared before socket so that it is destroyed after it: the socket works on loop->io until
  // its own end.
  std::shared_ptr<ConnectionLoop> loop;
  std::optional<tcp::socket> socket;
  std::string peer;

  void closeSocket() {
    error_code ignored;
    if (socket) (void)socket->close(ignored);  // closing an already broken socket may fail; nothing to do then
  }

  // Reads or writes all of the buffer, each piece within the timeout.
  template <class Step>
  Status transfer(uint8_t* data, size_t size, Millis timeout, Step step) {
    if (!socket || !socket->is_open()) return fail("the connection is closed");
    // A step may move fewer bytes than asked, so the rest goes into the next one with a fresh
    // timeout. If 16 bytes come as 10 and 6, data moves on by 10 and size falls to 6, then 0.
    while (size > 0) {
      bool timedOut = false;
      auto n = runOperation(
          *loop, [&](auto handler) { step(asio::buffer(data, size), handler); }, [&] { closeSocket(); }, timeout,
          timedOut);
      if (!n) {
        // After a failure part of the data may have gone through, so the stream has lost its
        // place. Closing makes later calls end with "the connection is closed" instead of going on
        // from the middle.
        closeSocket();
        if (n.error().code == asio::error::eof) return fail("the other computer closed the connection");
        return fail(n.error());
      }
      data += *n;
      size -= *n;
    }
    return ok();
  }
};

Connection::Connection() : impl_(std::make_unique<Impl>()) {}
Connection::~Connection() { close(); }

Result<std::unique_ptr<Connection>> Connection::connect(const std::string& host, uint16_t port, Millis timeout) {
  std::unique_ptr<Connection> c(new Connection());
  Impl& i = *c->impl_;
  i.loop = std::make_shared<ConnectionLoop>();
  error_code ec;
  tcp::resolver resolver(i.loop->io);
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return fail("cannot find the address " + host + ": " + systemText(ec), ec.value());
  i.socket.emplace(i.loop->io);
  bool timedOut = false;
  // The found addresses are tried in turn and share the one timeout. Closing the socket ends the
  // attempt under way and keeps the next from starting.
  auto connected = runOperation(
      *i.loop,
      [&](auto handler) {
        asio::async_connect(*i.socket, found,
                            [handler](const error_code& e, const tcp::endpoint&) mutable { handler(e, 0); });
      },
      [&] { i.closeSocket(); }, timeout, timedOut);
  if (!connected) {
    if (timedOut) return fail("no answer from " + host + " on port " + std::to_string(port));
    return fail("cannot connect to " + host + " on port " + std::to_string(port) + ": " + connected.error().message,
                connected.error().code);
  }
  auto remote = i.socket->remote_endpoint(ec);
  i.peer = ec ? host : remote.address().to_string() + ":" + std::to_string(remote.port());
  return c;
}

Status Connection::readExactly(void* data, size_t size, Millis timeout) {
  return impl_->transfer(static_cast<uint8_t*>(data), size, timeout,
                         [this](auto buffer, auto handler) { impl_->socket->async_read_some(buffer, handler); });
}

Status Connection::writeAll(const void* data, size_t size, Millis timeout) {
  return impl_->transfer(
      static_cast<uint8_t*>(const_cast<void*>(data)), size, timeout,
      [this](auto buffer, auto handler) { impl_->socket->async_write_some(asio::const_buffer(buffer), handler); });
}

std::string Connection::peer() const { return impl_->peer; }

void Connection::close() {
  if (impl_) impl_->closeSocket();
}

struct Listener::Impl {
  std::shared_ptr<ConnectionLoop> loop = std::make_shared<ConnectionLoop>();
  std::optional<tcp::acceptor> acceptor;
  uint16_t port = 0;
};

Listener::Listener() : impl_(std::make_unique<Impl>()) {}
Listener::~Listener() { close(); }

Result<std::unique_ptr<Listener>> Listener::open(const std::string& address, uint16_t port) {
  std::unique_ptr<Listener> l(new Listener());
  Impl& i = *l->impl_;
  error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return fail("not an address to listen on: " + address);
  tcp::endpoint endpoint(ip, port);
  i.acceptor.emplace(i.loop->io);
  if (i.acceptor->open(endpoint.protocol(), ec); ec) return fail(systemText(ec), ec.value());
  // No address reuse: a second program must not take over the port.
  if (i.acceptor->bind(endpoint, ec); ec) return fail(systemText(ec), ec.value());
  if (i.acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) return fail(systemText(ec), ec.value());
  i.port = i.acceptor->local_endpoint(ec).port();
  if (ec) return fail(systemText(ec), ec.value());
  return l;
}

uint16_t Listener::port() const { return impl_->port; }

Result<std::unique_ptr<Connection>> Listener::accept(Millis timeout) {
  Impl& i = *impl_;
  if (!i.acceptor || !i.acceptor->is_open() || i.loop->stopped) return std::unique_ptr<Connection>();
  std::unique_ptr<Connection> c(new Connection());
  c->impl_->loop = i.loop;
  c->impl_->socket.emplace(i.loop->io);
  bool timedOut = false;
  auto accepted = runOperation(
      *i.loop,
      [&](auto handler) {
        i.acceptor->async_accept(*c->impl_->socket, [handler](const error_code& e) mutable { handler(e, 0); });
      },
      [&] {
        // Cancelling ends this accept but leaves the acceptor open, so the next call can wait
        // again.
        error_code ignored;
        (void)i.acceptor->cancel(ignored);  // a failed cancel leaves the accept to end on its own
      },
      timeout, timedOut);
  if (!accepted) {
    if (timedOut || i.loop->stopped) return std::unique_ptr<Connection>();
    return fail(accepted.error());
  }
  error_code ec;
  auto remote = c->impl_->socket->remote_endpoint(ec);
  c->impl_->peer =
      ec ? std::string("an unknown address") : remote.address().to_string() + ":" + std::to_string(remote.port());
  return c;
}

void Listener::close() {
  Impl& i = *impl_;
  error_code ignored;
  // The stop flag stays as it is, so connections accepted earlier go on working after the listener
  // has closed.
  if (i.acceptor && i.acceptor->is_open()) (void)i.acceptor->close(ignored);  // nothing to do when closing fails
}

void Listener::stop() {
  // The flag is set before the post: the woken thread must find it set, or it would go back to
  // waiting.
  impl_->loop->stopped = true;
  // Wakes a wait in progress; the flag ends it.
  asio::post(impl_->loop->io, [] {});
}

bool Listener::stopped() const { return impl_->loop->stopped; }

}  // namespace pvx
