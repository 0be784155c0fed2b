#include "app/server.h"

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace pvx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

void Router::handle(const std::string& path, Handler handler) { routes_[path] = std::move(handler); }

void Router::serve(ResponseWriter& w, const Request& r) const {
  auto it = routes_.find(r.path);
  if (it == routes_.end()) it = routes_.find("/");
  if (it != routes_.end()) it->second(w, r);
}

std::optional<std::string> refuseForeignRequest(const Request& r, const std::string& port) {
  std::string host = toLowerAscii(r.header("Host").value_or(""));
  if (host != "localhost:" + port && host != "127.0.0.1:" + port)
    return "Forbidden: this server only answers requests addressed to localhost:" + port;
  if (r.method == "POST") {
    if (auto origin = r.header("Origin")) {
      std::string o = toLowerAscii(*origin);
      if (o != "http://localhost:" + port && o != "http://127.0.0.1:" + port)
        return "Forbidden: cross-origin requests are not accepted";
    }
  }
  return std::nullopt;
}

Result<std::thread> startThread(std::function<void()> run) {
  try {
    return std::thread(std::move(run));
  } catch (const std::system_error& e) {
    return fail(e.what(), e.code().value());
  }
}

namespace {

// Buffers a reply until the handler returns, or streams it in chunks once the
// handler flushes. The reply to HEAD is the header that GET would get, and
// never a byte of body: the client reads none, and the next reply on the
// connection would begin inside it.
class BeastResponseWriter : public ResponseWriter {
 public:
  BeastResponseWriter(tcp::socket& socket, unsigned version, bool keepAlive, bool head, std::string path)
      : socket_(socket), version_(version), keepAlive_(keepAlive), head_(head), path_(std::move(path)) {}

  void setHeader(const std::string& name, const std::string& value) override {
    if (!status_) fields_.set(name, value);
  }
  void addHeader(const std::string& name, const std::string& value) override {
    if (!status_) fields_.insert(name, value);
  }
  void writeHeader(int status) override {
    if (!status_) status_ = status;
  }
  bool write(std::string_view data) override {
    writeHeader(200);
    if (failed_ || finished_) return false;
    if (streaming_ && head_) return true;
    buffer_.append(data);
    if (streaming_ && buffer_.size() >= kChunk) return flush();
    return true;
  }
  bool flush() override {
    writeHeader(200);
    if (failed_) return false;
    if (finished_) return true;
    beast::error_code ec;
    if (!streaming_) {
      http::response<http::empty_body> res{static_cast<http::status>(status_), version_};
      copyFields(res);
      res.chunked(true);
      res.keep_alive(keepAlive_);
      http::response_serializer<http::empty_body> sr{res};
      http::write_header(socket_, sr, ec);
      streaming_ = true;
      if (ec) return fail(ec);
    }
    if (head_) buffer_.clear();
    if (!buffer_.empty()) {
      asio::write(socket_, http::make_chunk(asio::buffer(buffer_)), ec);
      buffer_.clear();
      if (ec) return fail(ec);
    }
    return true;
  }

  void abort() override {
    failed_ = true;
    buffer_.clear();
  }

  bool complete() override { return finish(), !failed_; }

  // Completes the response, once; false when the connection cannot be kept.
  bool finish() {
    writeHeader(200);
    if (failed_) return false;
    if (finished_) return keepAlive_;
    beast::error_code ec;
    if (streaming_) {
      if (!flush()) return false;
      finished_ = true;
      if (!head_) asio::write(socket_, http::make_chunk_last(), ec);
      if (ec) return fail(ec);
      return keepAlive_;
    }
    finished_ = true;
    http::response<http::string_body> res{static_cast<http::status>(status_), version_};
    copyFields(res);
    res.body() = std::move(buffer_);
    res.keep_alive(keepAlive_);
    res.prepare_payload();
    if (head_) {
      http::response_serializer<http::string_body> sr{res};
      http::write_header(socket_, sr, ec);
    } else {
      http::write(socket_, res, ec);
    }
    if (ec) return fail(ec);
    return keepAlive_;
  }

 private:
  static constexpr size_t kChunk = 256 * 1024;

  template <class Res>
  void copyFields(Res& res) {
    for (const auto& f : fields_) res.insert(f.name_string(), f.value());
  }
  bool fail(const beast::error_code& ec) {
    logLine("Sending the reply to " + quote(path_) + " failed: " + ec.message());
    failed_ = true;
    buffer_.clear();
    return false;
  }

  tcp::socket& socket_;
  unsigned version_;
  bool keepAlive_;
  bool head_;
  std::string path_;
  http::fields fields_;
  int status_ = 0;
  std::string buffer_;
  bool streaming_ = false;
  bool failed_ = false;
  bool finished_ = false;
};

using RequestParser = http::request_parser<http::string_body>;

// The request as handlers see it; the body only once it has been read.
Request toRequest(const http::request<http::string_body>& req) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  std::string rawPath = r.target;
  if (auto q = rawPath.find('?'); q != std::string::npos) {
    r.rawQuery = rawPath.substr(q + 1);
    rawPath = rawPath.substr(0, q);
  }
  auto decoded = urlUnescape(rawPath, false);
  r.path = decoded ? *decoded : rawPath;
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = req.body();
  return r;
}

