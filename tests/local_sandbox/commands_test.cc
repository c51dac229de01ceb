// The sandbox's page commands through the command layer's task frame: inputs
// in order, checks before any lock or Docker line, answers and states, and
// the shared status probe.

#include "local_sandbox/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "platform/process.h"
#include "platform/state_registry.h"
#include "test_support.h"

namespace local_sandbox {
namespace {

using namespace std::chrono_literals;
using command::CommandFuture;
using command::CommandRun;
using platform::InvokeAnswer;
using Kind = platform::InvokeAnswer::Kind;

// Used both as the sandbox's hosted origin and as the `apiOrigin` of `start_args()`, so the
// default payload is accepted. A single trailing slash is enough to make it
// `invalid_configuration`, as a test below shows.
constexpr const char kOrigin[] = "https://hosted.example.test";
const std::string kGrant(64, 'a');

// Files the answers under their call ids. The responders hold a bare `this`, so a collector has to
// outlive the calls it was handed to. A list is kept for each id, not a single value, so a second
// answer to the same call stays visible to the tests that check the list's size.
class Answers {
 public:
  platform::InvokeResolver resolver(std::string command, uint32_t id) {
    auto slot = std::make_shared<platform::AnswerSlot>();
    slot->responder = [this, id](InvokeAnswer a) {
      std::lock_guard<std::mutex> l(mu_);
      by_id_[id].push_back(std::move(a));
      ++total_;
      cv_.notify_all();
    };
    return platform::InvokeResolver{nullptr, std::move(slot), std::move(command), id, id + 1};
  }
  // Counts answers over all ids since the collector was made, not since the last wait, so `n` is a
  // running total. A doubled answer would count as well, which is why callers also look at the
  // list of each id.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 30s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return total_ >= n; });
  }
  // The first answer of call `id`, once it came within `limit`.
  std::optional<InvokeAnswer> answer_of(uint32_t id, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    // The subscript creates an empty list for an id that has no answer yet, so `by_id()` can hold
    // ids with nothing in them.
    if (!cv_.wait_for(l, limit, [&] { return !by_id_[id].empty(); })) return std::nullopt;
    return by_id_[id].front();
  }
  // Hands out a copy taken under the lock, so a test can index and walk it while further answers
  // arrive.
  std::map<uint32_t, std::vector<InvokeAnswer>> by_id() {
    std::lock_guard<std::mutex> l(mu_);
    return by_id_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, std::vector<InvokeAnswer>> by_id_;
  std::size_t total_ = 0;
};

// An error travels as a JSON string, so `docker_run_failed` is compared with its quotes, and the
// backquotes and inner text of longer messages pass through the same escaping as `dump()`.
void expect_error(const InvokeAnswer& a, const std::string& text) {
  EXPECT_EQ(a.kind, Kind::kError);
  EXPECT_EQ(a.json, nlohmann::json(text).dump());
}

// Runs commands as real tasks against a fake Docker. `call()` takes a fresh id, `spawn()` joins
// the command's table row to a body that carries this fixture's options, and the answer comes back
// through `answers_`. Tests steer the fake programs through `scenario_` and read or break the
// secret through `state_`, which is the same object the commands find in `registry_`.
class SandboxCommands : public ::testing::Test {
 protected:
  // Writing to a pipe or socket whose reader has gone raises SIGPIPE, which by default ends the
  // whole process and with it the remaining tests.
  static void SetUpTestSuite() { platform::ignore_sigpipe(); }
  SandboxCommands() {
    registry_.manage(state_);
    // PATH names only the fake's directory, so a `docker` looked up there cannot be an installed
    // one. The second variable ties the fake to this scenario's directory, which keeps its
    // settings and call records apart from those of other scenarios.
    options_.docker.environment =
        std::vector<std::string>{"PATH=" FAKE_DOCKER_BIN_DIR, "FAKE_DOCKER_DIR=" + scenario_.dir().string()};
    options_.gateway_port = sandbox_test::free_port();
    // Long enough for the fake gateway to start and answer on a busy machine.
    options_.readiness = ReadinessTiming{60s, 50ms, 10s};
    options_.hosted_origin = kOrigin;
  }

