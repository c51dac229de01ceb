// The model keys a connector start handles are never let go unwiped. This
// test program allocates through its own operator new and delete, which
// search every block freed while a connector starts for the key.

#include <malloc.h>
#include <string.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "workspace_cli/cli_fixture.h"
#include "workspace_cli/connector/connector.h"

namespace {

// Long enough that no string keeps it inline, and found nowhere else.
constexpr char kKey[] = "sk-wipe-probe-7f3a9c1e5b2d80461c9e2b7a";
std::atomic<bool> g_watching{false};
std::atomic<int> g_unwiped{0};

void* allocate(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

void release(void* block) noexcept {
  if (block == nullptr) return;
  if (g_watching.load(std::memory_order_acquire) &&
      ::memmem(block, ::malloc_usable_size(block), kKey, sizeof kKey - 1) != nullptr) {
    g_unwiped.fetch_add(1, std::memory_order_relaxed);
  }
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace workspace_cli {
namespace {

using namespace std::chrono_literals;
using workspace_cli_test::CliFolder;
using workspace_cli_test::eventually;

TEST(ConnectorKeys, NoBufferThatHeldAKeyIsFreedUnwiped) {
  // The probe itself: a key in a freed block is found.
  {
    g_watching = true;
    { const std::string dropped(kKey); }
    g_watching = false;
    ASSERT_EQ(g_unwiped.exchange(0), 1);
  }

  CliFolder f;
  f.scenario("never_exit=1\n");
  WorkspaceCli cli;
  cli.executable = f.executable();
  cli.config_dir = f.config_dir();
  cli.path_env = "/usr/bin:/bin";
  (**cli.session_keys->lock())["ep"] = kKey;
  ConnectorOptions options;
  options.guard_program = std::filesystem::path(MORVANE_GUARD_PATH);
  options.timing.connect = 60s;

  // From the command to the started connector, and a start refused while it
  // runs.
  g_watching = true;
  auto command = connector_command(cli);
  ASSERT_TRUE(command.ok()) << command.error();
  auto started = connector_start(*cli.connector, std::move(command).value(), options);
  auto again = connector_command(cli);
  ASSERT_TRUE(again.ok());
  auto refused = connector_start(*cli.connector, std::move(again).value(), options);
  g_watching = false;
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kConnectorRunning);
  EXPECT_EQ(g_unwiped.load(), 0);

  // The connector got the key all the same.
  ASSERT_TRUE(eventually([&] { return !f.one("pid").empty(); }, 10s));
  const std::string variable = desktop_key_variable_name("ep") + "=" + kKey;
  bool seen = false;
  for (const auto& entry : f.values("env")) seen = seen || entry == variable;
  EXPECT_TRUE(seen);
  ASSERT_TRUE(connector_stop(*cli.connector).ok());
}

}  // namespace
}  // namespace workspace_cli
