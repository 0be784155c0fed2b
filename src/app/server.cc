#include "app/server.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <atomic>
#include <memory>
#include <thread>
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

namespace {

// Buffers a reply until the handler returns, or streams it in chunks once the
// handler flushes.
class BeastResponseWriter : public ResponseWriter {
 public:
  BeastResponseWriter(tcp::socket& socket, unsigned version, bool keepAlive, std::string path)
      : socket_(socket), version_(version), keepAlive_(keepAlive), path_(std::move(path)) {}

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
    if (failed_) return false;
    buffer_.append(data);
    if (streaming_ && buffer_.size() >= kChunk) return flush();
    return true;
  }
  bool flush() override {
    writeHeader(200);
    if (failed_) return false;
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

  // Completes the response; false when the connection cannot be kept.
  bool finish() {
    writeHeader(200);
    if (failed_) return false;
    beast::error_code ec;
    if (streaming_) {
      if (!flush()) return false;
      asio::write(socket_, http::make_chunk_last(), ec);
      if (ec) return fail(ec);
      return keepAlive_;
    }
    http::response<http::string_body> res{static_cast<http::status>(status_), version_};
    copyFields(res);
    res.body() = std::move(buffer_);
    res.keep_alive(keepAlive_);
    res.prepare_payload();
    http::write(socket_, res, ec);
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
  std::string path_;
  http::fields fields_;
  int status_ = 0;
  std::string buffer_;
  bool streaming_ = false;
  bool failed_ = false;
};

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

void serveConnection(tcp::socket socket, const Router& router, const std::string& port) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(64ull << 20);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset) {
        // A malformed request: answer it once and close.
        http::response<http::string_body> res{http::status::bad_request, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "400 Bad Request";
        res.prepare_payload();
        http::write(socket, res, ec);
      }
      break;
    }
    const auto& req = parser.get();
    Request r = toRequest(req);
    BeastResponseWriter w(socket, req.version(), req.keep_alive(), r.path);
    if (auto refusal = refuseForeignRequest(r, port)) {
      writePlainError(w, 403, *refusal);
    } else {
      router.serve(w, r);
    }
    if (!w.finish()) break;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}
HttpServer::~HttpServer() = default;
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;

Result<HttpServer> HttpServer::listenOnLoopback() {
  HttpServer server;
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
  std::string address = localAddress();
  std::string port = address.substr(address.rfind(':') + 1);
  // Connection threads are joined once they end, never detached: with the
  // MinGW thread library, detached threads that end while others are created
  // and joined make a later join fail now and then ("Resource deadlock
  // avoided", seen under Wine), which ended the program mid-download.
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Connection> connections;
  auto joinEnded = [&connections] {
    std::erase_if(connections, [](Connection& c) {
      if (!c.ended->load()) return false;
      c.thread.join();
      return true;
    });
  };
  for (;;) {
    beast::error_code ec;
    tcp::socket socket{impl_->io};
    impl_->acceptor.accept(socket, ec);
    joinEnded();
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again)
        continue;
      // The program ends on this error; connections still open go with it.
      for (auto& c : connections) c.thread.detach();
      return fail("accept tcp " + address + ": " + ec.message(), ec.value());
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([socket = std::move(socket), &router, port, ended]() mutable {
      serveConnection(std::move(socket), router, port);
      ended->store(true);
    });
    connections.push_back({std::move(thread), std::move(ended)});
  }
}

}  // namespace pvx
