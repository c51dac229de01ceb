#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/dispatch.h"
#include "app/run.h"
#include "base/json_writer.h"
#include "fakes/fake_dialogs.h"
#include "fakes/fake_webview.h"
#include "fakes/temp_folder.h"
#include "kv_store/kv_store.h"
#include "local_sandbox/state.h"
#include "workspace_cli/workspace_cli.h"

namespace {

using platform::InvokeAnswer;

TEST(CommandTable, MatchesEveryNameAtItsRowAndNothingNear) {
  for (size_t i = 0; i < app::command_names().size(); ++i) {
    SCOPED_TRACE(std::string(app::command_names()[i]));
    EXPECT_EQ(app::match_command(app::command_names()[i]), i);
  }
  const char* misses[] = {"Store_get", "store_get ", " store_get", "store-get", "store_ge", "store_gets",
                          "STORE_GET", "local_sandbox_xxxx", "workspace_cli_connector_statux", "", "plugin:app|version"};
  for (const char* m : misses) {
    SCOPED_TRACE(m);
    EXPECT_FALSE(app::match_command(m).has_value());
  }
  EXPECT_FALSE(app::match_command(std::string_view("store_get\0", 10)).has_value());
}

// A call as the bridge hands it on, with its answers collected.
struct Call {
  explicit Call(platform::StateRegistry* r) : registry(r) {}
  platform::StateRegistry* registry;
  std::shared_ptr<fakes::FakeWebview> webview =
      std::make_shared<fakes::FakeWebview>("main", std::string("morvane://localhost/index.html"));
  std::vector<InvokeAnswer> answers;

  platform::InvokeRequest request(const std::string& command, nlohmann::json payload) {
    platform::InvokeRequest r;
    r.message.webview = webview;
    r.message.command = command;
    r.message.payload = platform::Payload(std::move(payload));
    r.message.state = registry;
    r.resolver.webview = webview;
    r.resolver.slot = std::make_shared<platform::AnswerSlot>();
    r.resolver.slot->responder = [this](InvokeAnswer a) { answers.push_back(std::move(a)); };
    r.resolver.command = command;
    return r;
  }

  // Dispatches and answers the one answer's JSON text, prefixed "ok:" or "err:".
  std::string run(const std::string& command, nlohmann::json payload) {
    answers.clear();
    EXPECT_TRUE(app::dispatch_command(request(command, std::move(payload))));
    if (answers.size() != 1) return "answers: " + std::to_string(answers.size());
    return (answers[0].kind == InvokeAnswer::Kind::kOk ? "ok:" : "err:") + answers[0].json;
  }
};

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.manage(kv_store::store_open(dir_));
    registry_.manage(std::make_shared<workspace_cli::WorkspaceCli>());
    registry_.manage(std::make_shared<local_sandbox::LocalSandboxState>());
    // Every dialog is closed unanswered.
    registry_.manage(std::shared_ptr<platform::DialogService>(std::make_shared<fakes::FakeDialogs>()));
  }

  // Dispatches `r` and waits for its one answer, from whichever thread it
  // comes; nullopt when none came within 30 s.
  static std::optional<InvokeAnswer> answer_of(platform::InvokeRequest r) {
    struct Box {
      std::mutex mu;
      std::condition_variable cv;
      std::vector<InvokeAnswer> got;
    };
    auto box = std::make_shared<Box>();
    r.resolver.slot->responder = [box](InvokeAnswer a) {
      std::lock_guard<std::mutex> l(box->mu);
      box->got.push_back(std::move(a));
      box->cv.notify_all();
    };
    EXPECT_TRUE(app::dispatch_command(std::move(r)));
    std::unique_lock<std::mutex> l(box->mu);
    if (!box->cv.wait_for(l, std::chrono::seconds(30), [&] { return !box->got.empty(); })) return std::nullopt;
    return box->got.front();
  }

  fakes::TempFolder folder_{"morvane-dispatch"};
  const std::filesystem::path dir_ = folder_.path() / "store";
  platform::StateRegistry registry_;
};

