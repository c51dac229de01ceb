/*
 * Checks the loopback HTTP client against LoopbackServer, whose handler in each test writes the
 * raw answer. Requests are built by get(), and a Collect sink records the head and body, while the
 * AfterHead value it was built with tells the client whether to read on. loopback_get_status is
 * the short form that yields just the status. Together the tests fix which outcomes count as
 * answers, which are errors, how the size and time limits cut in, and which requests are refused
 * outright.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "loopback_server.h"
#include "platform/http.h"

namespace platform::http {
namespace {

using test_support::LoopbackServer;
using namespace std::chrono_literals;

// Records what the client delivers. heads counts the calls, so a test can tell a head seen once
// from none at all.
class Collect : public LoopbackSink {
 public:
  explicit Collect(AfterHead after) : after_(after) {}
  AfterHead on_head(long status, std::optional<uint64_t> length) override {
    ++heads;
    head_status = status;
    content_length = length;
    return after_;
  }
  base::Result<void> on_data(std::string_view chunk) override {
    // A body may come in several chunks, so they are appended; returning ok lets the transfer go
    // on.
    body.append(chunk);
    return base::ok();
  }
  int heads = 0;
  long head_status = 0;
  std::optional<uint64_t> content_length;
  std::string body;

 private:
  AfterHead after_;
};

// Nothing is checked here, so the policy test can pass bad ports, paths and timeouts through to
// the client.
LoopbackRequest get(uint16_t port, std::string path, std::chrono::milliseconds timeout = 3000ms) {
  LoopbackRequest r;
  r.port = port;
  r.path = std::move(path);
  r.timeout = timeout;
  return r;
}

TEST(LoopbackHttp, EveryStatusIsAnAnswer) {
  LoopbackServer server([](int fd, const std::string& head, const std::string&, const std::atomic<bool>&) {
    // The request path carries the wanted status: in "GET /204 HTTP/1.1" the search from index 4
    // finds the slash, and atoi reads 204 and stops at the space.
    const int status = std::atoi(head.c_str() + head.find('/', 4) + 1);
    if (status == 204) {
      // A 204 has no body, so it is written by hand: response() would add a Content-Length.
      LoopbackServer::send_all(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    } else if (status == 302) {
      // A client that followed this would report 200 instead of 302 and open an eighth connection.
      LoopbackServer::send_all(fd, LoopbackServer::response(302, "moved", "Location: /200\r\n"));
    } else {
      LoopbackServer::send_all(fd, LoopbackServer::response(status, "body of " + std::to_string(status)));
    }
  });
  for (int status : {200, 201, 204, 302, 404, 500, 503}) {
    SCOPED_TRACE(status);
    auto r = loopback_get_status(server.port(), "/" + std::to_string(status), 3s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, status);
  }
  // No redirect is followed: one connection per call.
  EXPECT_EQ(server.connections(), 7);
}

TEST(LoopbackHttp, ReadsTheBodyWhenAskedWithinItsLimit) {
  LoopbackServer server([](int fd, const std::string&, const std::string&, const std::atomic<bool>&) {
    LoopbackServer::send_all(fd, LoopbackServer::response(500, std::string(5000, 'b')));
  });
  Collect whole(LoopbackSink::AfterHead::kReadBody);
  auto r = loopback_request(get(server.port(), "/x"), whole);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(r->body_read);
  EXPECT_EQ(whole.heads, 1);
  EXPECT_EQ(whole.content_length, 5000u);
  EXPECT_EQ(whole.body, std::string(5000, 'b'));

  LoopbackRequest small = get(server.port(), "/x");
  // One byte below the 5000 that the server sends, so the smallest possible excess already fails
  // the call.
  small.max_body_bytes = 4999;
  Collect limited(LoopbackSink::AfterHead::kReadBody);
  auto over = loopback_request(small, limited);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "the response body is too large");
}

TEST(LoopbackHttp, EndsAtTheHeadOfAnEndlessBody) {
  LoopbackServer server([](int fd, const std::string&, const std::string&, const std::atomic<bool>& stopping) {
    // Announces a billion bytes and then trickles one every 50 ms, so the body cannot finish
    // within any limit used here. The loop ends when the server's destructor sets stopping.
    LoopbackServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\nx");
    while (!stopping) {
      LoopbackServer::send_all(fd, "x");
      std::this_thread::sleep_for(50ms);
    }
  });
  // A call that waited for the body would run into its whole-call limit.
  const auto begin = std::chrono::steady_clock::now();
  auto r = loopback_get_status(server.port(), "/readyz", 60s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);

  // Asked for the body, the same answer runs into the whole-call limit.
  Collect whole(LoopbackSink::AfterHead::kReadBody);
  LoopbackRequest body_too = get(server.port(), "/readyz", 400ms);
  // Raised above the announced 1,000,000,000 bytes, so that the size limit cannot fail the call
  // before the 400 ms time limit does.
  body_too.max_body_bytes = 2'000'000'000;
  auto slow = loopback_request(body_too, whole);
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.error().find("the request failed: "), std::string::npos);
  // The head was delivered before the failure: a sink may have seen status 200 in a call that
  // still ends in an error.
  EXPECT_EQ(whole.heads, 1);
}

TEST(LoopbackHttp, ASilentServerRunsIntoTheWholeCallLimit) {
  // The server holds the connection well past ten limits.
  LoopbackServer server([](int, const std::string&, const std::string&, const std::atomic<bool>& stopping) {
    test_support::hold_open(stopping, 10s);
  });
  const auto begin = std::chrono::steady_clock::now();
  auto r = loopback_get_status(server.port(), "/readyz", 300ms);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(r.ok());
  // The lower bound shows that the call really waited, with 50 ms of slack for timers. The upper
  // one, 3 s, is well under the server's 10 s hold, so the client's own limit must have ended it.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10 * 300ms);
}

TEST(LoopbackHttp, RefusedConnectionIsAnError) {
  uint16_t port;
  {
    // Borrows a free port and gives it up at the closing brace, which leaves a port where nothing
    // listens.
    LoopbackServer gone([](int, const std::string&, const std::string&, const std::atomic<bool>&) {});
    port = gone.port();
  }
  auto r = loopback_get_status(port, "/readyz", 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("the request failed: "), std::string::npos);
}

TEST(LoopbackHttp, IgnoresProxySettingsAndSendsHeadersInOrder) {
  // A proxy named by the environment would swallow the request.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  LoopbackServer server([](int fd, const std::string&, const std::string&, const std::atomic<bool>&) {
    LoopbackServer::send_all(fd, LoopbackServer::response(200, "ok"));
  });
  LoopbackRequest request = get(server.port(), "/v1/x?y=1");
  request.headers = {"X-One: 1", "X-Two: 2"};
  Collect sink(LoopbackSink::AfterHead::kReadBody);
  auto r = loopback_request(request, sink);
  // Cleared before the first ASSERT, which returns from the test on failure and would leave the
  // variables set for later tests.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(sink.body, "ok");
  ASSERT_EQ(server.heads().size(), 1u);
  const std::string head = server.heads()[0];
  // rfind from position 0 is a starts-with check. The line holds just the path and query, where a
  // request meant for a proxy would hold a full URL.
  EXPECT_EQ(head.rfind("GET /v1/x?y=1 HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Host: 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
  EXPECT_LT(head.find("X-One: 1"), head.find("X-Two: 2"));
}

TEST(LoopbackHttp, RefusesRequestsOutsideItsPolicy) {
  Collect sink(LoopbackSink::AfterHead::kEnd);
  struct Case {
    const char* name;
    uint16_t port;
    std::string path;
    std::chrono::milliseconds timeout;
    const char* want;
  };
  // The paths are ones that could change the request's meaning: "@evil/x" behind a host and port
  // turns both into user info and makes evil the host, a line break would begin a new header, and
  // a fragment is not part of what HTTP sends.
  const Case cases[] = {
      {.name = "port zero", .port = 0, .path = "/readyz", .timeout = 1s, .want = "the loopback port is not valid"},
      {.name = "relative path", .port = 80, .path = "readyz", .timeout = 1s, .want = "the request path is not valid"},
      {.name = "empty path", .port = 80, .path = "", .timeout = 1s, .want = "the request path is not valid"},
      {.name = "authority in path", .port = 80, .path = "@evil/x", .timeout = 1s,
       .want = "the request path is not valid"},
      {.name = "space", .port = 80, .path = "/a b", .timeout = 1s, .want = "the request path is not valid"},
      {.name = "line break", .port = 80, .path = "/a\r\nHost: x", .timeout = 1s,
       .want = "the request path is not valid"},
      {.name = "fragment", .port = 80, .path = "/a#b", .timeout = 1s, .want = "the request path is not valid"},
      {.name = "no time limit", .port = 80, .path = "/readyz", .timeout = 0ms, .want = "the request has no time limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = loopback_request(get(c.port, c.path, c.timeout), sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
  }
  // One sink serves all the cases, so zero heads means that none of them got as far as an answer.
  EXPECT_EQ(sink.heads, 0);
}

}  // namespace
}  // namespace platform::http
