// One sandbox turn's delivery (token, both POSTs, the reply read, accepted
// and written) against one run of the curl program making the same two
// requests with the same headers and bodies (goal: delivery / curl <= 1.0),
// and against libcurl in process doing the same two exchanges, the tighter
// floor. All three talk to the same loopback responder in the same run, with
// replies of 1 KiB and 1 MiB.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>
#include <vector>

#include "loopback_server.h"
#include "local_sandbox/delivery.h"
#include "local_sandbox/session.h"
#include "platform/process.h"
#include "gbench_pairs.h"

namespace {

using namespace local_sandbox;
using test_support::LoopbackServer;

const std::string kSecret(64, 'a');

Turn bench_turn() {
  Turn t;
  t.owner_id = "owner-1";
  t.session_id = std::string(32, 's');
  t.entry_id = std::string(32, 'e');
  t.profile = "default";
  t.turn = 7;
  t.content = "What changed in the last build?";
  t.tool_grant = std::string(64, 'b');
  t.model = "model-1";
  return t;
}

// A reply for turn 7 of about `size` bytes: a content and a list of steps.
std::string reply_of(std::size_t size) {
  std::string steps;
  const std::string step = R"({"kind":"tool","name":"read_file","output":"0123456789abcdef0123456789abcdef"})";
  while (steps.size() + step.size() + 64 < size) steps += (steps.empty() ? "" : ",") + step;
  return R"({"turn":7,"content":"It builds.","steps":[)" + steps + "]}";
}

struct Responder {
  Responder()
      : small(reply_of(1024)),
        large(reply_of(1 << 20)),
        server([this](int fd, const std::string& head, const std::string&, const std::atomic<bool>&) {
          if (head.rfind("POST /v1/sessions/ensure ", 0) == 0) {
            LoopbackServer::send_all(fd, LoopbackServer::response(200, "{}"));
          } else if (head.find("X-Morvane-Model: large") != std::string::npos) {
            LoopbackServer::send_all(fd, LoopbackServer::response(200, large));
          } else {
            LoopbackServer::send_all(fd, LoopbackServer::response(200, small));
          }
        }) {}
  std::string small;
  std::string large;
  LoopbackServer server;
};

Responder& responder() {
  static Responder* r = new Responder();
  return *r;
}

// The model header names the size the responder answers with, so the three
// ways send the same requests.
Turn turn_for(bool large) {
  Turn t = bench_turn();
  t.model = large ? "large" : "small";
  return t;
}

struct Requests {
  std::string token, ensure, message;
};

Requests requests_for(const Turn& t) {
  return Requests{*make_session_token(kSecret, t, 1'700'000'000), *write_session_ensure(t), *write_gateway_message(t)};
}

void BM_TurnDelivery(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  Responder& r = responder();
  DeliveryOptions options;
  options.port = r.server.port();
  const Turn t = turn_for(large);
  for (auto _ : state) {
    auto reply = deliver_turn(kSecret, t, options);
    if (!reply.ok()) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
    auto text = write_turn_reply(*reply);
    benchmark::DoNotOptimize(text);
  }
}

std::vector<std::string> message_headers(const Turn& t, const Requests& q) {
  return {"Authorization: Bearer " + q.token, "X-Morvane-Tool-Grant: " + t.tool_grant, "X-Morvane-Model: " + t.model,
          "Content-Type: application/json"};
}

void BM_CurlProgram(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  Responder& r = responder();
  const Turn t = turn_for(large);
  const Requests q = requests_for(t);
  const std::string base = "http://127.0.0.1:" + std::to_string(r.server.port());
  platform::SpawnOptions spawn;
  spawn.program = "/usr/bin/curl";
  spawn.argv = {"curl", "-s", "-f", "--noproxy", "*", "-o", "/dev/null", "-H", "Authorization: Bearer " + q.token,
                "-H", "Content-Type: application/json", "-H", "Expect:", "--data-binary", q.ensure,
                base + "/v1/sessions/ensure", "--next", "-s", "-f", "--noproxy", "*", "-o", "/dev/null"};
  for (const std::string& h : message_headers(t, q)) {
    spawn.argv.push_back("-H");
    spawn.argv.push_back(h);
  }
  spawn.argv.insert(spawn.argv.end(), {"-H", "Expect:", "--data-binary", q.message, base + "/v1/sessions/message"});
  spawn.output = platform::SpawnOptions::Output::kNull;
  spawn.error = platform::SpawnOptions::Output::kNull;
  for (auto _ : state) {
    auto child = platform::spawn(spawn);
    if (!child.ok() || !child->wait().success()) {
      state.SkipWithError("curl failed");
      break;
    }
  }
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

bool libcurl_post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                  std::string* out) {
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, out);
  const bool ok = curl_easy_perform(c) == CURLE_OK;
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return ok;
}

void BM_LibcurlInProcess(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  Responder& r = responder();
  const Turn t = turn_for(large);
  const Requests q = requests_for(t);
  const std::string base = "http://127.0.0.1:" + std::to_string(r.server.port());
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    std::string ignored, reply;
    if (!libcurl_post(base + "/v1/sessions/ensure", {"Authorization: Bearer " + q.token, "Content-Type: application/json"},
                      q.ensure, &ignored) ||
        !libcurl_post(base + "/v1/sessions/message", message_headers(t, q), q.message, &reply)) {
      state.SkipWithError("libcurl failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}

// 0: a 1 KiB reply, 1: a 1 MiB reply.
BENCHMARK(BM_TurnDelivery)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_CurlProgram)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_LibcurlInProcess)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::PairReporter reporter("one turn's delivery against the curl program making the same two requests", {
      {"turn, 1 KiB reply / curl program", "BM_TurnDelivery/0/real_time", "BM_CurlProgram/0/real_time", 1.0},
      {"turn, 1 MiB reply / curl program", "BM_TurnDelivery/1/real_time", "BM_CurlProgram/1/real_time", 1.0},
      {"turn, 1 KiB reply / libcurl", "BM_TurnDelivery/0/real_time", "BM_LibcurlInProcess/0/real_time", 0},
      {"turn, 1 MiB reply / libcurl", "BM_TurnDelivery/1/real_time", "BM_LibcurlInProcess/1/real_time", 0},
  });
  return bench::run_pairs(argc, argv, reporter);
}
