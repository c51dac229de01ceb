/*
 * Runs the set-up hook against a fake application and checks that a step that fails does not keep
 * the later steps from running. Each case sets the environment, prepares the disk, builds a new
 * FakeApp and calls the hook, in that order. The outcome is then read from two places: the states
 * left in the app's registry, and the look-ups and navigations the fake recorded. The remaining
 * tests look at the assembled application builder, at its plugin order and at the optional extras
 * it carries.
 */
#include "app/setup_hook.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/run.h"
#include "fakes/fake_dialogs.h"
#include "fakes/fake_webview.h"
#include "fakes/temp_folder.h"
#include "kv_store/kv_store.h"
#include "local_sandbox/state.h"
#include "workspace_cli/workspace_cli.h"

namespace {

namespace fs = std::filesystem;

// Goes into the fake's configuration and also into the data folder paths the test expects, so both
// sides use one value.
constexpr char kIdentifier[] = "test.morvane";

// The application as the set-up hook sees it: a registry, a context with
// the identifier, and at most one web view, labelled as the test says.
class FakeApp final : public platform::AppHandle {
 public:
  // Without a label webview_ stays null and every look-up answers null. navigation_fails changes
  // only the answer of webview_navigate, not what it records.
  FakeApp(std::optional<std::string> webview_label, bool navigation_fails)
      : navigation_fails_(navigation_fails) {
    context_.config.identifier = kIdentifier;
    if (webview_label) {
      webview_ = std::make_shared<fakes::FakeWebview>(*webview_label, std::string("morvane://localhost/index.html"));
    }
  }

  const config::AppContext& context() const override { return context_; }
  platform::StateRegistry& state() override { return registry_; }
  void request_exit(int) override {}
  void request_restart() override {}
  void prepare_for_external_exit() override {}
  // The signature promises not to return, so the fake ends the test program if this is ever
  // reached.
  [[noreturn]] void exit_process(int) override { std::abort(); }
  std::shared_ptr<platform::WebviewRef> find_webview_window(std::string_view label) override {
    // Recorded before the match is tried, so a look-up that finds nothing still leaves its trace.
    // The cases without a window "main" depend on this.
    asked_.emplace_back(label);
    return webview_ && webview_->label() == label ? webview_ : nullptr;
  }
  base::Result<void> webview_navigate(platform::WebviewRef& webview, const std::string& url) override {
    navigations_.push_back(webview.label() + " " + url);
    if (navigation_fails_) return base::err("the web view is gone");
    return base::ok();
  }

  std::vector<std::string> asked_;
  std::vector<std::string> navigations_;