TEST_F(Dispatch, StoreCommandsAnswerJsonOrTheBareCode) {
  Call c(&registry_);
  EXPECT_EQ(c.run("store_get", {{"ns", "a"}, {"key", "b"}}), "ok:null");
  EXPECT_EQ(c.run("store_set", {{"ns", "a"}, {"key", "b"}, {"value", "q\"\n\x01"}}), "ok:null");
  EXPECT_EQ(c.run("store_set", {{"ns", "a"}, {"key", "e"}, {"value", ""}}), "ok:null");
  EXPECT_EQ(c.run("store_get", {{"ns", "a"}, {"key", "b"}, {"x", 1}}), "ok:\"q\\\"\\n\\u0001\"");
  EXPECT_EQ(c.run("store_get", {{"ns", "a"}, {"key", "e"}}), "ok:\"\"");
  EXPECT_EQ(c.run("store_list", {{"ns", "a"}}), "ok:[[\"b\",\"q\\\"\\n\\u0001\"],[\"e\",\"\"]]");
  EXPECT_EQ(c.run("store_list", {{"ns", "empty"}}), "ok:[]");
  EXPECT_EQ(c.run("store_delete", {{"ns", "a"}, {"key", "b"}}), "ok:null");
  EXPECT_EQ(c.run("store_delete", {{"ns", "a"}, {"key", "b"}}), "ok:null");
  EXPECT_EQ(c.run("store_get", {{"ns", "a"}, {"key", "b"}}), "ok:null");
  EXPECT_EQ(c.run("store_list", {{"ns", "a"}}), "ok:[[\"e\",\"\"]]");
  EXPECT_EQ(c.run("store_get", {{"ns", ""}, {"key", "b"}}), "err:\"store_invalid_key\"");
}

TEST_F(Dispatch, ArgumentFailuresUseTheFrameworkTextsInReadingOrder) {
  Call c(&registry_);
  struct Case {
    const char* name;
    const char* command;
    nlohmann::json payload;
    const char* want;
  };
  const Case cases[] = {
      {.name = "missing key", .command = "store_get", .payload = {{"ns", "a"}},
       .want = "invalid args `key` for command `store_get`: command store_get missing required key key"},
      {.name = "all missing names the first", .command = "store_set", .payload = nlohmann::json::object(),
       .want = "invalid args `ns` for command `store_set`: command store_set missing required key ns"},
      {.name = "null value", .command = "store_set", .payload = {{"ns", "a"}, {"key", "k"}, {"value", nullptr}},
       .want = "invalid args `value` for command `store_set`: invalid type: null, expected a string"},
      {.name = "number value", .command = "store_set", .payload = {{"ns", "a"}, {"key", "k"}, {"value", 5}},
       .want = "invalid args `value` for command `store_set`: invalid type: integer `5`, expected a string"},
      {.name = "float", .command = "store_get", .payload = {{"ns", 1.5}, {"key", "k"}},
       .want = "invalid args `ns` for command `store_get`: invalid type: floating point `1.5`, expected a string"},
      {.name = "boolean", .command = "store_list", .payload = {{"ns", true}},
       .want = "invalid args `ns` for command `store_list`: invalid type: boolean `true`, expected a string"},
      {.name = "array payload", .command = "store_get", .payload = nlohmann::json::array({"a", "b"}),
       .want = "invalid args `ns` for command `store_get`: command store_get missing required key ns"},
      {.name = "object value", .command = "store_get", .payload = {{"ns", {{"x", 1}}}, {"key", "k"}},
       .want = "invalid args `ns` for command `store_get`: invalid type: map, expected a string"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(c.run(k.command, k.payload), "err:" + base::json_quote_lossy(k.want));
  }
  // Nothing was stored by the refused calls.
  EXPECT_EQ(c.run("store_get", {{"ns", "a"}, {"key", "k"}}), "ok:null");
}

// Calls one after another on one store, each payload read from its body
// as the bridge reads it: a call's faults answer for that call alone. A body
// of texts after a faulty one, and a faulty key after a call that read
// well, each answer as they would alone.
TEST_F(Dispatch, EachCallAnswersFromItsOwnBody) {
  struct Case {
    const char* command;
    const char* body;
    std::string want;
  };
  const std::string bad_key = "invalid JSON arguments for command `store_get`: " +
                              base::read_json(R"({"ns":"a","key":"\ud800"})").error();
  const Case cases[] = {
      {"store_set", R"({"ns":"a","key":"b","value":"v1"})", "ok:null"},
      {"store_get", R"({"ns":"a","key":"\ud800"})", "err:" + base::json_quote_lossy(bad_key)},
      {"store_get", R"({"ns":"a","key":"b"})", "ok:\"v1\""},
      {"store_get", R"({"ns":"a","key":"\ud800"})", "err:" + base::json_quote_lossy(bad_key)},
      {"store_get", R"({"ns":"a","x":"\ud800","key":"b"})", "ok:\"v1\""},
      {"store_get", R"({"ns":"a","key":"b"})", "ok:\"v1\""},
      {"store_get", "x", "err:" + base::json_quote_lossy(*platform::json_payload("store_get", "x", 128).fault)},
      {"store_get", R"({"key":"b","ns":"a","key":"x"})", "ok:null"},
      {"store_set", R"({"ns":"a","key":"e","value":"q\"\n\u0001\u00e9"})", "ok:null"},
      {"store_get", R"({"ns":"a","key":"e"})", "ok:" + base::json_quote_lossy("q\"\n\x01\xC3\xA9")},
  };
  Call c(&registry_);
  for (int round = 0; round < 2; ++round) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.command) + " " + k.body);
      auto r = c.request(k.command, nullptr);
      r.message.payload = platform::json_payload(k.command, k.body, 128);
      c.answers.clear();
      ASSERT_TRUE(app::dispatch_command(std::move(r)));
      ASSERT_EQ(c.answers.size(), 1u);
      EXPECT_EQ((c.answers[0].kind == InvokeAnswer::Kind::kOk ? "ok:" : "err:") + c.answers[0].json, k.want);
    }
  }
}

