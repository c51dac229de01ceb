// local_sandbox_turn through the command layer's task frame: the reader's
// texts, the tests before the lock, the state's answers, and a delivered
// turn against the fake gateway.

#include "local_sandbox/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "local_sandbox/state.h"
#include "platform/process.h"
#include "platform/state_registry.h"
#include "test_support.h"

namespace local_sandbox {
namespace {

using namespace std::chrono_literals;
using command::CommandRun;
using platform::InvokeAnswer;
using Kind = platform::InvokeAnswer::Kind;
using nlohmann::json;

// Given to the fake gateway and stored in the state, so that both sides agree; storing a different
// value is how a test provokes the gateway's 401.
const std::string kSecret(64, 'c');

// Runs only the turn command, with no Docker involved: a test starts the fake gateway directly and
// puts the secret into the state with `store()`. `spawn()` sends the turn through the command
// task, `turn_future` reads the shared state and delivers to `options_.port`, and the answer lands
// in a `Waiter`.
class TurnCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::ignore_sigpipe(); }
  TurnCommand() {
    registry_.manage(state_);
    options_.port = sandbox_test::free_port();
    options_.request_timeout = 20s;
  }

  json valid_turn() const {
    return {{"owner_id", "owner"}, {"session_id", std::string(32, 's')}, {"entry_id", std::string(32, 'e')},
            {"profile", "p"},      {"turn", 3},
            {"content", "hello"},  {"tool_grant", std::string(64, 'a')}, {"model", "m"}};
  }

  // Starts one call and returns a way to wait for its one answer.
  std::function<InvokeAnswer()> spawn(json payload, platform::StateRegistry* registry = nullptr) {
    // Shared by the responder and the returned function, so the waiter lives as long as either of
    // them, even if the caller drops the function before the answer comes.
    auto answer = std::make_shared<Waiter>();
    auto slot = std::make_shared<platform::AnswerSlot>();
    slot->responder = [answer](InvokeAnswer a) { answer->put(std::move(a)); };
    platform::InvokeMessage m;
    m.command = "local_sandbox_turn";
    m.payload = platform::Payload(std::move(payload));
    m.state = registry ? registry : &registry_;
    const auto row = app::match_command("local_sandbox_turn");
    EXPECT_TRUE(row.has_value());
    command::CommandBody body = [this](const CommandRun& run) {
      return turn_future(command::RunOf<&local_sandbox_turn_body>(run), options_);
    };
    command::spawn_command_task(CommandRun(app::command_table()[row.value()], std::move(body)),
                                command::CarriedCall{std::move(m), {}},
                                platform::InvokeResolver{nullptr, std::move(slot), "local_sandbox_turn", 1, 2},
                                runtime_);
    return [answer] { return answer->take(); };
  }
  InvokeAnswer call(json payload, platform::StateRegistry* registry = nullptr) {
    return spawn(std::move(payload), registry)();
  }
  // Writes the state directly: a value stands for a finished start, `std::nullopt` for a stop. The
  // lock is held for this one assignment.
  void store(std::optional<std::string> secret) { **state_->gateway_secret.lock() = std::move(secret); }

  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<InvokeAnswer> got;
    void put(InvokeAnswer a) {
      std::lock_guard<std::mutex> l(mu);
      got.push_back(std::move(a));
      cv.notify_all();
    }
    // Waits longer than the 20 seconds a request is allowed, so a delivery that times out can
    // still report its own error. If nothing comes, the check fails and an empty answer is
    // returned, since `front()` on an empty vector is undefined.
    InvokeAnswer take() {
      std::unique_lock<std::mutex> l(mu);
      EXPECT_TRUE(cv.wait_for(l, 60s, [&] { return !got.empty(); }));
      return got.empty() ? InvokeAnswer{} : got.front();
    }
  };

  sandbox_test::Scenario scenario_;
  DeliveryOptions options_;
  std::shared_ptr<LocalSandboxState> state_ = std::make_shared<LocalSandboxState>();
  platform::StateRegistry registry_;
  platform::Runtime runtime_{platform::RuntimeOptions{.workers = 2, .blocking_cap = 4}};
};

void expect_error(const InvokeAnswer& a, const std::string& text) {
  EXPECT_EQ(a.kind, Kind::kError);
  EXPECT_EQ(a.json, json(text).dump());
}

