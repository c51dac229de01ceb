// POST on the loopback client, one handle for several exchanges, and the
// limit on an answer's head.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "platform/http.h"

namespace platform::http {
namespace {

using test_support::LoopbackServer;
using namespace std::chrono_literals;

// Drops the body of a 200 answer to keep the connection.
class Drop : public LoopbackSink {
 public:
  // The returned value is enough: with kDrop the client discards the body itself, so on_data is
  // not overridden.
  AfterHead on_head(long, std::optional<uint64_t>) override { return AfterHead::kDrop; }
};

// An answer that leaves the connection open for the next request.
std::string kept_answer(std::string_view body) {
  // Without "Connection: close" an HTTP/1.1 connection stays open, so Content-Length alone marks
  // where the answer ends; an empty body gives 0.
  return "HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The next request's head on a kept connection, its body read past; empty
// when the connection closes first.
std::string next_head(int fd) {
  std::string data;
  char buf[4096];
  std::size_t end;
  // The head may come in pieces, or together with the start of its body, so bytes are gathered
  // until the blank line shows up.
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    data.append(buf, static_cast<std::size_t>(n));
  }
  const std::string head = data.substr(0, end + 4);
  std::size_t length = 0;
  if (auto at = head.find("Content-Length: "); at != std::string::npos) {
    // 16 is the length of "Content-Length: ", so the parse begins at the first digit.
    length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
  }
  // Part of the body may already be in data: if 4 bytes of a 10-byte body came with the head, have
  // starts at 4 and 6 more are read. Left unread, they would be taken for the start of the next
  // head.
  std::size_t have = data.size() - head.size();
  while (have < length) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    have += static_cast<std::size_t>(n);
  }
  return head;
}

class Collect : public LoopbackSink {
 public:
  AfterHead on_head(long status, std::optional<uint64_t>) override {
    head_status = status;
    return AfterHead::kReadBody;
  }
  base::Result<void> on_data(std::string_view chunk) override {
    body.append(chunk);
    return base::ok();
  }
  // Stays 0 until a head arrives, which the tests use as the sign that no answer was seen.
  long head_status = 0;
  std::string body;
};

LoopbackRequest post(uint16_t port, std::string path, std::string body) {
  LoopbackRequest r;
  r.method = LoopbackRequest::Method::kPost;
  r.port = port;
  r.path = std::move(path);
  r.timeout = 5000ms;
  r.body = std::move(body);
  return r;
}

TEST(LoopbackPost, SendsTheWholeBodyWithItsLengthAndNoExpect) {
  std::mutex mu;
  std::vector<std::string> bodies;
  LoopbackServer server([&](int fd, const std::string&, const std::string& body, const std::atomic<bool>&) {
    {
      std::lock_guard<std::mutex> l(mu);
      // Stored before the answer is sent, so once the three calls have returned, all three bodies
      // are there to compare. The lock is needed because handlers run on connection threads.
      bodies.push_back(body);
    }
    LoopbackServer::send_all(fd, LoopbackServer::response(200, "answer " + std::to_string(body.size())));
  });
  // Large enough that a client would otherwise ask "Expect: 100-continue".
  const std::string big(20'000, 'x');
  LoopbackClient client;
  // The order matters on a shared handle: the empty body comes after the 20,000-byte one, so a
  // body or length left over from the call before would show.
  for (const std::string& body : {std::string(R"({"a":1})"), big, std::string()}) {
    LoopbackRequest request = post(server.port(), "/v1/sessions/ensure", body);
    request.headers = {"Authorization: Bearer t", "X-Two: 2", "Content-Type: application/json"};
    Collect sink;
    auto r = client.request(request, sink);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(sink.body, "answer " + std::to_string(body.size()));
  }
  // response() closes the connection each time, so each request opens a new one. The server
  // records just the first head of a connection, and would miss requests on a kept one.
  ASSERT_EQ(server.heads().size(), 3u);
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"a":1})", big, ""}));
  for (const std::string& head : server.heads()) {
    EXPECT_EQ(head.rfind("POST /v1/sessions/ensure HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
    EXPECT_LT(head.find("Authorization: Bearer t"), head.find("X-Two: 2"));
    EXPECT_LT(head.find("X-Two: 2"), head.find("Content-Type: application/json"));
    // libcurl gives a POST this form type by default; the caller's Content-Type has to replace it,
    // not join it.
    EXPECT_EQ(head.find("application/x-www-form-urlencoded"), std::string::npos);
  }
  EXPECT_NE(server.heads()[1].find("Content-Length: 20000"), std::string::npos);
  // A GET on the same handle is a GET again.
  Collect sink;
  // Built by post() and then switched, to check that the handle's POST state from the calls before
  // does not stick.
  LoopbackRequest get = post(server.port(), "/readyz", "");
  get.method = LoopbackRequest::Method::kGet;
  ASSERT_TRUE(client.request(get, sink).ok());
  EXPECT_EQ(server.heads().back().rfind("GET /readyz HTTP/1.1\r\n", 0), 0u);
}

TEST(LoopbackPost, AHeadOver64KiBIsATransportFailure) {
  // One size on each side of 64 KiB, which is 65,536 bytes. The other header lines add well under
  // 100 bytes, so they do not move either case across the limit.
  for (const std::size_t filler : {60'000u, 70'000u}) {
    SCOPED_TRACE(filler);
    LoopbackServer server([&](int fd, const std::string&, const std::string&, const std::atomic<bool>&) {
      LoopbackServer::send_all(fd, LoopbackServer::response(200, "ok", "X-Fill: " + std::string(filler, 'f') + "\r\n"));
    });
    Collect sink;
    auto r = loopback_request(post(server.port(), "/v1/sessions/message", "{}"), sink);
    if (filler < kMaxHeadBytes) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(sink.body, "ok");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(sink.head_status, 0);  // the sink never saw a head
    }
  }
}

TEST(LoopbackPost, ARedirectIsAStatusAndNotFollowed) {
  LoopbackServer server([&](int fd, const std::string&, const std::string&, const std::atomic<bool>&) {
    // A 307 asks for the same method and body at the new place, so a client that followed it would
    // post twice and show a second head.
    LoopbackServer::send_all(fd, LoopbackServer::response(307, "", "Location: /elsewhere\r\n"));
  });
  Collect sink;
  auto r = loopback_request(post(server.port(), "/v1/sessions/ensure", "{}"), sink);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(server.heads().size(), 1u);
}

TEST(LoopbackPost, ExchangesGoOnTheConnectionTheServerKeeps) {
  // The first answer's body: dropped whole, over the drop limit, or cut
  // short by a server that then waits.
  struct Case {
    const char* name;
    std::string first;
    // Connections expected over all three requests: 1 when the first is reused, 2 when the client
    // has to abandon it and open another.
    int connections;
  };
  const Case kCases[] = {
      {"a small body dropped", kept_answer(R"({"ok":true})"), 1},
      {"an empty body", kept_answer(""), 1},
      {"a body over the drop limit", kept_answer(std::string(kMaxDroppedBytes + 1, 'x')), 2},
      {"a body that stops short", "HTTP/1.1 200 X\r\nContent-Length: 10\r\n\r\n12345", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> served{0};
    std::mutex mu;
    std::vector<std::string> later;  // the heads after each connection's first
    LoopbackServer server([&](int fd, const std::string&, const std::string&, const std::atomic<bool>& stopping) {
      // Just the first connection gets the case's answer; a replacement connection is answered
      // normally.
      if (served++ == 0) {
        LoopbackServer::send_all(fd, c.first);
        // Held open so that the client has to give up by itself: a close by the server would end
        // the unfinished body for it.
        if (c.connections == 2) test_support::hold_open(stopping, 60s);
      } else {
        LoopbackServer::send_all(fd, kept_answer("answer"));
      }
      // The server reads one request per connection, so later ones on a kept connection are read
      // here, until the client closes it and next_head returns empty.
      for (std::string head; !(head = next_head(fd)).empty();) {
        {
          std::lock_guard<std::mutex> l(mu);
          later.push_back(head);
        }
        LoopbackServer::send_all(fd, kept_answer("answer"));
      }
    });
    // Declared after the server and so destroyed first: closing its connection ends the recv that
    // next_head waits in, and the server's destructor can then join that thread.
    LoopbackClient client;
    LoopbackRequest first = post(server.port(), "/v1/sessions/ensure", "{}");
    first.timeout = 30s;
    // Far below the 30 s request timeout, so the elapsed time tells which of the two limits ended
    // the wait.
    first.drop_limit = 200ms;
    Drop drop;
    const auto begun = std::chrono::steady_clock::now();
    auto r = client.request(first, drop);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    // Ended by the drop limit, not by the request's time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
    // Two follow-ups: after an abandoned connection the first opens a new one, and the second
    // shows that this one is kept in turn.
    for (int i = 0; i < 2; ++i) {
      Collect sink;
      auto again = client.request(post(server.port(), "/v1/sessions/message", "{\"turn\":7}"), sink);
      ASSERT_TRUE(again.ok()) << again.error();
      EXPECT_EQ(sink.body, "answer");
    }
    EXPECT_EQ(server.connections(), c.connections);
    std::lock_guard<std::mutex> l(mu);
    // later holds heads read by next_head. On one connection both follow-ups land there; with two,
    // the first follow-up opens the new connection and is read by the server itself, which leaves
    // 1.
    EXPECT_EQ(later.size(), c.connections == 1 ? 2u : 1u);
  }
}

TEST(LoopbackPost, ARequestIsNotSentAgainWhenItsKeptConnectionCloses) {
  std::atomic<int> requests{0};
  LoopbackServer server([&](int fd, const std::string&, const std::string&, const std::atomic<bool>&) {
    ++requests;
    LoopbackServer::send_all(fd, kept_answer("first"));
    // The second request is taken, and the connection closes unanswered.
    if (!next_head(fd).empty()) ++requests;
  });
  LoopbackClient client;
  Collect first;
  ASSERT_TRUE(client.request(post(server.port(), "/v1/sessions/ensure", "{}"), first).ok());
  EXPECT_EQ(first.body, "first");
  Collect second;
  auto r = client.request(post(server.port(), "/v1/sessions/message", "{\"turn\":7}"), second);
  // The server may have acted on a POST before the connection closed, so the client reports the
  // failure and leaves any repeat to its caller.
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(second.head_status, 0);
  // libcurl may open a new connection for it, but sends nothing there.
  EXPECT_EQ(requests.load(), 2);
  // The server adds a head for each connection that sends a complete one, so a resend on a new
  // connection would make this 2 and the request count 3.
  EXPECT_EQ(server.heads().size(), 1u);
}

}  // namespace
}  // namespace platform::http