// Workers started as requests need them, up to a limit, each running queued
// jobs until the pool stops; they are joined, never detached (with the MinGW
// thread library, detached threads that end while others are created and
// joined make a later join fail now and then, seen under Wine).
class WorkerPool {
 public:
  WorkerPool(size_t maxWorkers, ThreadStarter start)
      : max_(std::max<size_t>(1, maxWorkers)), start_(std::move(start)) {}
  ~WorkerPool() { stopAndJoin(); }

  // Queues the job, starting a worker when every running one is taken. Fails,
  // leaving nothing queued, only when no worker runs and none could be started;
  // otherwise the job waits for a running worker.
  Status submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return fail("the server is stopping");
    queue_.push_back(std::move(job));
    if (queue_.size() <= idle_ || threads_.size() >= max_) {
      wake_.notify_one();
      return ok();
    }
    auto thread = start_([this] { run(); });
    if (thread) {
      threads_.push_back(std::move(*thread));
      return ok();
    }
    if (!startFailureLogged_) {
      logLine("Could not start a worker for a request: " + thread.error().message);
      startFailureLogged_ = true;
    }
    if (!threads_.empty()) return ok();
    queue_.pop_back();
    return fail(thread.error());
  }

  // Workers finish the job in hand and end; queued jobs are dropped.
  void stopAndJoin() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped.swap(queue_);
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  const size_t max_;
  ThreadStarter start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;  // touched only under mutex_, or after stopping
  size_t idle_ = 0;
  bool stopping_ = false;
  bool startFailureLogged_ = false;
};

class Connection;

// Everything the server keeps; HttpServer's own state.
struct ServerState {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  ServerLimits limits;
  const Router* router = nullptr;
  std::string address, port;

  // Everything below belongs to the thread running io.
  std::unordered_set<std::shared_ptr<Connection>> connections;
  asio::steady_timer retry{io};
  std::chrono::milliseconds backoff{0};
  std::string lastAcceptError;
  bool stopping = false;
  std::optional<Error> ended;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<WorkerPool> pool;

  void accept();
  void acceptFailed(const beast::error_code& ec);
  void shutdown();
};

// One connection. Its socket is used by one thread at a time: the io thread
// while a request header or body is awaited, a worker while the request is
// handled and answered, then the io thread again.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerState& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(server.io) {}

  // Awaits the next request's header, for at most the idle time.
  void readHeader() {
    parser_.emplace();
    parser_->header_limit(1 << 20);
    parser_->body_limit(64ull << 20);
    armTimer(server_.limits.idleTimeout);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->headerRead(ec); });
  }

  // Answers with a plain error and closes.
  void refuse(http::status status, std::string message, unsigned version = 11) {
    auto res = std::make_shared<http::response<http::string_body>>(status, version);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set("X-Content-Type-Options", "nosniff");
    res->body() = std::move(message) + "\n";
    res->keep_alive(false);
    res->prepare_payload();
    armTimer(server_.limits.idleTimeout);
    http::async_write(socket_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      self->disarmTimer();
      if (ec || self->closed_) {
        self->close();
        return;
      }
      beast::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->armTimer(std::chrono::seconds(2));
      self->drain(std::make_shared<std::array<char, 4096>>());
    });
  }

  bool withWorker() const { return withWorker_; }

  void close() {
    if (closed_) return;
    closed_ = true;
    disarmTimer();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
    server_.connections.erase(shared_from_this());
  }

 private:
  void armTimer(std::chrono::milliseconds timeout) {
    timer_.expires_after(timeout);
    timer_.async_wait([self = shared_from_this(), generation = ++generation_](beast::error_code ec) {
      if (ec || generation != self->generation_ || self->withWorker_) return;
      self->close();
    });
  }
  void disarmTimer() {
    ++generation_;
    timer_.cancel();
  }

  // Reads and drops what the client still sends until the timer ends it,
  // before closing: closing with unread data makes the system reset the
  // connection, and the client could lose the reply before reading it.
  void drain(std::shared_ptr<std::array<char, 4096>> discard) {
    if (closed_) return;
    socket_.async_read_some(asio::buffer(*discard), [self = shared_from_this(), discard](beast::error_code ec, size_t) {
      if (ec) {
        self->close();
        return;
      }
      self->drain(discard);
    });
  }

  void headerRead(beast::error_code ec) {
    disarmTimer();
    if (closed_) return;
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
          ec == asio::error::operation_aborted) {
        close();
      } else {
        refuse(http::status::bad_request, "400 Bad Request");
      }
      return;
    }
    // The header alone tells a foreign request: refused before any body is read.
    if (auto refusal = refuseForeignRequest(toRequest(parser_->get()), server_.port)) {
      refuse(http::status::forbidden, *refusal, parser_->get().version());
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) {
      handOver();
      return;
    }
    armTimer(server_.limits.bodyStallTimeout);
    http::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->disarmTimer();
      if (self->closed_) return;
      if (ec == asio::error::operation_aborted || ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset) {
        self->close();
      } else if (ec) {
        self->refuse(http::status::bad_request, "400 Bad Request");
      } else {
        self->readBody();
      }
    });
  }

  // The whole request is here: a worker handles it.
  void handOver() {
    withWorker_ = true;
    auto submitted = server_.pool->submit([self = shared_from_this()] { self->handle(); });
    if (!submitted) {
      withWorker_ = false;
      refuse(http::status::service_unavailable, "The server is too busy to answer; try again in a moment");
    }
  }

  // On a worker: routes the request and writes the whole reply.
  void handle() {
    const auto& req = parser_->get();
    Request r = toRequest(req);
    BeastResponseWriter w(socket_, req.version(), req.keep_alive(), req.method() == http::verb::head, r.path);
    server_.router->serve(w, r);
    const bool keep = w.finish();
    asio::post(server_.io, [self = shared_from_this(), keep] { self->replied(keep); });
  }

  void replied(bool keep) {
    withWorker_ = false;
    if (keep && !server_.stopping) {
      readHeader();
    } else {
      close();
    }
  }

  ServerState& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  unsigned generation_ = 0;
  bool withWorker_ = false;
  bool closed_ = false;
};