 private:
  config::AppContext context_;
  platform::StateRegistry registry_;
  std::shared_ptr<fakes::FakeWebview> webview_;
  bool navigation_fails_;
};

// Sets (or, with nullopt, removes) an environment variable for its life.
class ScopedEnv {
 public:
  // Keeps the pointer to the name, not a copy, so the name must outlive this object; the string
  // literals passed below do.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is removed again, not left as an empty string, since the two
  // are different to a reader of the environment.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, perhaps over a newer value.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Condenses the store's condition into one string a case can name. A working store writes "v" and
// reads it back, giving "v"; a store that refuses gives the error text of the first call that
// failed; a missing registration gives "not registered".
std::string store_answer(platform::StateRegistry& registry) {
  auto store = registry.get<kv_store::StoreState>();
  if (!store) return "not registered";
  auto set = kv_store::store_set(*store, "n", "k", "v");
  if (!set.ok()) return set.error();
  auto got = kv_store::store_get(*store, "n", "k");
  if (!got.ok()) return got.error();
  return got.value().value_or("(none)");
}

TEST(SetupHook, EveryFailureOnTheWayIsDroppedAndTheNextStepRuns) {
  const fakes::TempFolder folder("setup_hook_test");
  const fs::path& root = folder.path();
  const std::string start_page = "https://morvane.example/workspace";
  struct Case {
    const char* name;
    std::optional<std::string> xdg_data_home, home;
    // Receives the data folder's path after the leftovers of earlier cases are removed, and may
    // put an obstacle there.
    std::function<void(const fs::path& data_dir)> prepare;  // before the hook
    std::optional<std::string> webview_label;
    bool navigation_fails;
    const char* store;         // store_answer after the hook
    // Independent of the store: where the environment names a usable folder this stays true, even
    // when the database or the folder itself cannot be made.
    bool cli_has_config_dir;
    // True when the navigation was tried, whether or not it succeeded; the case "the navigation
    // fails" has it true.
    bool navigated;
  };
  const auto nothing = [](const fs::path&) {};
  const std::string home = root.string();
  const Case cases[] = {
      {.name = "everything in place", .xdg_data_home = home, .home = std::nullopt, .prepare = nothing,
       .webview_label = "main", .navigation_fails = false, .store = "v", .cli_has_config_dir = true, .navigated = true},
      {.name = "the folder from HOME", .xdg_data_home = std::nullopt, .home = home, .prepare = nothing,
       .webview_label = "main", .navigation_fails = false, .store = "v", .cli_has_config_dir = true, .navigated = true},
      {.name = "no data folder", .xdg_data_home = std::nullopt, .home = std::nullopt, .prepare = nothing,
       .webview_label = "main", .navigation_fails = false, .store = kv_store::kStoreUnavailable,
       .cli_has_config_dir = false, .navigated = true},
      {.name = "only relative folders", .xdg_data_home = std::string("rel/data"), .home = std::string("rel"),
       .prepare = nothing, .webview_label = "main", .navigation_fails = false, .store = kv_store::kStoreUnavailable,
       .cli_has_config_dir = false, .navigated = true},
      {.name = "the database is a folder", .xdg_data_home = home, .home = std::nullopt,
       .prepare = [](const fs::path& dir) { fs::create_directories(dir / "morvane.sqlite3"); }, .webview_label = "main",
       .navigation_fails = false, .store = kv_store::kStoreUnavailable, .cli_has_config_dir = true, .navigated = true},
      {.name = "the database is not a database", .xdg_data_home = home, .home = std::nullopt,
       .prepare = [](const fs::path& dir) {
         // The folder has to be there first, as ofstream creates a file but no folders.
         fs::create_directories(dir);
         std::ofstream(dir / "morvane.sqlite3") << std::string(4096, 'x');
       },
       .webview_label = "main", .navigation_fails = false, .store = kv_store::kStoreUnavailable,
       .cli_has_config_dir = true, .navigated = true},
      {.name = "the data folder cannot be made", .xdg_data_home = home, .home = std::nullopt,
       .prepare = [](const fs::path& dir) { std::ofstream(dir) << "a file where the folder goes"; },
       .webview_label = "main", .navigation_fails = false, .store = kv_store::kStoreUnavailable,
       .cli_has_config_dir = true, .navigated = true},
      {.name = "no window main", .xdg_data_home = home, .home = std::nullopt, .prepare = nothing,
       .webview_label = "other", .navigation_fails = false, .store = "v", .cli_has_config_dir = true,
       .navigated = false},
      {.name = "no window at all", .xdg_data_home = home, .home = std::nullopt, .prepare = nothing,
       .webview_label = std::nullopt, .navigation_fails = false, .store = "v", .cli_has_config_dir = true,
       .navigated = false},
      {.name = "the navigation fails", .xdg_data_home = home, .home = std::nullopt, .prepare = nothing,
       .webview_label = "main", .navigation_fails = true, .store = "v", .cli_has_config_dir = true, .navigated = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both guards last to the end of the iteration, so the hook and the checks after it see the
    // same environment. They are declared before the app and so outlive it.
    const ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
    const ScopedEnv home_env("HOME", c.home);
    std::error_code ec;
    // All cases share one root, so a database or an obstacle left by one would change the next.
    // The error_code overload keeps a failed removal from throwing.
    fs::remove_all(root / kIdentifier, ec);
    fs::remove_all(root / ".local", ec);
    // With XDG_DATA_HOME set to the root this is root/test.morvane; from HOME alone it is
    // root/.local/share/test.morvane. In the two cases without a usable folder the path is
    // computed but not compared with anything.
    const fs::path data_dir = c.xdg_data_home ? root / kIdentifier : root / ".local" / "share" / kIdentifier;
    c.prepare(data_dir);

    // A new app for each case starts with an empty registry and empty records.
    FakeApp app(c.webview_label, c.navigation_fails);
    // The hook reports success in every case, including those where a step fails.
    EXPECT_TRUE(app::setup_hook(app).ok());

    // Where the database cannot be opened, the store is still expected to be registered and to
    // answer kStoreUnavailable, not to be absent.
    EXPECT_EQ(store_answer(app.state()), c.store);
    EXPECT_NE(app.state().get<local_sandbox::LocalSandboxState>(), nullptr);
    auto cli = app.state().get<workspace_cli::WorkspaceCli>();
    // Fatal, because the lines below dereference cli.
    ASSERT_NE(cli, nullptr);
    if (c.cli_has_config_dir) {
      EXPECT_EQ(cli->config_dir, std::optional<fs::path>(data_dir / workspace_cli::kConfigFolderName));
    } else {
      EXPECT_FALSE(cli->config_dir.has_value());
    }
    EXPECT_FALSE(cli->busy->load());
    // Exactly one look-up, for "main", whichever window the case has.
    EXPECT_EQ(app.asked_, std::vector<std::string>{"main"});
    EXPECT_EQ(app.navigations_,
              c.navigated ? std::vector<std::string>{"main " + start_page} : std::vector<std::string>{});
  }
}

TEST(AppAssembly, ThePluginsInTheirOrderEachOnce) {
  const platform::AppBuilder builder = app::assemble_app_builder(std::make_shared<fakes::FakeDialogs>());
  const char* const want[] = {"updater", "process", "dialog"};
  // Fatal, because the loop indexes the plugins up to the length of want.
  ASSERT_EQ(builder.plugins().size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(builder.plugins()[i]->name(), want[i]);
  }
}

// The shipping client adds nothing: no trust beyond the system store, and
// nothing that sees its web views, its launch key or its dialogs. What a
// build does add reaches the builder.
TEST(AppAssembly, TheShippingBuildAddsNothingAndABuildsExtrasReachTheBuilder) {
  const app::BuildOptions shipping = app::build_options();
  EXPECT_FALSE(shipping.app.prepare_web_context);
  EXPECT_FALSE(shipping.app.extend_content_manager);
  EXPECT_FALSE(shipping.app.see_launch_key);
  EXPECT_FALSE(shipping.on_message_dialog_shown);
  EXPECT_EQ(shipping.https_ca_file, "");
  const platform::AppBuilder plain = app::assemble_app_builder(std::make_shared<fakes::FakeDialogs>(), shipping);
  EXPECT_FALSE(plain.extras().prepare_web_context);
  EXPECT_FALSE(plain.extras().extend_content_manager);
  EXPECT_FALSE(plain.extras().see_launch_key);

  app::BuildOptions extra;
  std::string seen;
  // The callback holds a reference to seen, which is declared before the builder and so outlives
  // it.
  extra.app.see_launch_key = [&seen](const std::string& key) { seen = key; };
  const platform::AppBuilder built = app::assemble_app_builder(std::make_shared<fakes::FakeDialogs>(), extra);
  ASSERT_TRUE(built.extras().see_launch_key);
  // The test calls the callback itself: this shows that it was carried into the builder, not when
  // the builder would call it.
  built.extras().see_launch_key(built.launch_key());
  EXPECT_EQ(seen, built.launch_key());
  // An extra that was not set stays unset beside one that was.
  EXPECT_FALSE(built.extras().prepare_web_context);
}

}  // namespace
