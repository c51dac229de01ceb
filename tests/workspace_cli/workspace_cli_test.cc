#include "workspace_cli/workspace_cli.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/temp_folder.h"

namespace workspace_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const fs::path& p) {
  std::ofstream(p) << "#!/bin/sh\n";
}

TEST(WorkspaceCliNew, KeepsOnlyARegularProgramBesideTheClient) {
  struct Case {
    const char* name;
    // Prepares the folders under `root`; answers the client's own path.
    std::function<fs::path(const fs::path& root)> setup;
    // The expected executable relative to `root`, or nullptr for absent.
    const char* want;
  };
  const Case cases[] = {
      {"program missing",
       [](const fs::path& r) {
         fs::create_directories(r / "app");
         return r / "app" / "morvane-client";
       },
       nullptr},
      {"a folder of that name",
       [](const fs::path& r) {
         fs::create_directories(r / "app" / "morvane");
         return r / "app" / "morvane-client";
       },
       nullptr},
      {"a symbolic link to a valid program",
       [](const fs::path& r) {
         fs::create_directories(r / "app");
         fs::create_directories(r / "elsewhere");
         write_file(r / "elsewhere" / "morvane");
         fs::create_symlink(r / "elsewhere" / "morvane", r / "app" / "morvane");
         return r / "app" / "morvane-client";
       },
       nullptr},
      {"a dangling symbolic link",
       [](const fs::path& r) {
         fs::create_directories(r / "app");
         fs::create_symlink(r / "nowhere", r / "app" / "morvane");
         return r / "app" / "morvane-client";
       },
       nullptr},
      {"a regular file",
       [](const fs::path& r) {
         fs::create_directories(r / "app");
         write_file(r / "app" / "morvane");
         return r / "app" / "morvane-client";
       },
       "app/morvane"},
      {"a hard link to a program",
       [](const fs::path& r) {
         fs::create_directories(r / "app");
         fs::create_directories(r / "elsewhere");
         write_file(r / "elsewhere" / "morvane-real");
         fs::create_hard_link(r / "elsewhere" / "morvane-real", r / "app" / "morvane");
         return r / "app" / "morvane-client";
       },
       "app/morvane"},
      {"client reached through a linked folder: the canonical path is kept",
       [](const fs::path& r) {
         fs::create_directories(r / "real");
         write_file(r / "real" / "morvane");
         fs::create_directory_symlink(r / "real", r / "linked");
         return r / "linked" / "morvane-client";
       },
       "real/morvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TempFolder dir("wscli-test");
    HostFacts host;
    host.client_executable = c.setup(dir.path());
    const WorkspaceCli cli = workspace_cli_new(fs::path("/data"), host);
    const std::optional<fs::path> want =
        c.want == nullptr ? std::nullopt : std::optional<fs::path>(dir.path() / c.want);
    EXPECT_EQ(cli.executable, want);
  }
}

TEST(WorkspaceCliNew, UnknownOrRelativeClientPathLeavesTheProgramAbsent) {
  fakes::TempFolder dir("wscli-test");
  write_file(dir.path() / "morvane");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  HostFacts host;
  host.client_executable = fs::path("morvane-client");
  EXPECT_FALSE(workspace_cli_new(fs::path("/data"), host).executable.has_value());
  fs::current_path(old_cwd);
  host.client_executable.reset();
  EXPECT_FALSE(workspace_cli_new(fs::path("/data"), host).executable.has_value());
}

TEST(WorkspaceCliNew, ConfigFolderOnlyUnderAnAbsoluteDataFolder) {
  fakes::TempFolder dir("wscli-test");
  write_file(dir.path() / "morvane");
  HostFacts host;
  host.client_executable = dir.path() / "morvane-client";
  struct Case {
    const char* name;
    std::optional<fs::path> data;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"no data folder", std::nullopt, std::nullopt},
      {"relative", fs::path("home/u/.local/share/example.morvane"), std::nullopt},
      {"empty", fs::path(""), std::nullopt},
      {"absolute", fs::path("/home/u/.local/share/example.morvane"),
       fs::path("/home/u/.local/share/example.morvane/workspace-cli")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkspaceCli cli = workspace_cli_new(c.data, host);
    EXPECT_EQ(cli.config_dir, c.want);
    EXPECT_EQ(cli.executable, dir.path() / "morvane");  // unaffected by the data folder
  }
}

TEST(WorkspaceCliNew, SearchPathKeepsAbsoluteEntriesInOrder) {
  struct Case {
    const char* name;
    const char* path_var;
    const char* want;
  };
  constexpr Case kCases[] = {
      {"unset or empty", "", ""},
      {"relative entry between absolute ones", "/usr/bin:bin:/opt/x", "/usr/bin:/opt/x"},
      {"leading, trailing and doubled separators", ":/a::/b:", "/a:/b"},
      {"no absolute entry", "./bin:bin:~/bin", ""},
      {"single entry", "/usr/local/bin", "/usr/local/bin"},
      {"spaces and quotes are ordinary characters", "/with space/bin:/q\"x\"", "/with space/bin:/q\"x\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join_absolute_path_entries(c.path_var), c.want);
    HostFacts host;
    host.path_var = c.path_var;
    EXPECT_EQ(workspace_cli_new(std::nullopt, host).path_env, c.want);
  }
}

TEST(WorkspaceCliNew, StartsIdleAndStopped) {
  const WorkspaceCli cli = workspace_cli_new(std::nullopt, HostFacts{});
  EXPECT_FALSE(cli.busy->load());
  auto process = cli.connector->process.lock();
  ASSERT_TRUE(process.has_value());
  EXPECT_FALSE((*process)->has_value());
  auto status = connector_status_snapshot(*cli.connector->status);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, ConnectorStatus{});
  EXPECT_EQ(status->state, ConnectorState::kStopped);
  auto keys = cli.session_keys->lock();
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE((*keys)->empty());
}

TEST(WorkspaceCliNew, CurrentHostFactsReadTheRunningProgramAndPath) {
  const HostFacts facts = current_host_facts();
  ASSERT_TRUE(facts.client_executable.has_value());
  EXPECT_TRUE(facts.client_executable->is_absolute());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*facts.client_executable)));
  EXPECT_TRUE(fs::equivalent(*facts.client_executable, "/proc/self/exe"));
  const char* path = std::getenv("PATH");
  EXPECT_EQ(facts.path_var, path == nullptr ? "" : path);
}

