/*
 * Checks the workspace commands that answer at once, availability and connector status, together
 * with the writers that turn their answers into JSON for the page. A test builds a WorkspaceCli by
 * hand, sets the paths, the held status or the busy flag directly, calls a command as a given
 * window, and compares the exact text or error code. No program is run and no dialog is shown. The
 * held status sits behind a lock that a test can poison, which is how the failure path and the
 * order of the checks are made visible.
 */
#include "workspace_cli/commands_sync.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_webview.h"

namespace workspace_cli {
namespace {

// Host of the hosted page. A main window on https at this host is accepted further down, while one
// at another host is refused.
constexpr char kHost[] = "morvane.example";

// Built on the first call and then shared by the tests as a const reference, so no test can leave
// it changed for the next one.
const fakes::FakeWebview& builtin_window() {
  static const fakes::FakeWebview window("main", "morvane://localhost/index.html");
  return window;
}

// The missing program outranks the missing folder: with neither set, the reason is
// workspace_cli_unavailable, the same as with the folder alone. The folder's own reason appears
// only once a program is set, and executable_source then already reads "sidecar" although
// available is still false.
TEST(WorkspaceCliAvailability, RowsFollowTheProgramAndTheConfigFolder) {
  struct Case {
    const char* name;
    bool has_program;
    bool has_config;
    const char* json;
  };
  // The expected text is compared byte for byte, so the order of the keys counts as well as their
  // values. Adjacent raw strings join without a gap.
  constexpr Case kCases[] = {
      {.name = "no program, no folder", .has_program = false, .has_config = false,
       .json = R"({"available":false,"init_supported":false,"connector_supported":false,)"
               R"("configuration_supported":false,"link_supported":false,"capabilities_supported":false,)"
               R"("reason":"workspace_cli_unavailable","limitation":"workspace_cli_local_consent_required",)"
               R"("executable_source":"unavailable","model_key_persistence":"session_only"})"},
      {.name = "no program, folder known", .has_program = false, .has_config = true,
       .json = R"({"available":false,"init_supported":false,"connector_supported":false,)"
               R"("configuration_supported":false,"link_supported":false,"capabilities_supported":false,)"
               R"("reason":"workspace_cli_unavailable","limitation":"workspace_cli_local_consent_required",)"
               R"("executable_source":"unavailable","model_key_persistence":"session_only"})"},
      {.name = "program, no folder", .has_program = true, .has_config = false,
       .json = R"({"available":false,"init_supported":false,"connector_supported":false,)"
               R"("configuration_supported":false,"link_supported":false,"capabilities_supported":false,)"
               R"("reason":"workspace_cli_config_unavailable","limitation":"workspace_cli_local_consent_required",)"
               R"("executable_source":"sidecar","model_key_persistence":"session_only"})"},
      {.name = "program and folder", .has_program = true, .has_config = true,
       .json = R"({"available":true,"init_supported":true,"connector_supported":true,)"
               R"("configuration_supported":true,"link_supported":true,"capabilities_supported":true,)"
               R"("reason":"workspace_cli_windows_config_connect_only",)"
               R"("limitation":"workspace_cli_local_consent_required",)"
               R"("executable_source":"sidecar","model_key_persistence":"session_only"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WorkspaceCli cli;
    // The test creates neither path. The rows expect an answer that depends on which fields are
    // set, not on files found at those places.
    if (c.has_program) cli.executable = std::filesystem::path("/opt/morvane/morvane");
    if (c.has_config) cli.config_dir = std::filesystem::path("/home/u/.local/share/example.morvane/workspace-cli");
    auto a = workspace_cli_availability(builtin_window(), cli, kHost);
    // A failed call puts its error code into the comparison, so the mismatch shows the code and
    // the result is never read without a value.
    EXPECT_EQ(a.ok() ? write_availability_json(*a) : a.error(), c.json);
  }
}

// A default value already writes complete JSON: an unset reason becomes null, while the unset
// strings become "". Text that JSON cannot carry as it stands is replaced or escaped instead of
// failing the writer.
TEST(WorkspaceCliAvailability, WriterNeverFails) {
  CliAvailability a;
  EXPECT_EQ(write_availability_json(a),
            R"({"available":false,"init_supported":false,"connector_supported":false,)"
            R"("configuration_supported":false,"link_supported":false,"capabilities_supported":false,)"
            R"("reason":null,"limitation":"","executable_source":"","model_key_persistence":""})");
  a.reason = "bad\xff\"\n";
  a.limitation = "\x01";
  const std::string json = write_availability_json(a);
  EXPECT_NE(json.find(R"("reason":"bad)" "\xEF\xBF\xBD" R"(\"\n")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("limitation":"\u0001")"), std::string::npos) << json;
}

// The page sees "running" only when the state is kConnected and both flags are true. If either
// flag is false, the same state is written as "stopped", so a half-updated status never looks
// usable. The starting, stopping and failed rows keep their own words.
TEST(WriteConnectorStateJson, MapsTheHeldStateForThePage) {
  struct Case {
    const char* name;
    ConnectorStatus status;
    const char* json;
  };
  // The status values are positional: error, state, active, connected. Swapping the last two would
  // still compile and would exchange the meaning of the "not active" and "not connected" rows.
  const Case cases[] = {
      {.name = "initial", .status = {}, .json = R"({"state":"stopped","error":null})"},
      {.name = "starting", .status = {std::nullopt, ConnectorState::kStarting, true, false},
       .json = R"({"state":"starting","error":null})"},
      {.name = "connected and both flags", .status = {std::nullopt, ConnectorState::kConnected, true, true},
       .json = R"({"state":"running","error":null})"},
      {.name = "connected, not active", .status = {std::nullopt, ConnectorState::kConnected, false, true},
       .json = R"({"state":"stopped","error":null})"},
      {.name = "connected, not connected", .status = {std::nullopt, ConnectorState::kConnected, true, false},
       .json = R"({"state":"stopped","error":null})"},
      {.name = "stopping", .status = {std::nullopt, ConnectorState::kStopping, true, false},
       .json = R"({"state":"stopping","error":null})"},
      {.name = "failed with its code",
       .status = {std::string("workspace_cli_connection_timeout"), ConnectorState::kFailed, false, false},
       .json = R"({"state":"failed","error":"workspace_cli_connection_timeout"})"},
      {.name = "stopped after a stop request", .status = {std::nullopt, ConnectorState::kStopped, false, false},
       .json = R"({"state":"stopped","error":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_connector_state_json(c.status), c.json);
  }
}

// The status is changed through the lock between two calls, and the second call must report the
// change. This shows that the command reads the held status each time and passes the error code on
// with it.
TEST(WorkspaceCliConnectorStatus, AnswersACopyOfTheHeldStatus) {
  WorkspaceCli cli;
  auto initial = workspace_cli_connector_status(builtin_window(), cli, kHost);
  ASSERT_TRUE(initial.ok()) << initial.error();
  EXPECT_EQ(write_connector_state_json(*initial), R"({"state":"stopped","error":null})");

  **cli.connector->status->lock() =
      ConnectorStatus{std::string("workspace_cli_connector_exited"), ConnectorState::kFailed, false, false};
  // This caller is the hosted page instead of the built-in one, so the test also covers the second
  // accepted kind of address.
  const fakes::FakeWebview hosted("main", "https://morvane.example/workspace");
  auto failed = workspace_cli_connector_status(hosted, cli, kHost);
  ASSERT_TRUE(failed.ok()) << failed.error();
  EXPECT_EQ(write_connector_state_json(*failed), R"({"state":"failed","error":"workspace_cli_connector_exited"})");
}

TEST(WorkspaceCliConnectorStatus, BrokenStatusLockIsStateUnavailable) {
  WorkspaceCli cli;
  // What lock() returns lives only to the end of this statement, so the command below meets a
  // poisoned lock, not one still held by the test.
  cli.connector->status->lock()->poison();
  auto r = workspace_cli_connector_status(builtin_window(), cli, kHost);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "workspace_cli_state_unavailable");
  // Availability takes no lock and still answers.
  EXPECT_TRUE(workspace_cli_availability(builtin_window(), cli, kHost).ok());
}

TEST(WorkspaceSyncCommands, RefuseForeignCallersBeforeAnythingElse) {
  WorkspaceCli cli;
  cli.executable = std::filesystem::path("/opt/morvane/morvane");
  // A broken lock would answer another code: the caller check comes first.
  cli.connector->status->lock()->poison();
  // Each caller is wrong in one respect only: the first has an accepted address but another window
  // label, the second has the accepted label but a foreign host. Both must match, so neither check
  // can stand in for the other.
  const fakes::FakeWebview other_window("settings", "morvane://localhost/index.html");
  const fakes::FakeWebview foreign_page("main", "https://evil.test/workspace");
  for (const fakes::FakeWebview* w : {&other_window, &foreign_page}) {
    EXPECT_EQ(workspace_cli_availability(*w, cli, kHost).error(), "workspace_cli_origin_denied");
    EXPECT_EQ(workspace_cli_connector_status(*w, cli, kHost).error(), "workspace_cli_origin_denied");
  }
}

// The guard is taken through the copy, yet the flag is read through the original at the end. That
// holds only if workspace_cli_copy shares the busy flag instead of duplicating it.
TEST(WorkspaceSyncCommands, AnswerWhileAnotherCommandHoldsTheBusyFlag) {
  WorkspaceCli cli;
  WorkspaceCli copy = workspace_cli_copy(cli);
  // The guard has to stay in scope until the last line, since the flag is expected to be still set
  // after both commands have answered.
  auto guard = acquire_busy_guard(copy.busy);
  ASSERT_TRUE(guard.ok());
  EXPECT_TRUE(workspace_cli_availability(builtin_window(), cli, kHost).ok());
  EXPECT_TRUE(workspace_cli_connector_status(builtin_window(), cli, kHost).ok());
  EXPECT_TRUE(cli.busy->load());
}

}  // namespace
}  // namespace workspace_cli
