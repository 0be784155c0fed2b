#include "app/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "app/server_test_support.h"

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
  } cases[] = {
      {"/", "index"}, {"/browse", "browse"}, {"/browse/", "index"}, {"/favicon.ico", "index"}, {"/BROWSE", "index"}};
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

using testing::Client;
using testing::TestServer;

TEST(LiveServer, StreamedRepliesEndWithTheLastChunkAndAbortedOnesDoNot) {
  TestServer server;
  Client streaming(server.port());
  streaming.send(Client::get("/stream", server.host()));
  std::string streamed = streaming.readUntilClosed();
  EXPECT_TRUE(streamed.starts_with("HTTP/1.1 200 OK\r\n")) << streamed;
  EXPECT_NE(streamed.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << streamed;
  EXPECT_TRUE(streamed.ends_with("\r\n6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n")) << streamed;

  // The client sees the transfer break off: the chunk sent so far, then the
  // connection closes without the final empty chunk.
  Client cutting(server.port());
  cutting.send(Client::get("/cut", server.host()));
  std::string cut = cutting.readUntilClosed();
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 200 OK\r\n")) << cut;
  EXPECT_TRUE(cut.ends_with("\r\n7\r\npartial\r\n")) << cut;
}

TEST(LiveServer, KeepsConnectionsOpenAndRefusesForeignHosts) {
  TestServer server;
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  Client client(server.port());
  client.send(Client::get("/", host, false) + Client::get("/unknown", host));
  std::string two = client.readUntilClosed();
  const std::string reply = "HTTP/1.1 200 OK\r\n";
  ASSERT_TRUE(two.starts_with(reply)) << two;
  EXPECT_NE(two.find(reply, reply.size()), std::string::npos) << two;
  EXPECT_TRUE(two.ends_with("index")) << two;

  Client foreign(server.port());
  foreign.send(Client::get("/", "evil.example:" + std::to_string(server.port())));
  std::string refused = foreign.readUntilClosed();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 Forbidden\r\n")) << refused;
  EXPECT_EQ(refused.find("index"), std::string::npos);
}

// A reply to HEAD is a header alone, buffered or streamed, and the next reply
// on the same connection starts right after it.
TEST(LiveServer, HeadRepliesCarryNoBody) {
  TestServer server;
  struct Case {
    const char* path;
    const char* header;  // a line the HEAD reply holds
  } cases[] = {{"/", "Content-Length: 5\r\n"}, {"/stream", "Transfer-Encoding: chunked\r\n"}};
  for (const auto& c : cases) {
    Client client(server.port());
    client.send(Client::get(c.path, server.host(), false, "HEAD") + Client::get("/", server.host()));
    std::string replies = client.readUntilClosed();
    const size_t headEnd = replies.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << replies;
    const std::string head = replies.substr(0, headEnd + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find(c.header), std::string::npos) << head;
    const std::string next = replies.substr(headEnd + 4);
    EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << c.path << ": " << replies;
    EXPECT_TRUE(next.ends_with("\r\n\r\nindex")) << c.path << ": " << replies;
  }
}

// The header alone decides: a foreign request is refused at once, while the
// body it announces (64 MiB here) has not been sent at all.
TEST(LiveServer, RefusesForeignRequestsBeforeReadingTheirBody) {
  TestServer server;
  const std::string port = std::to_string(server.port());
  const std::string announced = "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 67108864\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"foreign host", "POST /download HTTP/1.1\r\nHost: evil.example:" + port + "\r\n" + announced},
      {"foreign origin",
       "POST /download HTTP/1.1\r\nHost: localhost:" + port + "\r\nOrigin: http://evil.example\r\n" + announced},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    client.send(c.request);
    std::string reply = client.readUntilClosed();
    EXPECT_FALSE(client.timedOut()) << c.name;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n")) << c.name << ": " << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  }
}

// A connection that starts no request, or never finishes its header, is
// closed after the idle time; so is one that stays silent after a reply.
TEST(LiveServer, ClosesIdleConnections) {
  ServerLimits limits;
  limits.idleTimeout = std::chrono::milliseconds(200);
  TestServer server(limits);
  Client silent(server.port());
  Client partial(server.port());
  partial.send("GET / HTTP/1.1\r\nHost: ");
  Client afterReply(server.port());
  afterReply.send(Client::get("/", server.host(), false));
  for (Client* c : {&silent, &partial}) {
    EXPECT_EQ(c->readUntilClosed(), "");
    EXPECT_FALSE(c->timedOut());
  }
  std::string reply = afterReply.readUntilClosed();
  EXPECT_FALSE(afterReply.timedOut());
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("index")) << reply;
}

