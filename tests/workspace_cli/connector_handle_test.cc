#include "workspace_cli/connector_handle.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "workspace_cli/workspace_cli.h"

namespace workspace_cli {
namespace {

using namespace std::chrono_literals;

// Plays the monitor thread of a started connector: it holds only the status,
// takes only its lock, and reports its end through `finished`.
class FakeMonitor {
 public:
  // `ends_on_request`: false models a monitor that never reports its end
  // (until release()).
  FakeMonitor(ConnectorHandle& handle, bool ends_on_request) {
    ConnectorProcess record;
    shared_ = record.shared;
    {
      auto process = handle.process.lock();
      **process = record;
      auto status = handle.status->lock();
      **status = ConnectorStatus{std::nullopt, ConnectorState::kConnected, true, true};
    }
    thread_ = std::thread([this, status = handle.status, ends_on_request] {
      while (!shared_->stop_requested.load()) std::this_thread::sleep_for(1ms);
      {
        auto s = status->lock();
        std::lock_guard<std::mutex> l(mu_);
        seen_at_request_ = **s;
      }
      while (!ends_on_request && !released_.load()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(30ms);  // the end takes a moment
      {
        auto s = status->lock();
        **s = ConnectorStatus{};
      }
      shared_->finished.set();
    });
  }
  ~FakeMonitor() {
    release();
    thread_.join();
  }
  void release() {
    released_.store(true);
    shared_->stop_requested.store(true);
  }
  bool stop_requested() const { return shared_->stop_requested.load(); }
  bool finished() const { return shared_->finished.is_set(); }
  // The status the monitor saw when the stop request reached it; valid once
  // finished().
  ConnectorStatus seen_at_request() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_at_request_;
  }

 private:
  std::shared_ptr<ConnectorShared> shared_;
  std::atomic<bool> released_{false};
  std::mutex mu_;
  ConnectorStatus seen_at_request_;
  std::thread thread_;
};

// A stop that waited for its deadline would take it whole.
const StopTiming kLongStop{60s};

TEST(ConnectorStop, WithoutAProcessAnswersTheStatusAtOnce) {
  ConnectorHandle handle;
  const auto start = std::chrono::steady_clock::now();
  auto status = connector_stop(handle, kLongStop);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, ConnectorStatus{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLongStop.deadline / 2);
}

TEST(ConnectorStop, AlreadyFinishedConnectorAnswersItsFailureAtOnce) {
  ConnectorHandle handle;
  ConnectorProcess record;
  record.shared->finished.set();
  const ConnectorStatus exited{std::string("workspace_cli_connector_exited"), ConnectorState::kFailed, false,
                               false};
  **handle.process.lock() = record;
  **handle.status->lock() = exited;
  const auto start = std::chrono::steady_clock::now();
  auto status = connector_stop(handle, kLongStop);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, exited);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLongStop.deadline / 2);
}

TEST(ConnectorStop, MarksStoppingThenAnswersAfterTheMonitorEnds) {
  ConnectorHandle handle;
  FakeMonitor monitor(handle, /*ends_on_request=*/true);
  auto status = connector_stop(handle, kLongStop);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(monitor.finished());
  EXPECT_EQ(*status, ConnectorStatus{});
  EXPECT_EQ(monitor.seen_at_request(),
            (ConnectorStatus{std::nullopt, ConnectorState::kStopping, true, false}));
}

