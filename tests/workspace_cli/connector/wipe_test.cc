// The model keys a connector start handles are never let go unwiped. This
// test program allocates through its own operator new and delete, which
// search every block freed while a connector starts for the key.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "workspace_cli/cli_fixture.h"
#include "workspace_cli/connector/connector.h"
#include "workspace_cli/wipe_probe.h"

namespace {

// Long enough that no string keeps it inline, and found nowhere else.
constexpr char kKey[] = "sk-wipe-probe-7f3a9c1e5b2d80461c9e2b7a";

}  // namespace

namespace workspace_cli {
namespace {

using namespace std::chrono_literals;
using workspace_cli_test::CliFolder;
using workspace_cli_test::eventually;

TEST(ConnectorKeys, NoBufferThatHeldAKeyIsFreedUnwiped) {
  // The probe itself: a key in a freed block is found.
  {
    wipe_probe::watch({kKey});
    { const std::string dropped(kKey); }
    ASSERT_EQ(wipe_probe::stop(), 1);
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
  wipe_probe::watch({kKey});
  auto command = connector_command(cli);
  ASSERT_TRUE(command.ok()) << command.error();
  auto started = connector_start(*cli.connector, std::move(command).value(), options);
  auto again = connector_command(cli);
  ASSERT_TRUE(again.ok());
  auto refused = connector_start(*cli.connector, std::move(again).value(), options);
  const int unwiped = wipe_probe::stop();
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kConnectorRunning);
  EXPECT_EQ(unwiped, 0);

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
