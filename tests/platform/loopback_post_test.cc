// POST on the loopback client, one handle for several exchanges, and the
// limit on an answer's head.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "loopback_server.h"
#include "platform/http.h"

namespace platform::http {
namespace {

using test_support::LoopbackServer;
using namespace std::chrono_literals;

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
      bodies.push_back(body);
    }
    LoopbackServer::send_all(fd, LoopbackServer::response(200, "answer " + std::to_string(body.size())));
  });
  // Large enough that a client would otherwise ask "Expect: 100-continue".
  const std::string big(20'000, 'x');
  LoopbackClient client;
  for (const std::string& body : {std::string(R"({"a":1})"), big, std::string()}) {
    LoopbackRequest request = post(server.port(), "/v1/sessions/ensure", body);
    request.headers = {"Authorization: Bearer t", "X-Two: 2", "Content-Type: application/json"};
    Collect sink;
    auto r = client.request(request, sink);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(sink.body, "answer " + std::to_string(body.size()));
  }
  ASSERT_EQ(server.heads().size(), 3u);
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"a":1})", big, ""}));
  for (const std::string& head : server.heads()) {
    EXPECT_EQ(head.rfind("POST /v1/sessions/ensure HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
    EXPECT_LT(head.find("Authorization: Bearer t"), head.find("X-Two: 2"));
    EXPECT_LT(head.find("X-Two: 2"), head.find("Content-Type: application/json"));
    EXPECT_EQ(head.find("application/x-www-form-urlencoded"), std::string::npos);
  }
  EXPECT_NE(server.heads()[1].find("Content-Length: 20000"), std::string::npos);
  // A GET on the same handle is a GET again.
  Collect sink;
  LoopbackRequest get = post(server.port(), "/readyz", "");
  get.method = LoopbackRequest::Method::kGet;
  ASSERT_TRUE(client.request(get, sink).ok());
  EXPECT_EQ(server.heads().back().rfind("GET /readyz HTTP/1.1\r\n", 0), 0u);
}

TEST(LoopbackPost, AHeadOver64KiBIsATransportFailure) {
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
    LoopbackServer::send_all(fd, LoopbackServer::response(307, "", "Location: /elsewhere\r\n"));
  });
  Collect sink;
  auto r = loopback_request(post(server.port(), "/v1/sessions/ensure", "{}"), sink);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(server.heads().size(), 1u);
}

}  // namespace
}  // namespace platform::http
