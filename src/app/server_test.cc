#include "app/server.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pvx
