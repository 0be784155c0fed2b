#include "app/server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <thread>

namespace pvx {
namespace {

Request req(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  return r;
}

TEST(Router, ExactPathsAndFallbackToRoot) {
  Router router;
  router.handle("/", [](ResponseWriter& w, const Request&) { w.write("index"); });
  router.handle("/browse", [](ResponseWriter& w, const Request&) { w.write("browse"); });
  struct Case {
    std::string path, body;
  } cases[] = {{"/", "index"}, {"/browse", "browse"}, {"/browse/", "index"}, {"/favicon.ico", "index"},
               {"/BROWSE", "index"}};
  for (const auto& c : cases) {
    RecordingResponseWriter w;
    router.serve(w, req("GET", c.path, {}));
    EXPECT_EQ(w.body, c.body) << c.path;
  }
}

TEST(ForeignRequests, HostAndOriginMustBeThisServer) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  } cases[] = {
      {"GET", {{"Host", "localhost:8080"}}, false},
      {"GET", {{"Host", "127.0.0.1:8080"}}, false},
      {"GET", {{"host", "LOCALHOST:8080"}}, false},
      {"GET", {{"Host", "evil.example:8080"}}, true},
      {"GET", {{"Host", "localhost:9090"}}, true},
      {"GET", {}, true},
      {"POST", {{"Host", "localhost:8080"}}, false},
      {"POST", {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}}, false},
      {"POST", {{"Host", "localhost:8080"}, {"Origin", "http://127.0.0.1:8080"}}, false},
      {"POST", {{"Host", "localhost:8080"}, {"Origin", "http://evil.example"}}, true},
      {"POST", {{"Host", "localhost:8080"}, {"Origin", "null"}}, true},
      {"GET", {{"Host", "localhost:8080"}, {"Origin", "http://evil.example"}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refuseForeignRequest(req(c.method, "/", c.headers), "8080").has_value(), c.refused)
        << c.method << " " << (c.headers.empty() ? "" : c.headers[0].second);
}

// A server on the loopback interface for the whole test program; its thread
// stays blocked in accept until the program ends, so the server and its
// router are never destroyed.
class LiveServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static Router& router = *new Router;
    router.handle("/", [](ResponseWriter& w, const Request&) { w.write("index"); });
    router.handle("/stream", [](ResponseWriter& w, const Request&) {
      w.write("hello ");
      w.flush();
      w.write("world");
    });
    router.handle("/cut", [](ResponseWriter& w, const Request&) {
      w.write("partial");
      w.flush();
      w.abort();
    });
    auto server = HttpServer::listenOnLoopback();
    ASSERT_TRUE(server) << server.error().message;
    static HttpServer& live = *new HttpServer(std::move(*server));
    address_ = live.localAddress();
    std::thread([] { (void)live.serve(router); }).detach();
  }

  static std::string port() { return address_.substr(address_.rfind(':') + 1); }

  // Sends the raw request text and returns everything the server sends until
  // it closes the connection.
  static std::string exchange(const std::string& request) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(std::stoi(port()))});
    asio::write(socket, asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
  }

  static std::string get(const std::string& path, const std::string& host, bool close = true) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
  }

  static inline std::string address_;
};

TEST_F(LiveServer, StreamedRepliesEndWithTheLastChunkAndAbortedOnesDoNot) {
  const std::string host = "localhost:" + port();
  std::string streamed = exchange(get("/stream", host));
  EXPECT_TRUE(streamed.starts_with("HTTP/1.1 200 OK\r\n")) << streamed;
  EXPECT_NE(streamed.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << streamed;
  EXPECT_TRUE(streamed.ends_with("\r\n6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n")) << streamed;

  // The client sees the transfer break off: the chunk sent so far, then the
  // connection closes without the final empty chunk.
  std::string cut = exchange(get("/cut", host));
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 200 OK\r\n")) << cut;
  EXPECT_TRUE(cut.ends_with("\r\n7\r\npartial\r\n")) << cut;
}

TEST_F(LiveServer, KeepsConnectionsOpenAndRefusesForeignHosts) {
  const std::string host = "127.0.0.1:" + port();
  std::string two = exchange(get("/", host, false) + get("/unknown", host));
  const std::string reply = "HTTP/1.1 200 OK\r\n";
  ASSERT_TRUE(two.starts_with(reply)) << two;
  EXPECT_NE(two.find(reply, reply.size()), std::string::npos) << two;
  EXPECT_TRUE(two.ends_with("index")) << two;

  std::string refused = exchange(get("/", "evil.example:" + port()));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 Forbidden\r\n")) << refused;
  EXPECT_EQ(refused.find("index"), std::string::npos);
}

}  // namespace
}  // namespace pvx
