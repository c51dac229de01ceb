// The turn delivery against the fake gateway on a loopback port: the two
// requests, their headers and bodies, the token as a gateway checks it, and
// every way the gateway's answer can fail.

#include "local_sandbox/delivery.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_sandbox/session.h"
#include "platform/process.h"
#include "test_support.h"

namespace local_sandbox {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// `start()` hands this to the gateway and `outcome()` delivers with it, so the token made on one
// side passes the check on the other.
const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The content holds quotes, a backslash and a newline on purpose, so a body put together without
// JSON escaping would not match.
Turn sample_turn(uint32_t number = 7) {
  Turn t;
  t.owner_id = "owner-1";
  t.session_id = std::string(32, 's');
  t.entry_id = std::string(32, 'e');
  t.profile = "default";
  t.turn = number;
  t.content = "a \"quoted\" \\ line\nnext";
  t.tool_grant = std::string(64, 'b');
  t.model = "model-1";
  return t;
}

// Calls `deliver_turn` directly, without the command layer or the stored state. `start()` brings
// up the gateway, `set()` changes how it replies, `outcome()` performs one delivery, and `posts()`
// reads back what the gateway received. The port is chosen in the constructor but nothing listens
// on it until a test calls `start()`.
class Delivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::ignore_sigpipe(); }
  Delivery() {
    options_.port = sandbox_test::free_port();
    options_.request_timeout = 20s;
  }
  void start() { scenario_.start_gateway(options_.port, kSecret); }

  std::vector<json> posts() const {
    std::vector<json> out;
    std::istringstream in(sandbox_test::read_file(scenario_.dir() / "gateway.posts"));
    // The gateway records one JSON object per line. The file grows over a test, so whoever counts
    // requests per step has to remove it in between.
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  void set(const std::string& what, const std::string& text) const { scenario_.set("gateway", what, text); }
  // Folds success and failure into one string, so a test compares a single value: the error text
  // as it stands, or the reply as the writer puts it.
  std::string outcome(const Turn& turn = sample_turn()) const {
    auto r = deliver_turn(kSecret, turn, options_);
    if (!r.ok()) return r.error();
    auto text = write_turn_reply(*r);
    return text.ok() ? *text : "writer failed";
  }

  sandbox_test::Scenario scenario_;
  DeliveryOptions options_;
};

// Our headers among the request's, in the order they arrived.
std::vector<std::string> our_headers(const json& post) {
  std::vector<std::string> out;
  for (const auto& h : post["headers"]) {
    const std::string name = h[0];
    // Leaves out the headers any HTTP client adds by itself. Whatever else is sent stays in the
    // list, so an unexpected extra header fails the comparison.
    if (name == "Host" || name == "Accept" || name == "Content-Length" || name == "User-Agent") continue;
    out.push_back(name);
  }
  return out;
}

TEST_F(Delivery, BothRequestsCarryTheTokenHeadersAndBodies) {
  start();
  const Turn turn = sample_turn();
  // The length is that of the unescaped text: 13 bytes up to the space after the backslash, 4 for
  // "line", 1 for the newline and 4 for "next" make 22.
  EXPECT_EQ(outcome(turn), R"({"content":"echo: a \"quoted\" \\ line\nnext","steps":[{"content_bytes":22}]})");
  const auto got = posts();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["path"], "/v1/sessions/ensure");
  EXPECT_EQ(got[1]["path"], "/v1/sessions/message");
  EXPECT_TRUE(got[0]["token_ok"]);
  EXPECT_TRUE(got[1]["token_ok"]);
  EXPECT_EQ(our_headers(got[0]), (std::vector<std::string>{"Authorization", "Content-Type"}));
  EXPECT_EQ(our_headers(got[1]),
            (std::vector<std::string>{"Authorization", "X-Morvane-Tool-Grant", "X-Morvane-Model", "Content-Type"}));
  auto header = [](const json& post, const std::string& name) {
    for (const auto& h : post["headers"]) {
      if (h[0] == name) return h[1].get<std::string>();
    }
    return std::string("<none>");
  };
  EXPECT_EQ(header(got[0], "Authorization"), header(got[1], "Authorization"));
  EXPECT_EQ(header(got[1], "X-Morvane-Tool-Grant"), turn.tool_grant);
  EXPECT_EQ(header(got[1], "X-Morvane-Model"), "model-1");
  EXPECT_EQ(header(got[1], "Content-Type"), "application/json");
  // An `Expect: 100-continue` header would announce that the client waits for an interim reply
  // before it sends the body.
  EXPECT_EQ(header(got[1], "Expect"), "<none>");
  EXPECT_EQ(got[0]["body"], *write_session_ensure(turn));
  EXPECT_EQ(got[1]["body"], *write_gateway_message(turn));
  EXPECT_EQ(header(got[1], "Content-Length"), std::to_string(write_gateway_message(turn)->size()));
}