TEST_F(TurnCommand, ReaderTextsAndChecksComeBeforeTheLock) {
  // With the lock poisoned, an answer other than `state_unavailable` proves that the check behind
  // it ran first. The valid turn further down shows that the poison does take effect.
  state_->gateway_secret.lock()->poison();
  expect_error(call({{"turn", nullptr}}),
               "invalid args `turn` for command `local_sandbox_turn`: invalid type: null, expected struct Turn");
  expect_error(call(json::object()),
               "invalid args `turn` for command `local_sandbox_turn`: command local_sandbox_turn missing required key "
               "turn");
  json zero = valid_turn();
  zero["turn"] = 0;
  expect_error(call({{"turn", zero}}), "invalid_turn");
  json blank = valid_turn();
  // A space, a newline and U+3000, the ideographic space in UTF-8. Content counts as blank by
  // Unicode white space, not just by the ASCII kind.
  blank["content"] = " \n\xE3\x80\x80";
  expect_error(call({{"turn", blank}}), "invalid_turn");
  // A sound turn meets the broken lock.
  expect_error(call({{"turn", valid_turn()}}), "state_unavailable");
  platform::StateRegistry empty;
  const InvokeAnswer no_state = call({{"turn", valid_turn()}}, &empty);
  EXPECT_EQ(no_state.json.rfind("\"state not managed for field `state`", 0), 0u) << no_state.json;
}

TEST_F(TurnCommand, NotStartedThenDeliveredThenStoppedAgain) {
  expect_error(call({{"turn", valid_turn()}}), "sandbox_not_started");
  // The gateway alone changes nothing for the command; it is the stored secret that makes the
  // sandbox count as started, so both are set up here.
  scenario_.start_gateway(options_.port, kSecret);
  store(kSecret);
  const InvokeAnswer ok = call({{"turn", valid_turn()}});
  EXPECT_EQ(ok.kind, Kind::kOk);
  // The fake echoes the content and reports its length: "hello" is 5 bytes.
  EXPECT_EQ(ok.json, R"({"content":"echo: hello","steps":[{"content_bytes":5}]})");
  // The array form reads like the object.
  const InvokeAnswer as_list =
      call({{"turn", json::array({"owner", std::string(32, 's'), std::string(32, 'e'), "p", 3, "hello",
                                  std::string(64, 'a'), "m"})}});
  // In the array form the position names the field, so the order owner, session, entry, profile,
  // turn, content, grant, model is part of the contract.
  EXPECT_EQ(as_list.json, ok.json);
  // A stored secret the gateway does not know: its refusal, unchanged.
  store(std::string(64, 'd'));
  expect_error(call({{"turn", valid_turn()}}), "sandbox_unavailable: ensure HTTP 401");
  // The request carries turn 3 and this reply claims turn 4, so it is refused although it is well
  // formed.
  scenario_.set("gateway", "reply", R"({"turn":4,"content":"x"})");
  store(kSecret);
  expect_error(call({{"turn", valid_turn()}}), "invalid_reply");
  store(std::nullopt);
  expect_error(call({{"turn", valid_turn()}}), "sandbox_not_started");
}

TEST_F(TurnCommand, AStopDuringATurnLeavesItAlone) {
  scenario_.start_gateway(options_.port, kSecret);
  // Holds back the message reply for 1.5 seconds, which leaves room to empty the state between the
  // session request and the end of the turn.
  scenario_.set("gateway", "message_delay_ms", "1500");
  store(kSecret);
  auto answer = spawn({{"turn", valid_turn()}});
  // Once the session request has arrived the turn holds its copy.
  const auto end = std::chrono::steady_clock::now() + 20s;
  // Emptying the state any earlier could overtake the turn's own look at it and give
  // `sandbox_not_started`. The deadline keeps a turn that sends nothing from blocking the test.
  while (scenario_.gateway_requests().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  store(std::nullopt);
  const InvokeAnswer got = answer();
  EXPECT_EQ(got.kind, Kind::kOk);
  EXPECT_EQ(got.json, R"({"content":"echo: hello","steps":[{"content_bytes":5}]})");
}

}  // namespace
}  // namespace local_sandbox