TEST(ConnectorStop, WakesOnTheEndReportNotOnAPollTick) {
  ConnectorHandle handle;
  FakeMonitor monitor(handle, /*ends_on_request=*/true);
  const auto start = std::chrono::steady_clock::now();
  // A poll step far beyond the monitor's end: a stop that slept between
  // checks would take it whole.
  auto status = connector_stop(handle, StopTiming{120s});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(monitor.finished());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(ConnectorStop, AMonitorThatNeverEndsFailsAfterTheDeadline) {
  ConnectorHandle handle;
  FakeMonitor monitor(handle, /*ends_on_request=*/false);
  const StopTiming timing{300ms};
  // The monitor ends only after ten deadlines: a stop that did not keep its
  // deadline would then succeed.
  std::atomic<bool> answered{false};
  std::thread late_end([&] {
    const auto until = std::chrono::steady_clock::now() + 10 * timing.deadline;
    while (!answered.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    if (!answered.load()) monitor.release();
  });
  const auto start = std::chrono::steady_clock::now();
  auto status = connector_stop(handle, timing);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  answered = true;
  late_end.join();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "workspace_cli_stop_failed");
  EXPECT_GE(elapsed, timing.deadline);
  EXPECT_LT(elapsed, 10 * timing.deadline);
  EXPECT_TRUE(monitor.stop_requested());
  EXPECT_FALSE(monitor.finished());
  // The page keeps seeing "stopping" while the monitor has not ended.
  auto held = connector_status_snapshot(*handle.status);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->state, ConnectorState::kStopping);
  EXPECT_TRUE(held->active);
  EXPECT_FALSE(held->connected);
  monitor.release();
}

TEST(ConnectorStop, BrokenLocksAnswerStateUnavailable) {
  struct Case {
    const char* name;
    bool with_process;
    bool break_process;
    bool break_status;
  };
  constexpr Case kCases[] = {
      {"broken process lock", true, true, false},
      {"broken status lock, no process", false, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ConnectorHandle handle;
    ConnectorProcess record;
    if (c.with_process) **handle.process.lock() = record;
    if (c.break_process) handle.process.lock()->poison();
    if (c.break_status) handle.status->lock()->poison();
    auto status = connector_stop(handle, StopTiming{50ms});
    EXPECT_EQ(status.ok() ? std::string("ok") : status.error(), "workspace_cli_state_unavailable");
    if (c.break_status) {
      EXPECT_EQ(connector_status_snapshot(*handle.status).error(), "workspace_cli_state_unavailable");
    }
    // Without the process lock, or without a process, the monitor is asked for nothing.
    EXPECT_FALSE(record.shared->stop_requested.load());
    // Mark the record ended so the handle's release does not wait.
    record.shared->finished.set();
  }
}

// A confirmed stop is not lost to a broken status lock: the monitor is asked
// to end the connector and waited for, and only then the code is answered.
TEST(ConnectorStop, ABrokenStatusLockStillAsksTheMonitorToStop) {
  ConnectorHandle handle;
  ConnectorProcess record;
  **handle.process.lock() = record;
  handle.status->lock()->poison();
  std::thread monitor([&record] {
    while (!record.shared->stop_requested.load()) std::this_thread::sleep_for(1ms);
    record.shared->finished.set();
  });
  auto status = connector_stop(handle, kLongStop);
  monitor.join();
  EXPECT_EQ(status.ok() ? std::string("ok") : status.error(), "workspace_cli_state_unavailable");
  EXPECT_TRUE(record.shared->stop_requested.load());
}

TEST(ConnectorStop, DefaultTimingIsFiveSeconds) { EXPECT_EQ(StopTiming{}.deadline, 5000ms); }

TEST(ConnectorHandle, ReleasingTheLastReferenceStopsTheConnector) {
  auto handle = std::make_shared<ConnectorHandle>();
  ConnectorProcess record;
  std::shared_ptr<ConnectorShared> shared = record.shared;
  **handle->process.lock() = record;
  **handle->status->lock() = ConnectorStatus{std::nullopt, ConnectorState::kStarting, true, false};
  std::thread monitor([status = handle->status, shared] {
    while (!shared->stop_requested.load()) std::this_thread::sleep_for(1ms);
    **status->lock() = ConnectorStatus{};
    shared->finished.set();
  });
  WorkspaceCli cli;
  cli.connector = handle;
  WorkspaceCli copy = workspace_cli_copy(cli);
  handle.reset();
  cli = WorkspaceCli{};
  EXPECT_FALSE(shared->stop_requested.load());  // the copy still holds the handle
  copy = WorkspaceCli{};                        // the last reference: waits for the end
  EXPECT_TRUE(shared->stop_requested.load());
  EXPECT_TRUE(shared->finished.is_set());
  monitor.join();
}

}  // namespace
}  // namespace workspace_cli