TEST_F(Delivery, ProxyVariablesChangeNothing) {
  start();
  // A client that obeyed these variables would go to port 1 instead of the gateway and fail.
  // `no_proxy` is cleared as well, because an entry for the loopback address would hide that.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) setenv(name, "http://127.0.0.1:1", 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  const std::string got = outcome();
  // Cleared before the check, since the environment belongs to the whole process and would carry
  // over into later tests.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  EXPECT_EQ(got.rfind("{\"content\":\"echo: ", 0), 0u) << got;
}

TEST_F(Delivery, NoListener) {
  const std::string got = outcome();
  EXPECT_EQ(got.rfind("sandbox_unavailable: ensure: ", 0), 0u) << got;
  // The words after the prefix come from the failed connection and are not fixed here, but there
  // must be some.
  EXPECT_GT(got.size(), std::string("sandbox_unavailable: ensure: ").size());
}

TEST_F(Delivery, SessionStatusOtherThan200SendsNoMessage) {
  start();
  // A redirect is a status like any other: nothing follows it.
  set("location", "http://127.0.0.1:" + std::to_string(options_.port) + "/v1/sessions/message");
  // 307 asks a client to repeat the same POST at the new location. A client that followed it would
  // reach the message path and leave a second post, which the count below would show.
  for (const char* status : {"201", "500", "307", "401"}) {
    SCOPED_TRACE(status);
    std::filesystem::remove(scenario_.dir() / "gateway.posts");
    set("ensure_status", status);
    EXPECT_EQ(outcome(), std::string("sandbox_unavailable: ensure HTTP ") + status);
    const auto got = posts();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["path"], "/v1/sessions/ensure");
  }
}

TEST_F(Delivery, MessageStatusOtherThan200) {
  start();
  set("message_status", "503");
  EXPECT_EQ(outcome(), "sandbox_unavailable: message HTTP 503");
  set("message_status", "302");
  EXPECT_EQ(outcome(), "sandbox_unavailable: message HTTP 302");
}

TEST_F(Delivery, Replies) {
  start();
  struct Case {
    const char* name;
    std::string body;
    std::string mode;
    std::string want;
  };
  const std::string object = R"({"turn":7,"content":"hi"})";
  // White space after the object is valid JSON, so padding the 25-byte object with spaces gives a
  // readable reply of exactly `kReplyMaxBytes`. One more space crosses the limit without changing
  // the meaning.
  const std::string exact = object + std::string(kReplyMaxBytes - object.size(), ' ');
  const std::string ok = R"({"content":"hi","steps":[]})";
  // The sample turn is number 7, and the reply must carry that integer: neither 7.0 nor "7" will
  // do. Repeated keys are treated differently by depth: a second `content` in the reply is
  // refused, while inside a step the last value wins and the keys come out sorted, so b:1, a:2,
  // a:3 becomes a:3, b:1.
  const Case kCases[] = {
      {"another turn", R"({"turn":8,"content":"hi"})", "length", "invalid_reply"},
      {"turn 0", R"({"turn":0,"content":"hi"})", "length", "invalid_reply"},
      {"turn 7.0", R"({"turn":7.0,"content":"hi"})", "length", "invalid_reply"},
      {"turn \"7\"", R"({"turn":"7","content":"hi"})", "length", "invalid_reply"},
      {"blank content", "{\"turn\":7,\"content\":\" \\n\xE3\x80\x80\"}", "length", "invalid_reply"},
      {"content with spaces kept", R"({"turn":7,"content":" hi "})", "length", R"({"content":" hi ","steps":[]})"},
      {"steps an object", R"({"turn":7,"content":"hi","steps":{"b":1,"a":2}})", "length", ok},
      {"steps with b before a and a repeated key", R"({"turn":7,"content":"hi","steps":[{"b":1,"a":2,"a":3}]})",
       "length", R"({"content":"hi","steps":[{"a":3,"b":1}]})"},
      {"array of two", R"([7,"hi"])", "length", ok},
      {"a repeated content", R"({"turn":7,"content":"hi","content":"hi"})", "length", "invalid_reply"},
      {"a byte-order mark", "\xEF\xBB\xBF" + object, "length", "invalid_reply"},
      {"a second object", object + "{}", "length", "invalid_reply"},
      {"an empty body", "", "length", "invalid_reply"},
      {"chunked in small pieces", object, "chunked", ok},
      {"exactly the limit", exact, "length", ok},
      {"one byte more", exact + " ", "length", "invalid_reply"},
      {"exactly the limit, chunked", exact, "chunked", ok},
      {"one byte more, chunked", exact + " ", "chunked", "invalid_reply"},
      {"cut off midway", object, "cut", "invalid_reply"},
  };
  // Each case sets body, mode and chunk size, so nothing carries over from the case before. With
  // pieces of 3 bytes the 25-byte object arrives in 9 chunks; the large bodies use 65536 to keep
  // the number of chunks low.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    set("reply", c.body);
    set("reply_mode", c.mode);
    set("chunk_bytes", c.body.size() > 1000 ? "65536" : "3");
    EXPECT_EQ(outcome(), c.want);
  }
}

