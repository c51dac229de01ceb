// Start and stop under the lifecycle lock: overlapping starts, a stop during
// a start's readiness wait, a broken state lock, a failing random source.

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
  void wait_for_line(const std::string& first, int count = 1) const {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (scenario_.count_calls(first) < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
  }

  sandbox_test::Scenario scenario_;
  SandboxOptions options_;
  LocalSandboxState state_;
};

TEST_F(Lifecycle, OverlappingStartsStoreTheRunningGatewaysSecret) {
  scenario_.set("run", "delay_ms", "300");
  base::Result<void> a, b;
  std::thread ta([&] { a = start_and_store(state_, args(), options_); });
  std::thread tb([&] { b = start_and_store(state_, args(), options_); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  const auto secret = stored();
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(*secret, running_secret());
  EXPECT_TRUE(probe_gateway_ready(options_.gateway_port, 10s));
  // The two starts ran one after the other.
  const std::vector<std::string> one = {"network inspect", "rm", "run", "network connect"};
  std::vector<std::string> want = one;
  want.insert(want.end(), one.begin(), one.end());
  EXPECT_EQ(first_args(scenario_), want);
}

TEST_F(Lifecycle, AStopDuringAStartsReadinessWaitLeavesNothingBehind) {
  // The gateway turns ready only once the stop has been asked for.
  scenario_.set("gateway", "readyz_status", "503");
  base::Result<void> started, stopped;
  std::thread start([&] { started = start_and_store(state_, args(), options_); });
  wait_for_line("network", 2);  // inspect, then connect: the wait has begun
  std::thread stop([&] { stopped = clear_and_remove(state_, options_); });
  std::this_thread::sleep_for(100ms);  // most likely waiting for the start by now
  scenario_.set("gateway", "readyz_status", "200");
  start.join();
  stop.join();
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(probe_gateway_ready(options_.gateway_port, 500ms));
  EXPECT_EQ(first_args(scenario_), (std::vector<std::string>{"network inspect", "rm", "run", "network connect", "rm"}));
}

TEST_F(Lifecycle, ABrokenStateLockAnswersStateUnavailable) {
  state_.gateway_secret.lock()->poison();
  auto start = start_and_store(state_, args(), options_);
  EXPECT_EQ(start.error(), "state_unavailable");
  // The gateway started before the store was tried, and keeps running.
  EXPECT_EQ(scenario_.count_calls("run"), 1);
  EXPECT_TRUE(probe_gateway_ready(options_.gateway_port, 10s));
  const int removals = scenario_.count_calls("rm");
  EXPECT_EQ(clear_and_remove(state_, options_).error(), "state_unavailable");
  EXPECT_EQ(scenario_.count_calls("rm"), removals);  // no removal
  // The lifecycle lock is never left held.
  EXPECT_TRUE(state_.lifecycle.try_lock());
  state_.lifecycle.unlock();
}

TEST_F(Lifecycle, AFailedStartKeepsTheEarlierSecret) {
  **state_.gateway_secret.lock() = std::string(64, 'e');
  options_.random = [](std::size_t) -> base::Result<std::string> { return base::err("random_unavailable"); };
  EXPECT_EQ(start_and_store(state_, args(), options_).error(), "start_failed");
  EXPECT_TRUE(scenario_.calls().empty());
  options_.random = {};
  scenario_.set("run", "exit", "1");
  EXPECT_EQ(start_and_store(state_, args(), options_).error(), "docker_run_failed");
  EXPECT_EQ(stored(), std::string(64, 'e'));
  // A stop empties the state even when the removal fails.
  scenario_.set("rm", "exit", "1");
  EXPECT_EQ(clear_and_remove(state_, options_).error(), "docker_rm_failed");
  EXPECT_EQ(stored(), std::nullopt);
}

}  // namespace
}  // namespace local_sandbox