  // Returns a fresh, valid payload on each call. Tests erase or replace one key in their own copy,
  // so a refusal can be traced to that key.
  nlohmann::json start_args() const {
    return {{"apiOrigin", kOrigin}, {"runtimeGrant", kGrant}, {"model", "m"}, {"models", {"a", "b"}}};
  }

  // Runs one call of `name` with `body` and `payload` and waits for its answer.
  InvokeAnswer call(const std::string& name, command::CommandBody body, nlohmann::json payload = nlohmann::json::object(),
                    platform::StateRegistry* registry = nullptr) {
    // Waits for one answer more than were counted before, which holds only while `answered_`
    // matches the collector's total. A test that gathers answers in another way has to add them to
    // `answered_` itself.
    const uint32_t id = next_id_++;
    spawn(name, std::move(body), std::move(payload), id, registry);
    EXPECT_TRUE(answers_.wait_for(answered_ + 1));
    ++answered_;
    auto got = answers_.by_id()[id];
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? InvokeAnswer{} : got.front();
  }
  // Returns void because ASSERT_TRUE leaves the enclosing function with a plain `return`. An
  // unknown command name therefore ends only this helper; `call()` would go on, wait out its limit
  // and fail there.
  void spawn(const std::string& name, command::CommandBody body, nlohmann::json payload, uint32_t id,
             platform::StateRegistry* registry = nullptr) {
    platform::InvokeMessage m;
    m.command = name;
    m.payload = platform::Payload(std::move(payload));
    // Passing another registry is how a test runs a command without its managed state.
    m.state = registry ? registry : &registry_;
    const auto row = app::match_command(name);
    ASSERT_TRUE(row.has_value());
    // The row supplies the command's own data, while the second argument takes the place of the
    // row's body, so the command runs with the fake Docker and the test's port.
    command::spawn_command_task(CommandRun(app::command_table()[*row], std::move(body)),
                                command::CarriedCall{std::move(m), {}}, answers_.resolver(name, id), runtime_);
  }
  // The lambda keeps `this` and reads `options_` only when the command runs, so a test may still
  // change the options, such as the random source, up to its `call()`.
  command::CommandBody start_body() {
    return [this](const CommandRun& run) {
      return start_future(command::RunOf<&local_sandbox_start_body>(run), options_);
    };
  }
  command::CommandBody stop_body() {
    return [this](const CommandRun& run) { return stop_future(run, options_); };
  }
  // A valid turn, spawned as call `id`: once the stop has answered, it must
  // find nothing started.
  void turn_after_stop(uint32_t id, const DeliveryOptions& delivery, bool stop_answered) {
    const nlohmann::json turn = {{"owner_id", "owner"}, {"session_id", std::string(32, 's')},
                                 {"entry_id", std::string(32, 'e')}, {"profile", "p"}, {"turn", 3},
                                 {"content", "hello"}, {"tool_grant", std::string(64, 'a')}, {"model", "m"}};
    spawn("local_sandbox_turn",
          [delivery](const CommandRun& run) {
            return turn_future(command::RunOf<&local_sandbox_turn_body>(run), delivery);
          },
          {{"turn", turn}}, id);
    const auto answer = answers_.answer_of(id, 60s);
    ASSERT_TRUE(answer.has_value());
    // If the stop has not answered, the secret may still be in the state and the turn's outcome is
    // open, so only the fact that it answered is checked.
    if (stop_answered) {
      expect_error(*answer, "sandbox_not_started");
    }
  }
  // Three outcomes stay apart: no secret, a secret, and a poisoned lock. The marker text keeps a
  // broken lock from passing as an emptied state in a comparison with `std::nullopt`.
  std::optional<std::string> stored() {
    auto locked = state_->gateway_secret.lock();
    if (!locked) return std::string("<broken>");
    return **locked;
  }

