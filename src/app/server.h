#pragma once
// The local HTTP server: a listener on the loopback interface, persistent
// connections, and an exact-path router whose "/" route also answers every
// unknown path.
//
// Waiting costs no thread: one thread accepts connections and reads request
// headers and bodies without blocking, and a request is handed to a worker
// only once it has arrived whole. Workers are started as they are needed, up
// to a limit, and joined when the server ends; a request that finds them all
// busy waits for one.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "web/http.h"

namespace pvx {

class Router {
 public:
  void handle(const std::string& path, Handler handler);
  // Dispatches by exact path; unknown paths go to "/".
  void serve(ResponseWriter& w, const Request& r) const;

 private:
  std::map<std::string, Handler> routes_;
};

// Requests that a foreign web page could have sent: a "Host" other than
// localhost:PORT or 127.0.0.1:PORT, or a POST whose "Origin" is present and is
// not http://localhost:PORT or http://127.0.0.1:PORT. Returns the refusal's text.
std::optional<std::string> refuseForeignRequest(const Request& r, const std::string& port);

// Starts a thread running the function; fails with the system's text.
using ThreadStarter = std::function<Result<std::thread>(std::function<void()>)>;
Result<std::thread> startThread(std::function<void()> run);

struct ServerLimits {
  // Open connections; a connection past this is answered 503 and closed.
  size_t maxConnections = 4096;
  // Requests handled at once; more wait for a worker.
  size_t maxWorkers = 32;
  // A connection on which no request has started (or whose header has not
  // arrived whole) within this time is closed.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  // A connection whose request body makes no progress for this long is closed.
  std::chrono::milliseconds bodyStallTimeout = std::chrono::seconds(60);
  ThreadStarter startWorker = startThread;
};

class HttpServer {
 public:
  ~HttpServer();
  HttpServer(HttpServer&&) noexcept;
  HttpServer& operator=(HttpServer&&) noexcept;

  // Opens a listener on 127.0.0.1 with a port the system picks.
  static Result<HttpServer> listenOnLoopback(ServerLimits limits = {});

  // The listener's address as host and port text ("127.0.0.1:49152").
  std::string localAddress() const;

  // Serves until the listener ends, and returns why; accept errors that pass
  // (too many open files, a connection reset before it was taken) are logged
  // and retried. Foreign requests are refused with 403 as soon as their header
  // has arrived, before any body is read. Returns success after stop().
  Status serve(const Router& router);

  // Makes serve() return, from any thread: the listener and every connection
  // without a request in hand close; requests in hand are answered first.
  void stop();

 private:
  HttpServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pvx
