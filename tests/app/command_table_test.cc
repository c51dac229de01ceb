#include "app/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/access_tables.h"
#include "config/manifests.h"

namespace {

// The command table is the one list of own commands: every row's name is
// its own, and the access tables grant exactly those names (besides the
// plug-in keys), with the application's manifest naming each of them.
TEST(CommandTableRows, NamesAreUniqueAndAreTheAccessTablesOwnKeys) {
  const auto rows = app::command_table();
  ASSERT_EQ(rows.size(), 22u);
  std::set<std::string> names;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(names.insert(std::string(row.name)).second) << "repeated";
  }
  ASSERT_EQ(app::command_names().size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(app::command_names()[i], rows[i].name);

  const config::AccessTables tables = config::build_access_tables("morvane.example", app::command_names());
  std::set<std::string> own_keys;
  std::set<std::string> plugin_keys;
  for (const auto& [key, entries] : tables.allowed_commands) {
    (key.starts_with("plugin:") ? plugin_keys : own_keys).insert(key);
  }
  EXPECT_EQ(own_keys, names);
  EXPECT_EQ(plugin_keys, std::set<std::string>(config::kGrantedPluginCommands.begin(),
                                               config::kGrantedPluginCommands.end()));

  const auto* manifest = config::find_manifest(tables, config::kAppManifestKey);
  ASSERT_NE(manifest, nullptr);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto* allow = config::find_permission(*manifest, config::allow_permission_of(name));
    const auto* deny = config::find_permission(*manifest, config::deny_permission_of(name));
    ASSERT_NE(allow, nullptr);
    ASSERT_NE(deny, nullptr);
    EXPECT_EQ(allow->allowed_commands, std::vector<std::string>{name});
    EXPECT_EQ(deny->denied_commands, std::vector<std::string>{name});
  }
}

// The rows stand in table order, the store's, the workspace's (its core's
// and its folders' runs of rows interleaved) and the sandbox's: a row's
// place is its number.
TEST(CommandTableRows, StandInTableOrder) {
  const std::vector<std::string_view> kWant = {
      "store_get", "store_set", "store_list", "store_delete",
      "workspace_cli_availability", "workspace_cli_connector_status", "workspace_cli_status",
      "workspace_cli_init", "workspace_cli_link", "workspace_cli_unlink", "workspace_cli_configure",
      "workspace_cli_allow", "workspace_cli_import", "workspace_cli_approvals", "workspace_cli_review_approval",
      "workspace_cli_connector_start", "workspace_cli_connector_stop",
      "local_sandbox_prepare", "local_sandbox_status", "local_sandbox_start", "local_sandbox_stop",
      "local_sandbox_turn"};
  const auto names = app::command_names();
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), kWant);
}

// The six synchronous rows come first and carry their bodies, and an
// abnormal end that the dispatch answers when a body throws (the store's
// "store_failed", the workspace state code); the sixteen asynchronous ones
// carry an abnormal end, and a body only once their subsystem has one. Both
// kinds of body have the same shape: the mode says where it runs.
TEST(CommandTableRows, ModesBodiesAndAbnormalEnds) {
  const auto rows = app::command_table();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(std::string(row.name));
    if (i < 6) {
      EXPECT_EQ(row.mode, command::Mode::kSync);
      EXPECT_NE(row.body, nullptr);
      EXPECT_EQ(row.abnormal_end.answer().json,
                i < 4 ? "\"store_failed\"" : "\"workspace_cli_state_unavailable\"");
      EXPECT_FALSE(app::command_failure_answer(row.name).has_value());
    } else {
      EXPECT_EQ(row.mode, command::Mode::kAsync);
      EXPECT_FALSE(row.abnormal_end.empty());
      EXPECT_TRUE(app::command_failure_answer(row.name).has_value());
      EXPECT_EQ(app::command_reads_inputs(row.name), row.reads_inputs);
    }
  }
}

}  // namespace
