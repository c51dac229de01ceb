#include "local_sandbox/readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "test_support.h"

namespace local_sandbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const ReadinessTiming kShort{600ms, 50ms, 300ms};

// A wait that paused before its first probe would take this whole pause.
TEST(ReadinessWait, ProbesAtOnceThenAfterEachPause) {
  const ReadinessTiming long_pause{120s, 60s, 300ms};
  int probes = 0;
  auto begin = Clock::now();
  EXPECT_TRUE(wait_for_gateway_ready([&] { return ++probes == 1; }, long_pause).ok());
  EXPECT_EQ(probes, 1);
  EXPECT_LT(Clock::now() - begin, long_pause.pause / 2);

  probes = 0;
  begin = Clock::now();
  EXPECT_TRUE(wait_for_gateway_ready([&] { return ++probes == 4; }, kShort).ok());
  EXPECT_EQ(probes, 4);
  EXPECT_GE(Clock::now() - begin, 150ms);  // three pauses
}

// The probe turns true once ten deadlines have passed: a wait that did not
// keep its deadline answers success then.
TEST(ReadinessWait, NeverReadyEndsNearTheDeadline) {
  int probes = 0;
  const auto begin = Clock::now();
  auto r = wait_for_gateway_ready(
      [&] {
        ++probes;
        return Clock::now() - begin >= 10 * kShort.deadline;
      },
      kShort);
  const auto took = Clock::now() - begin;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "gateway_not_ready");
  EXPECT_GE(took, kShort.deadline);
  EXPECT_LT(took, 10 * kShort.deadline);
  EXPECT_GE(probes, 2);
}

TEST(ReadinessWait, AProbeBegunBeforeTheDeadlineRunsToItsEnd) {
  // The first probe fails at once; the second, begun well before the
  // deadline, lasts past it and runs to its end; the deadline is tested
  // only before a probe, so there is no third. The probe's own time-out is
  // far beyond the deadline: a wait that skipped a probe it could not finish
  // in time would not start the second.
  // The deadline is long enough that the second probe, due 10 ms after the
  // first, begins before it however busy the machine; that probe then
  // outlives the deadline by kPastTheDeadline.
  const ReadinessTiming timing{5s, 10ms, 60s};
  constexpr auto kPastTheDeadline = 50ms;
  int probes = 0;
  const auto begin = Clock::now();
  Clock::time_point second_began{};
  auto r = wait_for_gateway_ready(
      [&] {
        if (++probes == 2) {
          second_began = Clock::now();
          while (Clock::now() - begin < timing.deadline + kPastTheDeadline) std::this_thread::sleep_for(10ms);
        }
        return probes > 2;  // a third probe makes the wait succeed
      },
      timing);
  EXPECT_FALSE(r.ok());
  // The case only holds when the second probe began before the deadline.
  ASSERT_EQ(probes, 2);
  EXPECT_LT(second_began - begin, timing.deadline);
}

class GatewayProbe : public ::testing::Test {
 protected:
  sandbox_test::Scenario scenario_;
  uint16_t port_ = sandbox_test::free_port();
};

TEST_F(GatewayProbe, ReadyOnlyOnStatus200) {
  EXPECT_FALSE(probe_gateway_ready(port_, 10s));  // nothing listens
  scenario_.start_gateway(port_);
  EXPECT_TRUE(probe_gateway_ready(port_, 10s));
  for (const char* status : {"204", "503", "201", "404"}) {
    SCOPED_TRACE(status);
    scenario_.set("gateway", "readyz_status", status);
    EXPECT_FALSE(probe_gateway_ready(port_, 10s));
  }
  EXPECT_EQ(scenario_.gateway_requests().front(), "GET /readyz");
}

TEST_F(GatewayProbe, AListenerThatNeverAnswersCostsOneTimeOut) {
  scenario_.set("gateway", "mode", "silent");
  scenario_.start_gateway(port_);
  const auto begin = Clock::now();
  EXPECT_FALSE(probe_gateway_ready(port_, 300ms));
  const auto took = Clock::now() - begin;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10 * 300ms);
}

// A probe that waited for the body would run into its whole-call limit.
TEST_F(GatewayProbe, A200HeadWithAnEndlessBodyIsReady) {
  scenario_.set("gateway", "mode", "slow_body");
  scenario_.start_gateway(port_);
  const auto begin = Clock::now();
  EXPECT_TRUE(probe_gateway_ready(port_, 60s));
  EXPECT_LT(Clock::now() - begin, 30s);
}

// The gateway answers 503 until the test turns it ready after the second
// probe: the wait goes on probing until then.
TEST_F(GatewayProbe, TheWaitSucceedsOnceTheGatewayTurnsReady) {
  scenario_.set("gateway", "readyz_status", "503");
  scenario_.start_gateway(port_);
  int probes = 0;
  auto r = wait_for_gateway_ready(
      [&] {
        const bool ready = probe_gateway_ready(port_, 10s);
        if (++probes == 2) scenario_.set("gateway", "readyz_status", "200");
        return ready;
      },
      ReadinessTiming{60s, 100ms, 10s});
  EXPECT_TRUE(r.ok());
  EXPECT_GE(probes, 3);
}

TEST(SessionSecret, SixtyFourLowerHexFromThirtyTwoBytes) {
  EXPECT_EQ(hex_encode_lower(""), "");
  EXPECT_EQ(hex_encode_lower(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  int calls = 0;
  RandomSource counting = [&](std::size_t n) -> base::Result<std::string> {
    ++calls;
    return std::string(n, static_cast<char>(0xAB + calls));
  };
  auto a = new_session_secret(counting);
  auto b = new_session_secret(counting);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(*a, hex_encode_lower(std::string(32, static_cast<char>(0xAC))));
  EXPECT_NE(*a, *b);
  RandomSource failing = [](std::size_t) -> base::Result<std::string> { return base::err("random_unavailable"); };
  EXPECT_EQ(new_session_secret(failing).error(), "random_unavailable");
  RandomSource short_fill = [](std::size_t n) -> base::Result<std::string> { return std::string(n - 1, 'x'); };
  EXPECT_FALSE(new_session_secret(short_fill).ok());
}

}  // namespace
}  // namespace local_sandbox