// Errors after which the listener cannot accept again; any other accept error
// passes (too many open files, no buffer space, a connection reset or aborted
// before it was taken) and accepting is tried again.
bool listenerEnded(const beast::error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::not_socket || ec == asio::error::invalid_argument ||
         ec == asio::error::operation_not_supported || ec == asio::error::operation_aborted;
}

void ServerState::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      acceptFailed(ec);
      return;
    }
    if (!lastAcceptError.empty()) {
      logLine("Accepting connections works again");
      lastAcceptError.clear();
    }
    backoff = std::chrono::milliseconds(0);
    socket.set_option(tcp::no_delay(true), ec);
    const bool full = connections.size() >= limits.maxConnections;
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    connections.insert(connection);
    if (full) {
      connection->refuse(http::status::service_unavailable, "Too many connections are open; try again in a moment");
    } else {
      connection->readHeader();
    }
    accept();
  });
}

void ServerState::acceptFailed(const beast::error_code& ec) {
  if (listenerEnded(ec) || !acceptor.is_open()) {
    ended = makeError("accept tcp " + address + ": " + ec.message(), ec.value());
    shutdown();
    return;
  }
  // Log a failure once, not once per try; wait a little longer each time so
  // that a lasting shortage (of file handles, say) does not spin.
  if (ec.message() != lastAcceptError) {
    lastAcceptError = ec.message();
    logLine("Accepting a connection failed, trying again: " + lastAcceptError);
  }
  backoff = std::min<std::chrono::milliseconds>(
      std::max<std::chrono::milliseconds>(backoff * 2, std::chrono::milliseconds(5)), std::chrono::seconds(1));
  retry.expires_after(backoff);
  retry.async_wait([this](beast::error_code waited) {
    if (!waited && !stopping) accept();
  });
}

void ServerState::shutdown() {
  if (stopping) return;
  stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  // Connections with a request in hand close once it is answered.
  std::vector<std::shared_ptr<Connection>> idle;
  for (const auto& c : connections)
    if (!c->withWorker()) idle.push_back(c);
  for (const auto& c : idle) c->close();
  work.reset();
}

}  // namespace

struct HttpServer::Impl : ServerState {};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}
HttpServer::~HttpServer() = default;
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;

Result<HttpServer> HttpServer::listenOnLoopback(ServerLimits limits) {
  HttpServer server;
  server.impl_->limits = std::move(limits);
  beast::error_code ec;
  tcp::endpoint endpoint{asio::ip::make_address_v4("127.0.0.1"), 0};
  auto& acc = server.impl_->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp 127.0.0.1:0: " + ec.message(), ec.value());
  return server;
}

std::string HttpServer::localAddress() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return "";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

Status HttpServer::serve(const Router& router) {
  Impl& s = *impl_;
  s.router = &router;
  s.address = localAddress();
  s.port = s.address.substr(s.address.rfind(':') + 1);
  s.pool = std::make_unique<WorkerPool>(s.limits.maxWorkers, s.limits.startWorker);
  s.work.emplace(s.io.get_executor());
  s.accept();
  s.io.run();
  // Requests in hand are answered; their connections then close on the io
  // thread, which runs once more for them.
  s.pool->stopAndJoin();
  s.io.restart();
  s.io.run();
  s.pool.reset();
  while (!s.connections.empty()) (*s.connections.begin())->close();
  if (s.ended) return fail(*s.ended);
  return ok();
}

void HttpServer::stop() {
  ServerState* s = impl_.get();
  asio::post(s->io, [s] { s->shutdown(); });
}

}  // namespace pvx
