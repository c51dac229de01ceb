/*
 * Checks when fill_key_availability reports a key for an endpoint: its variable must be exactly
 * what desktop_key_variable_name derives from the endpoint's own name, and the session must hold a
 * key under that same name.
 */
#include <gtest/gtest.h>

#include <cctype>

#include <string>
#include <thread>

#include "platform/crypto.h"
#include "workspace_cli/runner.h"
#include "workspace_cli/status.h"

namespace workspace_cli {
namespace {

EndpointStatus endpoint(std::string name, std::string env) {
  EndpointStatus e;
  e.name = std::move(name);
  e.api_key_env = std::move(env);
  e.requires_key = !e.api_key_env.empty();
  return e;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(FillKeyAvailability, OnlyTheExactNameWithAnImportedKey) {
  WorkspaceCli cli;
  {
    // The guard must be gone before fill_key_availability runs, because that call takes the same
    // lock.
    auto keys = cli.session_keys->lock();
    ASSERT_TRUE(keys);
    (**keys)["main"] = "k1";
    (**keys)["lower"] = "k2";
    (**keys)["other"] = "k3";
  }
  const std::string main_var = desktop_key_variable_name("main");
  const std::string prefix = kDesktopKeyPrefix;
  WorkspaceStatus status;
  // The "lower" row keeps the prefix and changes just the case of the rest; the last row has an
  // empty variable, so the stored key for "main" doesn't count.
  status.endpoints = {
      endpoint("main", main_var),
      endpoint("lower", prefix + lower(desktop_key_variable_name("lower").substr(prefix.size()))),
      endpoint("other", "OPENAI_API_KEY"),
      endpoint("nokey", desktop_key_variable_name("nokey")),
      endpoint("Main", desktop_key_variable_name("Main")),  // a key exists only for "main"
      endpoint("main", ""),
  };
  auto filled = fill_key_availability(cli, status);
  ASSERT_TRUE(filled.ok()) << filled.error();
  std::vector<bool> got;
  for (const auto& e : filled->endpoints) got.push_back(e.key_available);
  EXPECT_EQ(got, (std::vector<bool>{true, false, false, false, false, false}));
}

TEST(FillKeyAvailability, BrokenLockDropsTheRecord) {
  WorkspaceCli cli;
  {
    auto keys = cli.session_keys->lock();
    ASSERT_TRUE(keys);
    // Poisoning outlives the guard, so the call fails even with no endpoints to fill.
    keys->poison();
  }
  auto filled = fill_key_availability(cli, WorkspaceStatus{});
  ASSERT_FALSE(filled.ok());
  EXPECT_EQ(filled.error(), kStateUnavailable);
}

}  // namespace
}  // namespace workspace_cli
