#pragma once
// A server on a real loopback socket for tests, and a raw client for it.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/server.h"

namespace pvx::testing {

namespace asio = boost::asio;

// Serves a small router on its own thread with the given limits; stopped and
// joined when it goes.
//   "/"        "index"
//   "/stream"  "hello " and "world" in two chunks
//   "/cut"     one chunk, then the reply is given up
//   "/hold"    waits until release() (or the server's end), then "held"
class TestServer {
 public:
  explicit TestServer(ServerLimits limits = {}) {
    router_.handle("/", [](ResponseWriter& w, const Request&) { w.write("index"); });
    router_.handle("/stream", [](ResponseWriter& w, const Request&) {
      w.write("hello ");
      w.flush();
      w.write("world");
    });
    router_.handle("/cut", [](ResponseWriter& w, const Request&) {
      w.write("partial");
      w.flush();
      w.abort();
    });
    router_.handle("/hold", [this](ResponseWriter& w, const Request&) {
      std::unique_lock lock(mutex_);
      ++holding_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      w.write("held");
    });
    auto server = HttpServer::listenOnLoopback(std::move(limits));
    if (!server) {
      ADD_FAILURE() << server.error().message;
      return;
    }
    server_ = std::make_unique<HttpServer>(std::move(*server));
    address_ = server_->localAddress();
    thread_ = std::thread([this] { served_ = server_->serve(router_); });
  }
  ~TestServer() {
    if (!server_) return;
    release();
    server_->stop();
    thread_.join();
    EXPECT_TRUE(served_) << served_.error().message;
  }

  unsigned short port() const {
    return static_cast<unsigned short>(std::stoi(address_.substr(address_.rfind(':') + 1)));
  }
  std::string host() const { return "localhost:" + std::to_string(port()); }

  // Waits until n requests to "/hold" are being handled.
  bool waitUntilHolding(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return holding_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::string address_;
  std::thread thread_;
  Status served_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int holding_ = 0;
  bool released_ = false;
};

// A raw connection to the server; every wait is bounded so that a server that
// does not answer fails the test instead of hanging it.
class Client {
 public:
  explicit Client(unsigned short port) : io_(sharedIo()), socket_(io_) { connect(port); }
  // A client whose socket is open but not yet connected.
  Client() : io_(sharedIo()), socket_(io_) { socket_.open(asio::ip::tcp::v4()); }

  void connect(unsigned short port) {
    boost::system::error_code ec;
    socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }

  void send(const std::string& text) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(text), ec);
  }

  // Everything the server sends until it closes the connection, or until the
  // wait ends (then timedOut() says so).
  std::string readUntilClosed(std::chrono::seconds wait = std::chrono::seconds(30)) {
    std::string reply;
    read(reply, wait, [](const std::string&) { return false; });
    return reply;
  }

  // What the server sends until what arrived ends in `end`, or it closes, or
  // the wait ends.
  std::string readUntil(const std::string& end, std::chrono::seconds wait = std::chrono::seconds(30)) {
    std::string reply;
    read(reply, wait, [&](const std::string& got) { return got.ends_with(end); });
    return reply;
  }

  bool timedOut() const { return timedOut_; }

  static std::string get(const std::string& path, const std::string& host, bool close = true,
                         const std::string& method = "GET") {
    return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + (close ? "Connection: close\r\n" : "") +
           "\r\n";
  }

 private:
  template <class Done>
  void read(std::string& reply, std::chrono::seconds wait, Done done) {
    timedOut_ = false;
    bool finished = false;
    char buf[4096];
    std::function<void()> next = [&] {
      socket_.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
        reply.append(buf, n);
        if (ec || done(reply)) {
          finished = true;
          return;
        }
        next();
      });
    };
    next();
    io_.restart();
    io_.run_for(wait);
    if (!finished) {
      timedOut_ = true;
      socket_.cancel();
      io_.restart();
      io_.run();
    }
  }

  // One for every client: thousands of clients must not cost thousands of
  // event queues. Tests drive clients from one thread.
  static asio::io_context& sharedIo() {
    static asio::io_context io;
    return io;
  }

  asio::io_context& io_;
  asio::ip::tcp::socket socket_;
  bool connected_ = false;
  bool timedOut_ = false;
};

}  // namespace pvx::testing