TEST_F(Dispatch, BytesPayloadIsRefusedAtTheFirstJsonArgument) {
  Call c(&registry_);
  auto r = c.request("store_get", nullptr);
  r.message.payload = platform::Payload::of_bytes("raw");
  ASSERT_TRUE(app::dispatch_command(std::move(r)));
  ASSERT_EQ(c.answers.size(), 1u);
  EXPECT_EQ(c.answers[0].json,
            base::json_quote_lossy("invalid args `ns` for command `store_get`: command store_get expected a value for "
                                   "key ns but the IPC call used a bytes payload"));
}

TEST_F(Dispatch, WorkspaceCommandsReadWindowThenStateAndCheckTheOrigin) {
  Call c(&registry_);
  EXPECT_EQ(c.run("workspace_cli_connector_status", nlohmann::json::array()), "ok:{\"state\":\"stopped\",\"error\":null}");
  std::string availability = c.run("workspace_cli_availability", nullptr);
  EXPECT_EQ(availability.rfind("ok:{\"available\":false,", 0), 0u) << availability;
  c.webview->set_url("https://elsewhere.example/");
  EXPECT_EQ(c.run("workspace_cli_availability", {}), "err:\"workspace_cli_origin_denied\"");
  EXPECT_EQ(c.run("workspace_cli_connector_status", {}), "err:\"workspace_cli_origin_denied\"");
}

