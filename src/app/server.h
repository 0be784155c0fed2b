#pragma once
// The local HTTP server: a listener on the loopback interface, one worker per
// connection, persistent connections, no time limits, and an exact-path router
// whose "/" route also answers every unknown path.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http.h"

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

class HttpServer {
 public:
  ~HttpServer();
  HttpServer(HttpServer&&) noexcept;
  HttpServer& operator=(HttpServer&&) noexcept;

  // Opens a listener on 127.0.0.1 with a port the system picks.
  static Result<HttpServer> listenOnLoopback();

  // The listener's address as host and port text ("127.0.0.1:49152").
  std::string localAddress() const;

  // Serves until accepting fails; returns that failure. Each connection runs on
  // a worker of its own; foreign requests are refused with 403 before routing.
  Status serve(const Router& router);

 private:
  HttpServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pvx