  sandbox_test::Scenario scenario_;
  SandboxOptions options_;
  std::shared_ptr<LocalSandboxState> state_ = std::make_shared<LocalSandboxState>();
  platform::StateRegistry registry_;
  platform::Runtime runtime_{platform::RuntimeOptions{.workers = 2, .blocking_cap = 4}};
  Answers answers_;
  uint32_t next_id_ = 1;
  // Answers already accounted for, the base from which `call()` works out its next total.
  std::size_t answered_ = 0;
};

// Each case spoils one key and expects the text that names it. The lock is poisoned throughout, so
// a body that touched the state first would give a different answer, and the empty call list at
// the end shows that no Docker line ran.
TEST_F(SandboxCommands, StartReadsItsInputsInOrder) {
  const std::string cmd = "local_sandbox_start";
  auto without = [&](const char* key) {
    nlohmann::json j = start_args();
    j.erase(key);
    return j;
  };
  auto with = [&](const char* key, nlohmann::json v) {
    nlohmann::json j = start_args();
    j[key] = std::move(v);
    return j;
  };
  struct Case {
    const char* name;
    nlohmann::json payload;
    std::string want;
  };
  const Case cases[] = {
      {.name = "no apiOrigin", .payload = without("apiOrigin"),
       .want = "invalid args `apiOrigin` for command `local_sandbox_start`: command local_sandbox_start missing "
               "required key apiOrigin"},
      {.name = "bad grant type", .payload = with("runtimeGrant", 5),
       .want = "invalid args `runtimeGrant` for command `local_sandbox_start`: invalid type: integer `5`, expected a "
               "string"},
      {.name = "no models", .payload = without("models"),
       .want = "invalid args `models` for command `local_sandbox_start`: command local_sandbox_start missing "
               "required key models"},
      {.name = "models not strings", .payload = with("models", nlohmann::json::array({1})),
       .want = "invalid args `models` for command `local_sandbox_start`: invalid type: integer `1`, expected a string"},
  };
  state_->gateway_secret.lock()->poison();  // not looked at before the checks
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(call(cmd, start_body(), c.payload), c.want);
  }
  // With complete arguments the missing state is what remains to be reported. `rfind(..., 0) == 0`
  // is a prefix test, so the rest of the message is left open.
  platform::StateRegistry empty;
  const InvokeAnswer no_state = call(cmd, start_body(), start_args(), &empty);
  EXPECT_EQ(no_state.json.rfind("\"state not managed for field `state`", 0), 0u) << no_state.json;
  EXPECT_TRUE(scenario_.calls().empty());
}

TEST_F(SandboxCommands, InvalidConfigurationComesBeforeAnyLockSecretOrDockerLine) {
  int draws = 0;
  options_.random = [&](std::size_t n) -> base::Result<std::string> {
    ++draws;
    return std::string(n, 'r');
  };
  // A body that took the lock before checking its input would answer `state_unavailable` here, as
  // the stop at the end of the test does.
  state_->gateway_secret.lock()->poison();
  // One fault at a time: a trailing slash, a grant of the right length (63 + 1 = 64) with one
  // capital letter, an empty model name, and a list of 17 models. All have the right JSON type, so
  // they pass the argument reader and are refused by the configuration check.
  for (const auto& [key, value] : std::vector<std::pair<const char*, nlohmann::json>>{
           {"apiOrigin", std::string(kOrigin) + "/"},
           {"runtimeGrant", std::string(63, 'a') + "A"},
           {"model", ""},
           {"models", std::vector<std::string>(17, "m")}}) {
    SCOPED_TRACE(key);
    nlohmann::json j = start_args();
    j[key] = value;
    expect_error(call("local_sandbox_start", start_body(), j), "invalid_configuration");
  }
  EXPECT_EQ(draws, 0);
  EXPECT_TRUE(scenario_.calls().empty());
  // A stop that finds the lock broken answers so and removes nothing.
  expect_error(call("local_sandbox_stop", stop_body()), "state_unavailable");
  EXPECT_TRUE(scenario_.calls().empty());
}

TEST_F(SandboxCommands, StartThenStop) {
  const InvokeAnswer started = call("local_sandbox_start", start_body(), start_args());
  EXPECT_EQ(started.kind, Kind::kOk);
  EXPECT_EQ(started.json, "null");
  const auto secret = stored();
  ASSERT_TRUE(secret.has_value());
  // The fake gateway's record has the form port, space, secret. Equality therefore shows that the
  // container received the very secret the state keeps.
  EXPECT_EQ(scenario_.gateway_listening(), std::to_string(options_.gateway_port) + " " + *secret);

  // A failed start leaves the secret in place.
  scenario_.set("run", "exit", "1");
  expect_error(call("local_sandbox_start", start_body(), start_args()), "docker_run_failed");
  // The first session's secret must survive: the second start drew or used nothing that may
  // replace it once its run has failed.
  EXPECT_EQ(stored(), secret);

  const InvokeAnswer stopped = call("local_sandbox_stop", stop_body());
  EXPECT_EQ(stopped.json, "null");
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(probe_gateway_ready(options_.gateway_port, 500ms));
  // A stop with nothing started still removes, and answers the removal's code.
  EXPECT_EQ(call("local_sandbox_stop", stop_body()).json, "null");
  // The state is emptied whatever the removal's outcome.
  scenario_.set("rm", "exit", "1");
  **state_->gateway_secret.lock() = std::string(64, 'e');
  expect_error(call("local_sandbox_stop", stop_body()), "docker_rm_failed");
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(scenario_.count_calls("rm"), 5);  // two starts, three stops
}

// A stop never waits behind a start. While a start hangs in a Docker line
// or in its readiness wait, the stop empties the state and answers, a turn
// after it finds nothing started, and the start that ends later keeps no
// secret. A start held in its "run" removes the container that run made
// (the stop's removal came before it); one in its readiness wait leaves a
// gateway that outlived the stop's removal as it is: it belongs to no
// session.
TEST_F(SandboxCommands, AStopAnswersWhileAStartHangsAndTheStartKeepsNoSecret) {
  struct Case {
    const char* name;
    bool in_readiness;  // else in the "run" line
  };
  for (const Case& c : {Case{"a hanging Docker line", false}, Case{"the readiness wait", true}}) {
    SCOPED_TRACE(c.name);
    // A scenario of its own gives each round call counts that begin at zero, and a "run" set to
    // hang cannot reach into the next round.
    sandbox_test::Scenario scenario;
    SandboxOptions options = options_;
    options.docker.environment =
        std::vector<std::string>{"PATH=" FAKE_DOCKER_BIN_DIR, "FAKE_DOCKER_DIR=" + scenario.dir().string()};
    options.gateway_port = sandbox_test::free_port();
    options.readiness = ReadinessTiming{600s, 50ms, 500ms};  // the start's own limit: far away
    DeliveryOptions delivery;
    delivery.port = options.gateway_port;
    delivery.request_timeout = 20s;
    // The addition happens before the value is taken, so the rounds use 11 and 21 as their base:
    // start 11, stop 12, turn 13, then 21 to 23. The collector is shared by both rounds, so the
    // ids must not meet.
    const uint32_t base = next_id_ += 10;
    **state_->gateway_secret.lock() = std::string(64, 'e');  // an earlier session's
    if (c.in_readiness) {
      scenario.set("gateway", "readyz_status", "503");
    } else {
      scenario.set("run", "hang");
    }

    // The body holds `options` by value because `spawn()` returns while the start is still
    // running.
    spawn("local_sandbox_start",
          [options](const CommandRun& run) {
            return start_future(command::RunOf<&local_sandbox_start_body>(run), options);
          },
          start_args(), base);
    // The start's own mark: its "run" has begun, or its first probe came.
    const auto began = [&] {
      if (!c.in_readiness) return scenario.count_calls("run") == 1;
      for (const auto& r : scenario.gateway_requests()) {
        if (r == "GET /readyz") return true;
      }
      return false;
    };
    // At most 3000 polls of 10 ms, about 30 seconds. Sending the stop before the start has reached
    // its hanging point would test a different order of events.
    for (int i = 0; i < 3000 && !began(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(began());

    spawn("local_sandbox_stop", [options](const CommandRun& run) { return stop_future(run, options); },
          nlohmann::json::object(), base + 1);
    const auto stopped = answers_.answer_of(base + 1, 30s);
    EXPECT_TRUE(stopped.has_value()) << "the stop waited behind the start";
    if (stopped) {
      EXPECT_EQ(stopped->json, "null");
      EXPECT_EQ(stored(), std::nullopt);
    }
    turn_after_stop(base + 2, delivery, stopped.has_value());

    // Now let the start end with a ready gateway.
    if (c.in_readiness) {
      scenario.set("gateway", "readyz_status", "200");
      // The stop's removal ended the gateway the start ran; one comes up again
      // on its port, as a container that outlived its removal would.
      if (!std::filesystem::exists(scenario.dir() / "gateway.pid")) {
        std::filesystem::remove(scenario.dir() / "gateway.listening");
        scenario.start_gateway(options.gateway_port, std::string(64, 'f'));
      }
    } else {
      scenario.release("run");
    }
    // This limit is well under the 600 seconds of the start's own readiness wait, so
    // `gateway_not_ready` cannot come from that wait running out; it comes from the start being
    // overtaken by the stop.
    const auto started = answers_.answer_of(base, 120s);
    ASSERT_TRUE(started.has_value());
    expect_error(*started, "gateway_not_ready");
    EXPECT_EQ(probe_gateway_ready(options.gateway_port, 5s), c.in_readiness);
    EXPECT_EQ(scenario.count_calls("network"), c.in_readiness ? 2 : 1) << "no connect after an overtaken run";
    EXPECT_EQ(stored(), std::nullopt);
    // Everything answered once: the stop too, however late.
    ASSERT_TRUE(answers_.answer_of(base + 1, 120s).has_value());
    // These three answers were fetched with `answer_of()`, which does not count, so the total is
    // brought up to date by hand.
    answered_ += 3;
  }
}

TEST_F(SandboxCommands, PrepareAnswersNullOrThePullsCode) {
  command::CommandBody prepare = [this](const CommandRun&) { return prepare_future(options_); };
  EXPECT_EQ(call("local_sandbox_prepare", prepare).json, "null");
  // The failed inspect makes the gateway image look absent and sends prepare on to the pull, whose
  // failure then becomes the answer.
  scenario_.set("image_inspect_gateway", "exit", "1");
  scenario_.set("pull_gateway", "exit", "1");
  expect_error(call("local_sandbox_prepare", prepare), "docker_pull_failed");
}

// One hanging probe may occupy one of the two blocking threads. If each of the 200 status calls
// took a thread of its own, the pool would be full and the prepare sent afterwards could not be
// answered while the probe hangs.
TEST_F(SandboxCommands, StatusCallsShareOneProbeAndHoldNoThread) {
  constexpr int kCalls = 200;
  platform::Runtime runtime(platform::RuntimeOptions{.workers = 2, .blocking_cap = 2});
  StatusProbeSlot slot(runtime);
  scenario_.set("version", "hang");
  Answers answers;
  auto spawn_on = [&](const std::string& name, command::CommandBody body, uint32_t id) {
    platform::InvokeMessage m;
    m.command = name;
    m.state = &registry_;
    command::spawn_command_task(CommandRun(name, std::move(body), *app::command_failure_answer(name)),
                                answers.resolver(name, id), runtime);
  };
  for (int i = 0; i < kCalls; ++i) {
    spawn_on("local_sandbox_status", [&](const CommandRun&) { return status_future(slot, options_); },
             static_cast<uint32_t>(i));
  }
  const auto started_by = std::chrono::steady_clock::now() + 60s;
  while (scenario_.count_calls("version") == 0 && std::chrono::steady_clock::now() < started_by) {
    std::this_thread::sleep_for(10ms);
  }
  // Another command still finds a blocking thread and is answered.
  spawn_on("local_sandbox_prepare", [&](const CommandRun&) { return prepare_future(options_); }, 1000);
  ASSERT_TRUE(answers.wait_for(1, 20s));
  EXPECT_EQ(answers.by_id()[1000].at(0).json, "null");
  EXPECT_EQ(scenario_.count_calls("version"), 1);

  scenario_.release("version");
  ASSERT_TRUE(answers.wait_for(kCalls + 1, 30s));
  // A short pause after the expected total, so that a call answered twice would show up as a list
  // of two.
  std::this_thread::sleep_for(100ms);
  const auto got = answers.by_id();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(got.at(static_cast<uint32_t>(i)).size(), 1u) << i;
    EXPECT_EQ(got.at(static_cast<uint32_t>(i))[0].json, R"({"docker":true,"images":true,"running":false})");
  }
  EXPECT_EQ(scenario_.count_calls("version"), 1);
  // Once answered, the next call probes anew.
  spawn_on("local_sandbox_status", [&](const CommandRun&) { return status_future(slot, options_); }, 2000);
  ASSERT_TRUE(answers.wait_for(kCalls + 2, 20s));
  EXPECT_EQ(scenario_.count_calls("version"), 2);
}

TEST_F(SandboxCommands, AnAbnormalProbeAnswersEverySharerAllFalse) {
  // The slot keeps the probe waiting on `release` so that the calls can gather behind it, then the
  // probe throws. The sharers must get an ordinary status with all fields false, not an error.
  StatusProbeSlot slot(runtime_);
  std::atomic<bool> release{false};
  auto probe = [&]() -> SandboxStatus {
    while (!release) std::this_thread::sleep_for(5ms);
    throw std::runtime_error("probe failed");
  };
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    platform::InvokeMessage m;
    command::spawn_command_task(
        CommandRun("local_sandbox_status",
                   [&](const CommandRun&) { return CommandFuture::shared(slot.join(probe)); },
                   *app::command_failure_answer("local_sandbox_status")),
        answers_.resolver("local_sandbox_status", static_cast<uint32_t>(i)), runtime_);
  }
  // Gives the calls time to join. One that came too late would start a probe anew, which throws at
  // once and leads to the same answer, so the result does not hang on this pause.
  std::this_thread::sleep_for(100ms);
  release = true;
  ASSERT_TRUE(answers_.wait_for(kCalls));
  std::this_thread::sleep_for(50ms);
  for (const auto& [id, list] : answers_.by_id()) {
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind, Kind::kOk);
    EXPECT_EQ(list[0].json, R"({"docker":false,"images":false,"running":false})");
  }
}

// The other tests put their own bodies in place of the table's, so a row left without a body would
// go unnoticed there. For the turn command the function itself is compared, which ties the row to
// the same `local_sandbox_turn_body` that the tests run.
TEST_F(SandboxCommands, TheTableRowsCarryTheBodies) {
  auto row = [](std::string_view name) -> const command::CommandRow* {
    auto at = app::match_command(name);
    return at ? &app::command_table()[*at] : nullptr;
  };
  for (const char* name : {"local_sandbox_prepare", "local_sandbox_status", "local_sandbox_start",
                           "local_sandbox_stop"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(row(name), nullptr);
    EXPECT_NE(row(name)->body, nullptr);
  }
  ASSERT_NE(row("local_sandbox_turn"), nullptr);
  EXPECT_EQ(row("local_sandbox_turn")->body.function(), command::arg_body<&local_sandbox_turn_body>.function());
}

}  // namespace
}  // namespace local_sandbox
