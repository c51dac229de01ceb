// The start's store and the stop's clearing of the session secret:
// overlapping starts, a stop during a start's readiness wait or its run, a
// broken state lock, a failing random source.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local_sandbox/steps.h"
#include "platform/process.h"
#include "test_support.h"

namespace local_sandbox {
namespace {

using namespace std::chrono_literals;

constexpr const char kOrigin[] = "https://hosted.example.test";

std::vector<std::string> first_args(const sandbox_test::Scenario& s) {
  std::vector<std::string> out;
  for (const auto& c : s.calls()) out.push_back(c.args.at(0) + (c.args.at(0) == "network" ? " " + c.args.at(1) : ""));
  return out;
}

class Lifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::ignore_sigpipe(); }
  Lifecycle() {
    options_.docker.environment =
        std::vector<std::string>{"PATH=" FAKE_DOCKER_BIN_DIR, "FAKE_DOCKER_DIR=" + scenario_.dir().string()};
    options_.gateway_port = sandbox_test::free_port();
    // Long enough for the fake gateway to start and answer on a busy machine.
    options_.readiness = ReadinessTiming{60s, 50ms, 10s};
    options_.hosted_origin = kOrigin;
  }
  StartArguments args() const { return {kOrigin, std::string(64, 'c'), "model", {}}; }
  std::optional<std::string> stored() {
    auto locked = state_.gateway_secret.lock();
    if (!locked) return std::string("<broken>");
    return **locked;
  }
  // The secret of the gateway that listens now ("" when none does).
  std::string running_secret() const {
    const std::string listening = scenario_.gateway_listening();
    const auto space = listening.find(' ');
    return space == std::string::npos ? "" : listening.substr(space + 1);
  }
  void wait_for_line(const std::string& first, int count = 1) const { wait_for_line_in(scenario_, first, count); }
  static void wait_for_line_in(const sandbox_test::Scenario& s, const std::string& first, int count = 1) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (s.count_calls(first) < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
  }

  sandbox_test::Scenario scenario_;
  SandboxOptions options_;
  LocalSandboxState state_;
};