// local_sandbox_prepare and local_sandbox_status read nothing from their
// call: they answer the same for any payload, a body that was not JSON
// included, while a command that reads a JSON argument answers that body's
// fault there. (Their tasks run on the client's shared run time, which
// is never torn down: this test is not one for ThreadSanitizer.)
TEST_F(Dispatch, PrepareAndStatusAnswerTheSameForAnyPayload) {
  // No docker on the process's PATH, which the client's own bodies use: both
  // answer without running anything.
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  setenv("PATH", (dir_ / "nothing-here").c_str(), 1);
  struct Payload {
    const char* name;
    std::optional<std::string> text;  // a body the bridge reads, in place of `json`
    bool bytes;
    nlohmann::json json;
  };
  const auto fault = [](const std::string& command) {
    return "invalid JSON arguments for command `" + command + "`: invalid JSON at byte 1: invalid literal";
  };
  // One call, and its one answer once it came.
  const auto dispatch = [this](const std::string& command, const Payload& p) -> std::optional<InvokeAnswer> {
    platform::InvokeRequest r = Call(&registry_).request(command, p.json);
    if (p.bytes) r.message.payload = platform::Payload::of_bytes("\x01\xff");
    if (p.text) r.message.payload = platform::json_payload(command, *p.text, 128);
    return answer_of(std::move(r));
  };
  for (const std::string command : {"local_sandbox_prepare", "local_sandbox_status"}) {
    SCOPED_TRACE(command);
    const auto want = dispatch(command, {"{}", std::nullopt, false, nlohmann::json::object()});
    ASSERT_TRUE(want.has_value());
    if (command == "local_sandbox_prepare") {
      EXPECT_EQ(want->json, "\"docker_unavailable\"");
    } else {
      EXPECT_EQ(want->json, R"({"docker":false,"images":false,"running":false})");
    }
    const Payload payloads[] = {
        {.name = "not JSON", .text = "x", .bytes = false, .json = nullptr},
        {.name = "bytes", .text = std::nullopt, .bytes = true, .json = nullptr},
        {.name = "[]", .text = std::nullopt, .bytes = false, .json = nlohmann::json::array()},
        {.name = "a string", .text = std::nullopt, .bytes = false, .json = "x"},
    };
    for (const Payload& p : payloads) {
      SCOPED_TRACE(p.name);
      const auto got = dispatch(command, p);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->kind, want->kind);
      EXPECT_EQ(got->json, want->json);
    }
  }
  // Commands that read a JSON argument, synchronous or not, answer the fault.
  for (const std::string command : {"store_get", "workspace_cli_init", "local_sandbox_turn"}) {
    SCOPED_TRACE(command);
    const auto refused = dispatch(command, {"not JSON", "x", false, nlohmann::json::object()});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind, InvokeAnswer::Kind::kError);
    EXPECT_EQ(refused->json, base::json_quote_lossy(fault(command)));
  }
  setenv("PATH", saved.c_str(), 1);
}

// Every row of the command table, called with bodies a page can send: a row
// meets only the JSON arguments it names, in the order it names them. A
// member it does not name is never looked at (a lone surrogate, a value
// nested too deep), and a row that names none runs for any body exactly as
// with {}. The answers are compared with those of the plain arguments, so
// each row runs as far as its arguments take it (no CLI program, no docker
// on PATH: every row ends at once).
TEST_F(Dispatch, EveryRowReadsOnlyTheArgumentsItNames) {
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  setenv("PATH", (dir_ / "nothing-here").c_str(), 1);
  // A value each argument key reads without fault.
  const std::map<std::string_view, nlohmann::json> good = {
      {"ns", "a"},
      {"key", "k"},
      {"value", "v"},
      {"name", "demo"},
      {"id", "op-1"},
      {"token", "secret"},
      {"capabilities", {"files.read"}},
      {"draft", {{"endpoints", nlohmann::json::array()}}},
      {"apiOrigin", "https://morvane.example"},
      {"runtimeGrant", "grant"},
      {"model", "m"},
      {"models", {"m"}},
      {"turn", {{"owner_id", "o"}, {"session_id", "s"}, {"entry_id", "e"}, {"profile", "p"}, {"turn", 1},
                {"content", "hi"}, {"tool_grant", "g"}, {"model", "m"}}},
  };
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const auto call = [this](std::string_view command, const std::string& body) {
    platform::InvokeRequest r = Call(&registry_).request(std::string(command), nullptr);
    r.message.payload = platform::json_payload(command, body, 128);
    auto got = answer_of(std::move(r));
    return got ? (got->kind == InvokeAnswer::Kind::kOk ? "ok:" : "err:") + got->json : std::string("no answer");
  };
  // `args` as a JSON object text with `extra` members after them.
  const auto body_of = [](const nlohmann::json& args, const std::string& extra) {
    std::string text = args.dump();
    text.pop_back();
    if (!extra.empty()) text += (args.empty() ? "" : ",") + extra;
    return text + "}";
  };
  for (const command::CommandRow& row : app::command_table()) {
    const std::string name(row.name);
    SCOPED_TRACE(name);
    nlohmann::json args = nlohmann::json::object();
    for (std::string_view key : row.args()) {
      ASSERT_TRUE(good.contains(key)) << key;
      args[std::string(key)] = good.at(key);
    }
    const std::string plain = call(name, args.dump());
    EXPECT_EQ(plain.find("invalid args"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("invalid JSON"), std::string::npos) << plain;
    // Members the row does not name change nothing.
    EXPECT_EQ(call(name, body_of(args, R"("x":"\ud800","\udc00":1,"y":1e400,"z":)" + deep)), plain);
    EXPECT_EQ(call(name, body_of(args, R"("x":{"y":["\ud800",{"z":"}\"]"}]})")), plain);
    if (row.args().empty()) {
      for (const std::string body : {"not json", "{\"a\":", "[\"\\ud800\"]", "\"\\ud800\"", "[]", "", "null"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(call(name, body), plain);
      }
      continue;
    }
    // A body that is not JSON is answered at the first argument, with the
    // bridge's text.
    const std::string not_json = call(name, "not json");
    EXPECT_EQ(not_json, "err:" + base::json_quote_lossy(*platform::json_payload(name, "not json", 128).fault));
    EXPECT_EQ(not_json.rfind("err:\"invalid JSON arguments for command `" + name + "`: ", 0), 0u) << not_json;
    // The arguments are read in the row's order: without the i-th, the
    // answer names it, whatever follows.
    for (std::size_t i = 0; i < row.args().size(); ++i) {
      const std::string key(row.args()[i]);
      nlohmann::json partial = args;
      partial.erase(key);
      EXPECT_EQ(call(name, body_of(partial, R"("x":"\ud800")")),
                "err:" + base::json_quote_lossy("invalid args `" + key + "` for command `" + name + "`: command " +
                                                name + " missing required key " + key));
      // A named member whose value does not read is that argument's fault.
      const std::string faulty = body_of(partial, "\"" + key + R"(":"\ud800")");
      const platform::Payload read = platform::json_payload(name, faulty, 128);
      ASSERT_EQ(read.member_faults.size(), 1u);
      EXPECT_EQ(call(name, faulty), "err:" + base::json_quote_lossy(read.member_faults[0].second));
    }
  }
  setenv("PATH", saved.c_str(), 1);
}

