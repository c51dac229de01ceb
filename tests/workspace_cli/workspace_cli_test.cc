/*
 * Checks how a WorkspaceCli is built from a data folder and a set of host facts, how a key's
 * variable name is formed, and how the busy flag is shared. Host facts are passed in, so temporary
 * folders can play the installation; one test reads the real facts of the running program. The
 * busy tests use threads, since copies of a WorkspaceCli share one flag, which stays set until the
 * last reference to its guard is gone.
 */
#include "workspace_cli/workspace_cli.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/temp_folder.h"
#include "platform/env.h"

namespace workspace_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The temporary stream closes at the end of the statement, so the file is complete on return. The
// parent folder must exist already, as a failed open goes unnoticed here. No execute permission is
// set, and the tests expect the file to be accepted without it.
void write_file(const fs::path& p) {
  std::ofstream(p) << "#!/bin/sh\n";
}

// The program is looked for as "morvane" in the client's folder. No case creates the client file
// itself, so the lookup must not depend on its presence.
TEST(WorkspaceCliNew, KeepsOnlyARegularProgramBesideTheClient) {
  struct Case {
    const char* name;
    // Prepares the folders under `root`; answers the client's own path.
    std::function<fs::path(const fs::path& root)> setup;
    // The expected executable relative to `root`, or nullptr for absent.
    const char* want;
  };
  // A link is refused as the program itself but followed in the folder part: linked/morvane-client
  // leads to real/morvane. A hard link is accepted because it is an ordinary directory entry for a
  // regular file.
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
         // The target is a valid program, so the refusal can only come from the link.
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
    // A new folder for each case, so no files carry over.
    fakes::TempFolder dir("wscli-test");
    HostFacts host;
    host.client_executable = c.setup(dir.path());
    const WorkspaceCli cli = workspace_cli_new(fs::path("/data"), host);
    const std::optional<fs::path> want =
        c.want == nullptr ? std::nullopt : std::optional<fs::path>(dir.path() / c.want);
    EXPECT_EQ(cli.executable, want);
  }
}

// Here a file named morvane does lie in the current folder, so a relative client path would find
// it if it were resolved. It must be refused before that.
TEST(WorkspaceCliNew, UnknownOrRelativeClientPathLeavesTheProgramAbsent) {
  fakes::TempFolder dir("wscli-test");
  write_file(dir.path() / "morvane");
  const fs::path old_cwd = fs::current_path();
  // The current folder belongs to the whole process. It is restored before the temporary folder
  // goes away, and the check between uses EXPECT so that the restoring line is reached even on
  // failure.
  fs::current_path(dir.path());
  HostFacts host;
  host.client_executable = fs::path("morvane-client");
  EXPECT_FALSE(workspace_cli_new(fs::path("/data"), host).executable.has_value());
  fs::current_path(old_cwd);
  host.client_executable.reset();
  EXPECT_FALSE(workspace_cli_new(fs::path("/data"), host).executable.has_value());
}

// The executable is valid in every row, so the rows differ only in the data folder. An empty path
// counts as relative and gives no config folder.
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

// Empty and relative entries are dropped and the rest rejoined: "/usr/bin:bin:/opt/x" becomes
// "/usr/bin:/opt/x". "~/bin" is not expanded, so it counts as relative.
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
    EXPECT_EQ(platform::env::join_absolute_path_entries(c.path_var), c.want);
    HostFacts host;
    host.path_var = c.path_var;
    // The same table checks the stored value, which ties the constructor to the helper's rules.
    EXPECT_EQ(workspace_cli_new(std::nullopt, host).path_env, c.want);
  }
}

TEST(WorkspaceCliNew, StartsIdleAndStopped) {
  const WorkspaceCli cli = workspace_cli_new(std::nullopt, HostFacts{});
  EXPECT_FALSE(cli.busy->load());
  auto process = cli.connector->process.lock();
  ASSERT_TRUE(process.has_value());
  // The outer optional says the lock was obtained; the inner one, reached through it, is the
  // process, absent at the start.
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
  // symlink_status does not follow links, so the path must name the program file itself and not a
  // link to it, such as /proc/self/exe.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*facts.client_executable)));
  // Compares the identity of the files, not the spelling of the paths.
  EXPECT_TRUE(fs::equivalent(*facts.client_executable, "/proc/self/exe"));
  const char* path = std::getenv("PATH");
  EXPECT_EQ(facts.path_var, path == nullptr ? "" : path);
}

TEST(KeyVariableName, UpperCaseHexOfTheDigest) {
  const std::string name = desktop_key_variable_name("abc");
  EXPECT_EQ(name, "MORVANE_DESKTOP_KEY_BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  // The prefix has 20 characters and a SHA-256 digest has 64 hex digits.
  EXPECT_EQ(name.size(), 84u);
}

// The threads wait at a common start so that their attempts overlap as much as possible.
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
      // Counted after the attempt, win or lose. The winner keeps its guard until this reaches 32;
      // otherwise a late thread could find the flag free and win too.
      tried.fetch_add(1);
      if (guard.ok()) {
        wins.fetch_add(1);
        // Hold the flag until every thread has tried.
        while (tried.load() < kThreads) std::this_thread::yield();
      } else if (guard.error() == kBusy) {
        // Any other error is counted nowhere, so the total of 31 below would fail.
        busy.fetch_add(1);
      }
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(busy.load(), kThreads - 1);
  // Each guard ended with its thread's function, and all threads are joined, so the flag must be
  // clear.
  EXPECT_FALSE(cli.busy->load());
  EXPECT_TRUE(acquire_busy_guard(cli.busy).ok());
}

TEST(BusyGuard, ClearsOnlyWhenTheLastReferenceGoes) {
  WorkspaceCli cli;
  std::atomic<bool> release{false};
  // Declared outside the block so that the thread can outlive the guard and still be joined.
  std::thread pipe_thread;
  {
    auto guard = acquire_busy_guard(cli.busy);
    ASSERT_TRUE(guard.ok());
    // A pipe thread of a CLI run holds a further reference.
    pipe_thread = std::thread([ref = *guard, &release]() mutable {
      while (!release.load()) std::this_thread::sleep_for(1ms);
      // Drops the last reference explicitly; changing the captured copy is why the lambda is
      // mutable.
      ref.reset();
    });
  }
  // The guard of the block above is gone, yet the thread's copy keeps the flag set.
  EXPECT_TRUE(cli.busy->load());
  auto second = acquire_busy_guard(workspace_cli_copy(cli).busy);
  // Spells out the text of the error, so a change to the constant's value is noticed.
  EXPECT_EQ(second.ok() ? std::string("acquired") : second.error(), "workspace_cli_busy");
  release.store(true);
  pipe_thread.join();
  // Checked after the join, which guarantees that the thread has released its reference.
  EXPECT_FALSE(cli.busy->load());
  EXPECT_TRUE(acquire_busy_guard(cli.busy).ok());
}

}  // namespace
}  // namespace workspace_cli
