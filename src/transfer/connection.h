#pragma once
// TCP for the transfer between two machines: a listener and connections whose
// every wait ends after a given time without progress, or at once when the
// listener is stopped from another thread. One thread drives a listener and
// the connections it accepted.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace pvx {

using Millis = std::chrono::milliseconds;

// The error texts of a wait that ended without its bytes.
extern const char kConnectionStalled[];
extern const char kConnectionStopped[];

struct ConnectionLoop;

class Connection {
 public:
  ~Connection();
  // Connects to host (a name or an IPv4 or IPv6 address) and port. Fails with
  // the resolver's or the system's text, or kConnectionStalled.
  static Result<std::unique_ptr<Connection>> connect(const std::string& host, uint16_t port, Millis timeout);
  // Reads exactly size bytes. Fails when the peer closes first, on a system
  // error, or when no byte arrived for timeout (kConnectionStalled: the
  // connection is then closed).
  Status readExactly(void* data, size_t size, Millis timeout);
  // Writes all of data; fails like readExactly when the peer takes nothing for timeout.
  Status writeAll(const void* data, size_t size, Millis timeout);
  // The peer's address as text ("127.0.0.1:50123").
  std::string peer() const;
  void close();

 private:
  friend class Listener;
  Connection();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Listener {
 public:
  ~Listener();
  // Listens on address ("0.0.0.0", "127.0.0.1", "::") and port (0: the system
  // picks one). Fails with the system's text.
  static Result<std::unique_ptr<Listener>> open(const std::string& address, uint16_t port);
  uint16_t port() const;
  // Waits up to timeout for the next connection: nullptr when the time passed
  // or the listener was stopped. Fails with the system's text.
  Result<std::unique_ptr<Connection>> accept(Millis timeout);
  // Stops taking connections; further accepts return nullptr.
  void close();
  // From any thread: every wait of the listener and of its connections ends
  // (accept with nullptr, reads and writes with kConnectionStopped).
  void stop();
  bool stopped() const;

 private:
  Listener();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pvx