TEST(BusyGuard, ExactlyOneOfManyThreadsWins) {
  constexpr int kThreads = 32;
  WorkspaceCli cli;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> wins{0};
  std::atomic<int> busy{0};
  std::atomic<int> tried{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread works on its own copy, as each command does.
    threads.emplace_back([copy = workspace_cli_copy(cli), &ready, &go, &wins, &busy, &tried] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      auto guard = acquire_busy_guard(copy.busy);
      tried.fetch_add(1);
      if (guard.ok()) {
        wins.fetch_add(1);
        // Hold the flag until every thread has tried.
        while (tried.load() < kThreads) std::this_thread::yield();
      } else if (guard.error() == kBusy) {
        busy.fetch_add(1);
      }
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(busy.load(), kThreads - 1);
  EXPECT_FALSE(cli.busy->load());
  EXPECT_TRUE(acquire_busy_guard(cli.busy).ok());
}

TEST(BusyGuard, ClearsOnlyWhenTheLastReferenceGoes) {
  WorkspaceCli cli;
  std::atomic<bool> release{false};
  std::thread pipe_thread;
  {
    auto guard = acquire_busy_guard(cli.busy);
    ASSERT_TRUE(guard.ok());
    // A pipe thread of a CLI run holds a further reference.
    pipe_thread = std::thread([ref = *guard, &release]() mutable {
      while (!release.load()) std::this_thread::sleep_for(1ms);
      ref.reset();
    });
  }
  EXPECT_TRUE(cli.busy->load());
  auto second = acquire_busy_guard(workspace_cli_copy(cli).busy);
  EXPECT_EQ(second.ok() ? std::string("acquired") : second.error(), "workspace_cli_busy");
  release.store(true);
  pipe_thread.join();
  EXPECT_FALSE(cli.busy->load());
  EXPECT_TRUE(acquire_busy_guard(cli.busy).ok());
}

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