// The same silence gives two errors, depending on when it sets in: after the head the reply is
// there but incomplete, before the head the gateway counts as unavailable.
TEST_F(Delivery, TimeOutBeforeAndAfterTheHead) {
  start();
  // Long enough for the session request before it on a busy machine.
  options_.request_timeout = 2s;
  set("reply_mode", "head_then_silence");
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(), "invalid_reply");
  // Ten times the 2-second limit, so 20 seconds: loose enough for a slow machine, yet it shows
  // that a silent gateway cannot hold the turn for good.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10 * options_.request_timeout);
  set("reply_mode", "no_head");
  const std::string got = outcome();
  EXPECT_EQ(got.rfind("sandbox_unavailable: message: ", 0), 0u) << got;
}

TEST_F(Delivery, ClockBefore1970SendsNothing) {
  start();
  options_.clock = [] { return std::chrono::system_clock::time_point(-1s); };
  EXPECT_EQ(outcome(), "clock");
  // One nanosecond before the epoch would become 0 if it were cut to whole seconds first, and
  // would then pass as 1970. The sign has to be tested at full precision.
  options_.clock = [] { return std::chrono::system_clock::time_point(-1ns); };
  EXPECT_EQ(outcome(), "clock");
  EXPECT_TRUE(posts().empty());
  EXPECT_TRUE(scenario_.gateway_requests().empty());
}

TEST_F(Delivery, ATokenOutsideItsWindowIsRefusedByTheGateway) {
  start();
  // Unlike the times before 1970, this one is accepted by the sender, so the request goes out. Its
  // token is far from the gateway's present time and is refused there.
  options_.clock = [] { return std::chrono::system_clock::time_point(1000s); };
  EXPECT_EQ(outcome(), "sandbox_unavailable: ensure HTTP 401");
}

// Each thread writes only its own element of a vector sized beforehand, so the results need no
// lock, and they are read after the joins. The contents differ by thread, so a reply handed to the
// wrong turn would show.
TEST_F(Delivery, ManyTurnsAtOnce) {
  start();
  constexpr int kTurns = 8;
  std::vector<std::string> results(kTurns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTurns; ++i) {
    threads.emplace_back([&, i] {
      Turn t = sample_turn(static_cast<uint32_t>(i + 1));
      t.owner_id = "owner-" + std::to_string(i);
      t.content = "turn " + std::to_string(i);
      results[i] = outcome(t);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kTurns; ++i) {
    // "turn 0" to "turn 7" are 6 bytes each, which holds only while the index has one digit.
    EXPECT_EQ(results[i], R"({"content":"echo: turn )" + std::to_string(i) + R"(","steps":[{"content_bytes":6}]})");
  }
  const auto got = posts();
  // Two requests for each of the 8 turns make 16. They arrive in no fixed order, so the loop
  // checks the tokens and not the sequence.
  ASSERT_EQ(got.size(), 2u * kTurns);
  for (const auto& p : got) EXPECT_TRUE(p["token_ok"]);
}

}  // namespace
}  // namespace local_sandbox