// Nothing serialises two starts: one runs all its lines while the other
// hangs in its "run", and the start that ends last keeps its secret.
TEST_F(Lifecycle, OverlappingStartsRunSideBySideAndTheLastToEndKeepsItsSecret) {
  sandbox_test::Scenario hanging;
  SandboxOptions first = options_;
  first.docker.environment =
      std::vector<std::string>{"PATH=" FAKE_DOCKER_BIN_DIR, "FAKE_DOCKER_DIR=" + hanging.dir().string()};
  first.gateway_port = sandbox_test::free_port();  // a gateway of its own, so both can run
  hanging.set("run", "hang");
  base::Result<void> a;
  std::thread ta([&] { a = start_and_store(state_, state_.generation.load(), args(), first); });
  wait_for_line_in(hanging, "run");
  ASSERT_EQ(hanging.count_calls("run"), 1);

  // The second start, whole, while the first hangs.
  base::Result<void> b;
  std::thread tb([&] { b = start_and_store(state_, state_.generation.load(), args(), options_); });
  const auto second_done = [&] { return stored().has_value(); };
  for (int i = 0; i < 3000 && !second_done(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(second_done()) << "the second start waited for the first";
  EXPECT_EQ(stored(), running_secret());
  hanging.release("run");
  ta.join();
  tb.join();
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  // The first ended last: its secret is the one stored.
  const std::string listening = hanging.gateway_listening();
  ASSERT_NE(listening.find(' '), std::string::npos);
  EXPECT_EQ(stored(), listening.substr(listening.find(' ') + 1));
  EXPECT_NE(stored(), running_secret());
}

TEST_F(Lifecycle, AStopDuringAStartsReadinessWaitLeavesNothingBehind) {
  // The gateway turns ready only once the stop has been asked for; the
  // start then gives up after its own deadline at the latest.
  scenario_.set("gateway", "readyz_status", "503");
  options_.readiness.deadline = 10s;
  base::Result<void> started, stopped;
  std::thread start([&] { started = start_and_store(state_, state_.generation.load(), args(), options_); });
  wait_for_line("network", 2);  // inspect, then connect: the wait has begun
  ASSERT_TRUE(clear_secret(state_).ok());
  // Ready now, but the stop has moved the generation on.
  scenario_.set("gateway", "readyz_status", "200");
  stopped = remove_gateway(options_);
  start.join();
  // The stop removed the gateway the start waited for.
  EXPECT_EQ(started.error(), "gateway_not_ready");
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(probe_gateway_ready(options_.gateway_port, 500ms));
  EXPECT_EQ(first_args(scenario_), (std::vector<std::string>{"network inspect", "rm", "run", "network connect", "rm"}));
}

// A stop that answers while a start is held in its "run" removes nothing
// yet (the container is not made); the start removes what its run made,
// whether the run succeeded or failed, and goes no further.
TEST_F(Lifecycle, AStopWhileAStartIsHeldInItsRunLeavesNoContainer) {
  for (const char* run_exit : {"0", "125"}) {
    SCOPED_TRACE(std::string("run exits ") + run_exit);
    sandbox_test::Scenario scenario;
    SandboxOptions options = options_;
    options.docker.environment =
        std::vector<std::string>{"PATH=" FAKE_DOCKER_BIN_DIR, "FAKE_DOCKER_DIR=" + scenario.dir().string()};
    scenario.set("run", "hang");
    scenario.set("run", "exit", run_exit);
    base::Result<void> started;
    std::thread start([&] { started = start_and_store(state_, state_.generation.load(), args(), options); });
    wait_for_line_in(scenario, "run");
    ASSERT_EQ(scenario.count_calls("run"), 1);
    // The stop, whole: the secret cleared, then its removal, which finds no
    // container yet.
    ASSERT_TRUE(clear_secret(state_).ok());
    ASSERT_TRUE(remove_gateway(options).ok());
    scenario.release("run");
    start.join();
    EXPECT_EQ(started.error(), "gateway_not_ready");
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(first_args(scenario), (std::vector<std::string>{"network inspect", "rm", "run", "rm", "rm"}));
    // The start's removal is the stop's line, and the gateway it ran is gone
    // (the fake's record of a listening gateway may outlive it).
    const auto calls = scenario.calls();
    EXPECT_EQ(calls.back().args, calls.at(calls.size() - 2).args);
    EXPECT_FALSE(probe_gateway_ready(options.gateway_port, 500ms));
  }
}

TEST_F(Lifecycle, ABrokenStateLockAnswersStateUnavailable) {
  state_.gateway_secret.lock()->poison();
  auto start = start_and_store(state_, state_.generation.load(), args(), options_);
  EXPECT_EQ(start.error(), "state_unavailable");
  // The gateway started before the store was tried, and keeps running.
  EXPECT_EQ(scenario_.count_calls("run"), 1);
  EXPECT_TRUE(probe_gateway_ready(options_.gateway_port, 10s));
  const uint64_t generation = state_.generation.load();
  EXPECT_EQ(clear_secret(state_).error(), "state_unavailable");
  EXPECT_EQ(state_.generation.load(), generation);
}

TEST_F(Lifecycle, AFailedStartKeepsTheEarlierSecret) {
  **state_.gateway_secret.lock() = std::string(64, 'e');
  options_.random = [](std::size_t) -> base::Result<std::string> { return base::err("random_unavailable"); };
  EXPECT_EQ(start_and_store(state_, state_.generation.load(), args(), options_).error(), "start_failed");
  EXPECT_TRUE(scenario_.calls().empty());
  options_.random = {};
  scenario_.set("run", "exit", "1");
  EXPECT_EQ(start_and_store(state_, state_.generation.load(), args(), options_).error(), "docker_run_failed");
  EXPECT_EQ(stored(), std::string(64, 'e'));
}

}  // namespace
}  // namespace local_sandbox
