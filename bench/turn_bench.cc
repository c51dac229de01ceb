// One sandbox turn (token, both POSTs, the reply read, accepted and written
// for the page) against a small libcurl program that sends the same two
// requests with the same headers and bodies over one connection, as the turn
// does, and reads the reply with one simdjson DOM parse, as any program that
// uses it must. Both talk to the same keep-alive loopback responder in the
// same run, with replies of 1 KiB, 64 KiB and 1 MiB in four shapes; the
// libcurl program that only collects the answers is a comparison line. A
// last pair sets the turn against the curl program doing the same.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <simdjson.h>

#include "local_sandbox/delivery.h"
#include "local_sandbox/session.h"
#include "pairs.h"
#include "platform/process.h"

namespace {

using namespace local_sandbox;

const std::string kSecret(64, 'a');

// The steps of the four shapes of reply: keys in byte order, keys in the
// order a gateway writes them as it builds a step, steps with numbers and
// nested records, and a step that is a table of many keys in descending
// order (a tool's listing), each key once per step.
struct Shape {
  const char* label;
  std::string step;
};

std::string listing_step() {
  std::string step = R"({"kind":"listing","rows":{)";
  for (int i = 39; i >= 0; --i) {
    step += "\"file-" + std::to_string(1000 + i) + ".txt\":" + std::to_string(4096 + i) + (i > 0 ? "," : "}}");
  }
  return step;
}

const Shape kShapes[] = {
    {"keys in byte order", R"({"kind":"tool","name":"read_file","output":"0123456789abcdef0123456789abcdef"})"},
    {"keys in insertion order",
     R"({"name":"read_file","kind":"tool","output":"0123456789abcdef0123456789abcdef","id":"step-1"})"},
    {"numbers and nesting",
     R"({"id":1042,"kind":"tool","args":{"path":"src/main.cc","lines":[12,48],"limit":4096},"score":0.875,)"
     R"("output":{"text":"0123456789abcdef","bytes":16,"ok":true}})"},
    {"many keys out of order", listing_step()},
};

// A reply for turn 7 of about `size` bytes: a content and a list of steps.
std::string reply_of(const Shape& shape, std::size_t size) {
  std::string steps;
  const std::string& step = shape.step;
  while (steps.size() + step.size() + 64 < size) steps += (steps.empty() ? "" : ",") + step;
  return R"({"turn":7,"content":"It builds.","steps":[)" + steps + "]}";
}

std::string answer_of(std::string_view body) {
  std::string a = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
  a += std::to_string(body.size());
  a += "\r\n\r\n";
  a += body;
  return a;
}

struct Size {
  const char* label;
  std::size_t bytes;
  int iterations;
};

const Size kSizes[] = {{"1 KiB", 1024, 40}, {"64 KiB", 64 << 10, 20}, {"1 MiB", 1 << 20, 6}};

// The model header names the reply the responder sends: shape and size.
std::string model_of(std::size_t shape, std::size_t size) {
  return "bench-" + std::to_string(shape) + "-" + std::to_string(size);
}

// Answers the requests of one connection after another on one thread, and
// keeps each connection open for the next request, as an HTTP/1.1 server
// does.
class Responder {
 public:
  Responder() {
    for (std::size_t shape = 0; shape < std::size(kShapes); ++shape) {
      for (std::size_t size = 0; size < std::size(kSizes); ++size) {
        models_.push_back("X-Morvane-Model: " + model_of(shape, size) + "\r\n");
        answers_.push_back(answer_of(reply_of(kShapes[shape], kSizes[size].bytes)));
      }
    }
    ensure_ = answer_of(R"({"ok":true})");
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] {
      for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        close(fd);
      }
    }).detach();
  }
  uint16_t port() const { return port_; }

 private:
  void serve(int fd) {
    std::string in;
    char buf[65536];
    for (;;) {
      std::size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      const std::string head = in.substr(0, head_end + 4);
      std::size_t length = 0;
      for (std::string_view key : {"Content-Length: ", "content-length: "}) {
        if (auto at = head.find(key); at != std::string::npos) length = std::strtoul(head.c_str() + at + key.size(), nullptr, 10);
      }
      while (in.size() < head.size() + length) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      in.erase(0, head.size() + length);
      const std::string* answer = &ensure_;
      if (head.rfind("POST /v1/sessions/message ", 0) == 0) {
        answer = &answers_[0];
        for (std::size_t i = 0; i < models_.size(); ++i) {
          if (head.find(models_[i]) != std::string::npos) answer = &answers_[i];
        }
      }
      std::string_view rest(*answer);
      while (!rest.empty()) {
        const ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::string ensure_;
  std::vector<std::string> models_;
  std::vector<std::string> answers_;
};

Turn bench_turn(const std::string& model) {
  Turn t;
  t.owner_id = "owner-1";
  t.session_id = std::string(32, 's');
  t.entry_id = std::string(32, 'e');
  t.profile = "default";
  t.turn = 7;
  t.content = "What changed in the last build?";
  t.tool_grant = std::string(64, 'b');
  t.model = model;
  return t;
}

struct Requests {
  std::string token, ensure, message;
};

Requests requests_for(const Turn& t) {
  return Requests{*make_session_token(kSecret, t, 1'700'000'000), *write_session_ensure(t), *write_gateway_message(t)};
}

std::vector<std::string> ensure_headers(const Requests& q) {
  return {"Authorization: Bearer " + q.token, "Content-Type: application/json"};
}

std::vector<std::string> message_headers(const Turn& t, const Requests& q) {
  return {"Authorization: Bearer " + q.token, "X-Morvane-Tool-Grant: " + t.tool_grant, "X-Morvane-Model: " + t.model,
          "Content-Type: application/json"};
}

// Where a floor request's answer goes. The body is collected into room
// made once for its announced length, as the turn does. Grown piece by
// piece instead, each doubling copies the body into fresh pages, which at
// 1 MiB costs more than the turn's whole reading.
struct Collected {
  CURL* curl;
  std::string body;
  bool sized = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<Collected*>(user);
  if (!out->sized) {
    out->sized = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(out->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      out->body.reserve(static_cast<std::size_t>(length) + simdjson::SIMDJSON_PADDING);
    }
  }
  out->body.append(data, size * count);
  return size * count;
}

// One POST with the transport options the turn's client sets: HTTP/1.1,
// no signals, no proxy, the same time limits, the body sent whole without
// waiting for "100 Continue".
bool libcurl_post(CURL* c, const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                  std::string* out) {
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  list = curl_slist_append(list, "Expect:");
  const long timeout_ms = static_cast<long>(DeliveryOptions{}.request_timeout.count());
  Collected collected{c, std::string()};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &collected);
  long status = 0;
  const bool ok = curl_easy_perform(c) == CURLE_OK &&
                  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  curl_slist_free_all(list);
  *out = std::move(collected.body);
  return ok;
}

volatile std::size_t g_sink;

void fail(const char* what) {
  std::fprintf(stderr, "turn_bench: %s\n", what);
  std::exit(1);
}

}  // namespace

int main() {
  platform::ignore_sigpipe();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  static Responder responder;
  const std::string base = "http://127.0.0.1:" + std::to_string(responder.port());
  DeliveryOptions options;
  options.port = responder.port();
  const int rounds = 15;

  bench::print_header("sandbox turn against libcurl sending the same two requests on one connection + a simdjson parse");
  // The floor reads the reply as any user of it must: one DOM parse of the
  // body, in room made for the parser with the body, by a parser kept from
  // turn to turn.
  simdjson::dom::parser parser;
  for (std::size_t shape = 0; shape < std::size(kShapes); ++shape) {
    for (std::size_t size = 0; size < std::size(kSizes); ++size) {
      const Turn t = bench_turn(model_of(shape, size));
      const Requests q = requests_for(t);
      auto ours = [&] {
        auto reply = deliver_turn(kSecret, t, options);
        if (!reply.ok()) fail(reply.error().c_str());
        auto text = write_turn_reply(std::move(*reply));
        if (!text.ok()) fail("the reply could not be written");
        g_sink = text->size();
      };
      auto exchange = [&](std::string& reply) {
        CURL* c = curl_easy_init();
        std::string ignored;
        if (!libcurl_post(c, base + "/v1/sessions/ensure", ensure_headers(q), q.ensure, &ignored) ||
            !libcurl_post(c, base + "/v1/sessions/message", message_headers(t, q), q.message, &reply)) {
          fail("libcurl failed");
        }
        curl_easy_cleanup(c);
      };
      auto floor = [&] {
        std::string reply;
        exchange(reply);
        simdjson::dom::element root;
        if (parser.parse(reply).get(root) != simdjson::SUCCESS) fail("simdjson failed");
        g_sink = reply.size();
      };
      auto collecting = [&] {
        std::string reply;
        exchange(reply);
        g_sink = reply.size();
      };
      const std::string name = std::string(kSizes[size].label) + ", " + kShapes[shape].label;
      const int iterations = kSizes[size].iterations;
      bench::print_pair("turn, " + name, bench::run_pair(ours, floor, rounds, iterations), 1.2);
      bench::print_comparison("turn vs libcurl alone, " + name, bench::run_pair(ours, collecting, 5, iterations));
    }
  }

  // The curl program: one process for both requests, as `curl ... --next ...`.
  const Turn t = bench_turn(model_of(0, 0));
  const Requests q = requests_for(t);
  platform::SpawnOptions spawn;
  spawn.program = "/usr/bin/curl";
  spawn.argv = {"curl", "-s", "-f", "--noproxy", "*", "-o", "/dev/null"};
  for (const std::string& h : ensure_headers(q)) spawn.argv.insert(spawn.argv.end(), {"-H", h});
  spawn.argv.insert(spawn.argv.end(), {"-H", "Expect:", "--data-binary", q.ensure, base + "/v1/sessions/ensure", "--next",
                                       "-s", "-f", "--noproxy", "*", "-o", "/dev/null"});
  for (const std::string& h : message_headers(t, q)) spawn.argv.insert(spawn.argv.end(), {"-H", h});
  spawn.argv.insert(spawn.argv.end(), {"-H", "Expect:", "--data-binary", q.message, base + "/v1/sessions/message"});
  spawn.output = platform::SpawnOptions::Output::kNull;
  spawn.error = platform::SpawnOptions::Output::kNull;
  auto ours = [&] {
    auto reply = deliver_turn(kSecret, t, options);
    if (!reply.ok()) fail(reply.error().c_str());
    g_sink = write_turn_reply(std::move(*reply))->size();
  };
  auto program = [&] {
    auto child = platform::spawn(spawn);
    if (!child.ok() || !child->wait().success()) fail("curl failed");
  };
  bench::print_pair("turn, 1 KiB reply, vs the curl program", bench::run_pair(ours, program, 5, 2), 1.0);
  return 0;
}