// Past the cap a connection is answered 503 and closed; once one closes, the
// next is served again.
TEST(LiveServer, RefusesConnectionsPastTheCap) {
  ServerLimits limits;
  limits.maxConnections = 3;
  TestServer server(limits);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Client>(server.port()));
  // Accepting is asynchronous: the last idle one may still be on its way in.
  std::string refused;
  for (int attempt = 0; attempt < 100 && !refused.starts_with("HTTP/1.1 503"); ++attempt) {
    Client over(server.port());
    over.send(Client::get("/", server.host()));
    refused = over.readUntilClosed();
  }
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_NE(refused.find("Too many connections"), std::string::npos) << refused;

  // One idle client leaves; once the server has seen it go, its place is free.
  idle.pop_back();
  std::string served;
  for (int attempt = 0; attempt < 100 && !served.ends_with("index"); ++attempt) {
    Client after(server.port());
    after.send(Client::get("/", server.host()));
    served = after.readUntilClosed();
  }
  EXPECT_TRUE(served.ends_with("index")) << served;
}

// Requests past the number of workers wait for one; they are not refused.
TEST(LiveServer, RequestsWaitForABusyWorker) {
  ServerLimits limits;
  limits.maxWorkers = 1;
  TestServer server(limits);
  Client holding(server.port());
  holding.send(Client::get("/hold", server.host()));
  ASSERT_TRUE(server.waitUntilHolding(1));
  Client waiting(server.port());
  waiting.send(Client::get("/", server.host()));
  EXPECT_EQ(waiting.readUntilClosed(std::chrono::seconds(1)), "");
  EXPECT_TRUE(waiting.timedOut());
  server.release();
  EXPECT_TRUE(holding.readUntilClosed().ends_with("held"));
  EXPECT_TRUE(waiting.readUntilClosed().ends_with("index"));
}

// A worker that cannot be started costs that one request a 503, not the program.
TEST(LiveServer, AWorkerThatCannotStartClosesOnlyItsConnection) {
  ServerLimits limits;
  auto failures = std::make_shared<std::atomic<int>>(1);
  limits.startWorker = [failures](std::function<void()> run) -> Result<std::thread> {
    if (failures->fetch_sub(1) > 0) return fail("Resource temporarily unavailable");
    return startThread(std::move(run));
  };
  TestServer server(limits);
  Client first(server.port());
  first.send(Client::get("/", server.host(), false));
  std::string refused = first.readUntilClosed();
  EXPECT_FALSE(first.timedOut());
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  Client second(server.port());
  second.send(Client::get("/", server.host()));
  EXPECT_TRUE(second.readUntilClosed().ends_with("index"));
}

// Idle connections cost no thread: with 2,000 of them open, a request is
// answered, and the idle ones are still served afterwards.
TEST(LiveServer, AnswersWhileTwoThousandConnectionsAreIdle) {
  // Opening them all can take longer than the idle time on a busy machine.
  ServerLimits limits;
  limits.idleTimeout = std::chrono::minutes(10);
  TestServer server(limits);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // The server takes connections in order: under Wine on a busy machine,
  // taking the 2,000 before this one can take a minute.
  const auto wait = std::chrono::minutes(5);
  Client client(server.port());
  client.send(Client::get("/", server.host()));
  std::string reply = client.readUntilClosed(wait);
  EXPECT_FALSE(client.timedOut());
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("index")) << reply;
  for (size_t i : {size_t{0}, idle.size() / 2, idle.size() - 1}) {
    idle[i]->send(Client::get("/", server.host()));
    EXPECT_TRUE(idle[i]->readUntilClosed(wait).ends_with("index")) << i;
  }
}

}  // namespace
}  // namespace pvx