TEST(DispatchWithoutState, UnmanagedStateIsNamedByFieldAndCommand) {
  platform::StateRegistry empty;
  Call c(&empty);
  EXPECT_EQ(c.run("store_get", {{"ns", "a"}, {"key", "b"}}),
            "err:" + base::json_quote_lossy("state not managed for field `store` on command `store_get`. You must call "
                                            "`.manage()` before using this command"));
  EXPECT_EQ(c.run("workspace_cli_availability", {}),
            "err:" + base::json_quote_lossy("state not managed for field `state` on command "
                                            "`workspace_cli_availability`. You must call `.manage()` before using "
                                            "this command"));
}

TEST(DispatchUnknown, NamesOutsideTheTableAreNotTakenNorAnswered) {
  platform::StateRegistry empty;
  Call c(&empty);
  // A row whose subsystem has no body yet is not taken either.
  std::vector<std::string> names{"Store_get", "store_get ", "no_such_command"};
  for (const auto& row : app::command_table()) {
    if (row.body == nullptr) {
      names.emplace_back(row.name);
      break;
    }
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(app::dispatch_command(c.request(name, {})));
    EXPECT_TRUE(c.answers.empty());
  }
}

config::AppContext failing_routine() { throw std::runtime_error("the routine broke"); }

TEST(ContextCreationDeathTest, AFailingRoutineExits101WithTwoLines) {
  EXPECT_EXIT(app::create_app_context(app::kContextStackSize, failing_routine), ::testing::ExitedWithCode(101),
              "the routine broke\n(.|\n)*the generated application context failed to be created\n$");
}

TEST(ContextCreationDeathTest, AThreadThatCannotStartExits101) {
  EXPECT_EXIT(app::create_app_context(static_cast<size_t>(1) << 62, failing_routine), ::testing::ExitedWithCode(101),
              "^unable to create thread with 8MiB stack: ");
}

TEST(ContextCreation, TheRoutineRunsOnItsOwnBigStack) {
  size_t seen = 0;
  auto ctx = app::create_app_context(app::kContextStackSize, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seen);
    pthread_attr_destroy(&attr);
    return config::AppContext{};
  });
  EXPECT_GE(seen, app::kContextStackSize);
}

}  // namespace
