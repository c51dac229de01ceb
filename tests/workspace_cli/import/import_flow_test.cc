/*
 * Runs the whole import of a configuration file against a fake program, scripted dialogs and a
 * fake page. An import reads the workspace status, shows the picker, reads and converts the chosen
 * file, asks for consent, starts the configure run and then keeps the file's keys for the session.
 * The tests queue the dialog answers first, call run_import(), and then look at the recorded
 * dialogs, the runs of the fake and the held keys. From the number of runs and consents they tell
 * how far a refused import came.
 */
#include "workspace_cli/import/import.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "workspace_cli/import/import_flow_fixture.h"

namespace workspace_cli {
namespace {

using platform::MessageAnswer;
using workspace_cli_test::FlowFixture;
using workspace_cli_test::kEnvironmentLines;
using workspace_cli_test::kForeignPage;

// A distinctive text, so that a plain search in arguments, environment, consent and answer shows
// whether the key got there.
constexpr char kKeyA[] = "sk-live-0123456789abcdef";
// The variable that stands for the key of endpoint "a" in the converted document. It is written
// out, not computed with desktop_key_variable_name(), so a change in how the name is formed fails
// the test.
constexpr char kVarA[] = "MORVANE_DESKTOP_KEY_CA978112CA1BBDCAFAC231B39A23DC4DA786EFF8147C4E72B9807785AFEE48BB";

// Fills the four sections, with endpoints as objects and the server and the attachment in array
// form. Endpoint "a" brings a key, "b" just the name of a variable. The first test compares the
// consent and the document made from this byte for byte, so a change here must be followed there.
std::string good_file() {
  return std::string(R"({"endpoints":[{"name":"a","base_url":"https://a.example/v1","model":"m1","api_key":")") +
         kKeyA +
         R"("},{"name":"b","base_url":"https://b.example","model":"m2","api_key_env":"B_KEY"}],)"
         R"("plugins":["/opt/plugins/p"],"mcp_servers":{"fs":["/usr/bin/fs",["--root","/data"]]},)"
         R"("runtime_auth":{"pi":["host-file","/home/u/.pi/auth.json"]}})";
}

class ImportFlow : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    const auto path = f.folder.root() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // The import with a watchdog: a read that blocks fails the test.
  base::Result<WorkspaceStatus> run_import() {
    auto task = std::async(std::launch::async, [this] {
      // Takes a new busy guard for each import. guard() gives null when the flag cannot be taken,
      // so tests that import more than once rely on the previous import having let go of it.
      return import_trusted_configuration(f.caller(), f.cli, f.guard(), ImportTiming{});
    });
    if (task.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "the import blocked";
      // Leaving the function would wait for the blocked task in the future's destructor, so the
      // process is ended instead.
      std::abort();
    }
    return task.get();
  }
  std::string code_of(base::Result<WorkspaceStatus> got) { return got.ok() ? "<ok>" : got.error(); }

  FlowFixture f;
};

TEST_F(ImportFlow, ConfiguresFromTheFileAndKeepsTheKeyInTheSessionOnly) {
  const std::string file = write("trusted.json", good_file());
  // Both answers are queued beforehand, since run_import() returns only when the import is over.
  f.dialogs->push_file(file);
  f.dialogs->push_message(MessageAnswer::kYes);
  auto got = run_import();
  ASSERT_TRUE(got.ok()) << got.error();

  // The picker as the user sees it.
  ASSERT_EQ(f.dialogs->files().size(), 1u);
  const auto picker = f.dialogs->files()[0];
  EXPECT_EQ(picker.title, "Morvane · 选择本机可信配置 JSON（不要选择陌生文件）");
  EXPECT_EQ(picker.filter.name, "JSON 配置");
  EXPECT_EQ(picker.filter.extensions, std::vector<std::string>{"json"});
  EXPECT_EQ(picker.parent, f.page);

  // The consent, byte for byte.
  ASSERT_EQ(f.dialogs->messages().size(), 1u);
  const auto consent = f.dialogs->messages()[0];
  EXPECT_EQ(consent.title, "Morvane · 导入本机可信配置");
  EXPECT_EQ(consent.yes_label, "信任并导入此文件");
  EXPECT_EQ(consent.cancel_label, "取消");
  EXPECT_EQ(consent.level, platform::MessageLevel::kWarning);
  // The status lines come first, then the canonical path, the summary between blank lines, and the
  // closing paragraph. The server's arguments "--root" and "/data" appear just as the count 2.
  EXPECT_EQ(consent.body, std::string(kEnvironmentLines) + "文件：" + std::filesystem::canonical(file).string() +
                              "\n\n"
                              "端点：a · m1 · https://a.example/v1\n"
                              "端点：b · m2 · https://b.example\n"
                              "插件：/opt/plugins/p\n"
                              "MCP：fs · 可执行文件 /usr/bin/fs · 2 个参数（不展示内容）\n"
                              "账号附件：pi · 本机凭据文件 /home/u/.pi/auth.json\n"
                              "\n" +
                              kImportConsentClosing);

  // The plain configure run got the document and nothing of the key.
  EXPECT_EQ(f.operations(), (std::vector<std::string>{"workspace status", "workspace configure"}));
  const std::string document = f.folder.stdin_bytes();
  // The document is written anew, not copied from the file: object keys are sorted, array forms
  // become objects, and what was left out is filled in, such as "env":{} for the server and
  // "model":"" for the attachment. Endpoint "a" has kVarA where its key was, while "b" keeps
  // B_KEY.
  EXPECT_EQ(document,
            std::string(R"({"endpoints":[{"api_key_env":")") + kVarA +
                R"(","base_url":"https://a.example/v1","model":"m1","name":"a"},)"
                R"({"api_key_env":"B_KEY","base_url":"https://b.example","model":"m2","name":"b"}],)"
                R"("mcp_servers":{"fs":{"args":["--root","/data"],"command":"/usr/bin/fs","env":{}}},)"
                R"("plugins":["/opt/plugins/p"],)"
                R"("runtime_auth":{"pi":{"mode":"host-file","model":"","source":"/home/u/.pi/auth.json"}}})");
  // The document names the variable, but its value must not travel with the run, neither as an
  // argument nor in the environment.
  for (const auto& arg : f.folder.values("arg")) EXPECT_EQ(arg.find(kKeyA), std::string::npos);
  for (const auto& env : f.folder.values("env")) EXPECT_EQ(env.find(kKeyA), std::string::npos);
  EXPECT_EQ(consent.body.find(kKeyA), std::string::npos);

  // The key is held for this run, and the page learns only that it is there.
  {
    auto keys = f.cli.session_keys->lock();
    ASSERT_TRUE(keys.has_value());
    // There is no entry for "b", because the file gave no key for it.
    EXPECT_EQ(**keys, (std::map<std::string, std::string>{{"a", kKeyA}}));
  }
  const std::string answer = write_workspace_status_json(got.value());
  EXPECT_EQ(answer.find(kKeyA), std::string::npos);
  ASSERT_EQ(got->endpoints.size(), 2u);
  EXPECT_TRUE(got->endpoints[0].requires_key && got->endpoints[0].key_available);
  EXPECT_TRUE(got->endpoints[1].requires_key);
  // Needs a key like "a" does, but the import brought nothing more than the variable's name.
  EXPECT_FALSE(got->endpoints[1].key_available);
  EXPECT_FALSE(f.cli.busy->load());
}

TEST_F(ImportFlow, RefusedChoicesChangeNothing) {
  const std::string fifo = (f.folder.root() / "fifo.json").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(f.folder.root() / "folder.json");
  const std::string good = write("good.json", good_file());
  std::filesystem::create_symlink(good, f.folder.root() / "link.json");
  std::string padded = R"({"endpoints":[]})";
  // Spaces after the value are legal JSON, so the size is the one thing wrong: 65,537 bytes, one
  // above the cap.
  padded.resize(65537, ' ');
  struct Case {
    std::string name;
    std::optional<std::string> answer;  // nullopt: the picker is closed
    std::string want;
  };
  // The cases go down the road of one import: the picker, the path, the open, the read, then the
  // conversion. The file that is too big gives the reader's output_limit, not the converter's
  // input_limit, as it fails before conversion. The last two show that the converter's own codes
  // reach the caller unchanged.
  const Case cases[] = {
      {.name = "picker closed", .answer = std::nullopt, .want = "workspace_cli_cancelled"},
      {.name = "65,537 bytes", .answer = write("big.json", padded), .want = "workspace_cli_output_limit"},
      {.name = "a FIFO", .answer = fifo, .want = "workspace_cli_invalid_import"},
      {.name = "/dev/zero", .answer = std::string("/dev/zero"), .want = "workspace_cli_invalid_import"},
      {.name = "a folder", .answer = (f.folder.root() / "folder.json").string(),
       .want = "workspace_cli_invalid_import"},
      {.name = "a name that is not UTF-8", .answer = write("\xfe.json", good_file()),
       .want = "workspace_cli_invalid_import"},
      {.name = "a missing file", .answer = (f.folder.root() / "missing.json").string(),
       .want = "workspace_cli_invalid_import"},
      {.name = "an http URL", .answer = std::string("https://example.com/a.json"),
       .want = "workspace_cli_invalid_import"},
      {.name = "a file URL of another host", .answer = "file://server" + good, .want = "workspace_cli_invalid_import"},
      {.name = "a relative path", .answer = std::string("good.json"), .want = "workspace_cli_invalid_import"},
      {.name = "not JSON", .answer = write("bad.json", "{\"endpoints\":"), .want = "workspace_cli_invalid_import"},
      {.name = "an empty object", .answer = write("empty.json", "{}"), .want = "workspace_cli_invalid_import"},
      {.name = "two endpoints of one name",
       .answer = write("dup.json", R"({"endpoints":[["a","https://a.example","m"],["a","https://a.example","m"]]})"),
       .want = "workspace_cli_invalid_config"},
      {.name = "an unsupported attachment",
       .answer = write("auth.json", R"({"runtime_auth":{"gemini":["host-file","/c"]}})"),
       .want = "workspace_cli_auth_import_unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture and its list of runs keeps growing, so the count is taken
    // relative to the start of the case.
    const size_t runs_before = f.operations().size();
    f.dialogs->push_file(c.answer);
    EXPECT_EQ(code_of(run_import()), c.want);
    EXPECT_EQ(f.dialogs->messages().size(), 0u) << "a consent was shown";
    EXPECT_EQ(f.operations().size(), runs_before + 1) << "only the status run";
  }
  auto keys = f.cli.session_keys->lock();
  ASSERT_TRUE(keys.has_value());
  // Good content was offered under a bad name too, and its key must not have been kept.
  EXPECT_TRUE((*keys)->empty());
  EXPECT_FALSE(f.cli.busy->load());
}

TEST_F(ImportFlow, LinksAndFileUrlsNameTheFileRead) {
  const std::string good = write("good.json", good_file());
  std::filesystem::create_symlink(good, f.folder.root() / "link.json");
  const std::string canonical = std::filesystem::canonical(good).string();
  // Two answers for one file. The consent has to show the canonical path in both rounds, not the
  // link or the URL that was given.
  for (const std::string& answer : {(f.folder.root() / "link.json").string(), "file://localhost" + good}) {
    SCOPED_TRACE(answer);
    f.dialogs->push_file(answer);
    f.dialogs->push_message(MessageAnswer::kCancel);
    EXPECT_EQ(code_of(run_import()), "workspace_cli_cancelled");
    const auto messages = f.dialogs->messages();
    ASSERT_FALSE(messages.empty());
    // The label in front and the line feed behind make the path fill its line, so a longer path
    // that merely contains it does not match.
    EXPECT_NE(messages.back().body.find("文件：" + canonical + "\n"), std::string::npos);
  }
  // Cancelling the consent leaves only the status runs.
  EXPECT_EQ(f.operations(), (std::vector<std::string>{"workspace status", "workspace status"}));
}

TEST_F(ImportFlow, ThePageAndTheFileAreCheckedAroundThePicker) {
  const std::string file = write("trusted.json", good_file());
  {
    SCOPED_TRACE("page left before the picker");
    // The page is already foreign when the import starts; it is set back below so that the next
    // block begins from a good page.
    f.page->set_url(kForeignPage);
    EXPECT_EQ(code_of(run_import()), "workspace_cli_origin_denied");
    EXPECT_EQ(f.dialogs->calls(), 0u) << "a page that left is shown nothing";
    f.page->set_url(workspace_cli_test::kHostedPage);
  }
  {
    SCOPED_TRACE("page left while the picker was open");
    // The page changes during the picker, after any check made before it, so the refusal must come
    // from a check made afterwards.
    f.dialogs->push_file(file, [this] { f.page->set_url(kForeignPage); });
    EXPECT_EQ(code_of(run_import()), "workspace_cli_origin_denied");
    EXPECT_EQ(f.dialogs->messages().size(), 0u);
    f.page->set_url(workspace_cli_test::kHostedPage);
  }
  {
    SCOPED_TRACE("file deleted while the picker was open");
    const std::string doomed = write("doomed.json", good_file());
    // The name was good when chosen and is gone when the import opens it, which gives the same
    // code as a file that was missing from the start.
    f.dialogs->push_file(doomed, [doomed] { std::filesystem::remove(doomed); });
    EXPECT_EQ(code_of(run_import()), "workspace_cli_invalid_import");
  }
  {
    SCOPED_TRACE("page left while the consent was open");
    f.dialogs->push_file(file);
    // The answer is yes, yet it must not count once the page that asked has left.
    f.dialogs->push_message(MessageAnswer::kYes, [this] { f.page->set_url(kForeignPage); });
    EXPECT_EQ(code_of(run_import()), "workspace_cli_origin_denied");
  }
  // Holds for the four blocks together: none of them reached the configure run.
  for (const auto& op : f.operations()) EXPECT_EQ(op, "workspace status");
}

TEST_F(ImportFlow, ActiveConnectorAndFailedStatusShowNothing) {
  f.set_connector_active();
  EXPECT_EQ(code_of(run_import()), "workspace_cli_connector_running");
  // The connector is checked before the first run, so not even the status is read.
  EXPECT_EQ(f.operations().size(), 0u);
  // A second fixture is needed because the connector of the first is active by now and would
  // refuse earlier.
  FlowFixture uninitialised;
  uninitialised.folder.file("status.json", R"({"ok":false,"error":{"id":"workspace_not_initialized"}})");
  uninitialised.folder.scenario("[workspace status]\nstdout_file=status.json\nexit=1\n");
  EXPECT_EQ(code_of(import_trusted_configuration(uninitialised.caller(), uninitialised.cli, uninitialised.guard())),
            "workspace_cli_not_initialized");
  EXPECT_EQ(f.dialogs->calls() + uninitialised.dialogs->calls(), 0u);
}

// A file whose consent body (the status lines, the path, the summary, the
// closing paragraph) is exactly `body_bytes` long.
std::string file_with_body_of(size_t body_bytes, const std::string& path) {
  // The body without a summary gives the fixed part of the length. The path counts in it, so the
  // caller must pass it in the canonical form that the consent shows.
  const std::string base = import_consent_body(DialogBody(kEnvironmentLines), path, DialogBody()).text();
  // Needs body_bytes to be at least the fixed part, since an unsigned difference would wrap
  // around.
  size_t lines = body_bytes - base.size();
  std::string plugins;
  for (int i = 0; lines > 0; ++i) {
    // One line is "插件：" (9 bytes), the reference and a line feed.
    size_t line = std::min<size_t>(lines, 522);
    // A rest of 1 to 15 bytes could be too short for a line of its own, so this line gives up 16
    // bytes to it. With 530 bytes left, 522 would leave 8; the line becomes 506 and the next one
    // 24.
    if (lines - line != 0 && lines - line < 16) line -= 16;
    std::string ref = "/" + std::to_string(i) + "-";
    // Ten bytes of the line are label and line feed; the rest is the reference, filled up with p.
    // The number in front keeps the references distinct.
    ref.resize(line - 10, 'p');
    plugins += (plugins.empty() ? "\"" : ",\"") + ref + "\"";
    lines -= line;
  }
  return R"({"plugins":[)" + plugins + "]}";
}

TEST_F(ImportFlow, ConsentBodyLimit) {
  const auto path = f.folder.root() / "limit.json";
  // The file must exist before its path can be made canonical, and the path is needed to work out
  // the content.
  std::ofstream(path).close();
  const std::string canonical = std::filesystem::canonical(path).string();
  std::ofstream(path) << file_with_body_of(16384, canonical);
  f.dialogs->push_file(path.string());
  f.dialogs->push_message(MessageAnswer::kCancel);
  // A body of exactly 16,384 bytes is still shown; the cancel ends the import before anything is
  // configured.
  EXPECT_EQ(code_of(run_import()), "workspace_cli_cancelled");
  ASSERT_EQ(f.dialogs->messages().size(), 1u);
  EXPECT_EQ(f.dialogs->messages()[0].body.size(), 16384u);

  std::ofstream(path) << file_with_body_of(16385, canonical);
  f.dialogs->push_file(path.string());
  // No consent answer is queued for this round, as one byte more must be refused before the
  // dialog.
  EXPECT_EQ(code_of(run_import()), "workspace_cli_consent_too_large");
  EXPECT_EQ(f.dialogs->messages().size(), 1u) << "nothing more was shown";
}

TEST_F(ImportFlow, ADocumentThatOutgrowsTheInputLimitChangesNothing) {
  // Sixteen endpoints with one-byte keys, each named in the document by its
  // 84-character variable instead, and one server whose arguments fill the
  // file up: the file fits, the document does not.
  std::string endpoints;
  for (int i = 0; i < 16; ++i) {
    endpoints += (i ? "," : "") + std::string("[\"e") + std::to_string(i) + "\",\"https://a.example\",\"m\",\"k\"]";
  }
  std::string args;
  // Eight arguments of 8,000 bytes, each below the 8,192 that one argument may have, give 64,000
  // bytes.
  for (int i = 0; i < 8; ++i) args += (i ? ",\"" : "\"") + std::string(8000, 'a') + "\"";
  std::string file = R"({"endpoints":[)" + endpoints + R"(],"mcp_servers":{"s":["/usr/bin/s",[)" + args + "]]}}";
  ASSERT_LE(file.size(), 65536u);
  // Filled up to exactly the file cap. The spaces do not reach the document, which is built from
  // the parsed values.
  file.resize(65536, ' ');
  auto converted = convert_native_import(file);
  ASSERT_TRUE(converted.ok()) << converted.error();
  // Proves the premise: the file converts, so the input_limit below comes from the document's size
  // and not from the file's. Sixteen variables alone take 1,344 bytes.
  ASSERT_GT(converted->document.size(), 65536u);

  f.dialogs->push_file(write("outgrows.json", file));
  f.dialogs->push_message(MessageAnswer::kYes);
  EXPECT_EQ(code_of(run_import()), "workspace_cli_input_limit");
  ASSERT_EQ(f.dialogs->messages().size(), 1u) << "the consent was shown and accepted";
  EXPECT_EQ(f.operations(), std::vector<std::string>{"workspace status"}) << "the configure run never started";
  auto keys = f.cli.session_keys->lock();
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE((*keys)->empty());
  EXPECT_FALSE(f.cli.busy->load());
}

TEST_F(ImportFlow, ASecondImportPrunesTheKeysItNoLongerNames) {
  f.dialogs->push_file(write("one.json", std::string(R"({"endpoints":[["a","https://a.example","m","k-a"],)") +
                                            R"(["b","https://b.example","m","k-b"]]})"));
  f.dialogs->push_message(MessageAnswer::kYes);
  ASSERT_TRUE(run_import().ok());
  // The fake builds its status from the document it was given, so after this run just "c" is
  // listed. The keys of "a" and "b" have no endpoint left and must go.
  f.dialogs->push_file(write("two.json", R"({"endpoints":[["c","https://c.example","m","k-c"]]})"));
  f.dialogs->push_message(MessageAnswer::kYes);
  auto got = run_import();
  ASSERT_TRUE(got.ok()) << got.error();
  auto keys = f.cli.session_keys->lock();
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(**keys, (std::map<std::string, std::string>{{"c", "k-c"}}));
}

TEST_F(ImportFlow, BrokenKeyLockAfterTheRunIsStateUnavailable) {
  f.dialogs->push_file(write("one.json", R"({"endpoints":[["a","https://a.example","m","k-a"]]})"));
  // The lock breaks while the consent is open, so the configure run still takes place and the
  // failure shows when the key is to be stored.
  f.dialogs->push_message(MessageAnswer::kYes, [this] { f.cli.session_keys->lock()->poison(); });
  EXPECT_EQ(code_of(run_import()), "workspace_cli_state_unavailable");
  // The configuration was changed all the same; the key was not kept.
  EXPECT_EQ(f.operations().back(), "workspace configure");
  // The busy flag is given back on this late failure as well.
  EXPECT_FALSE(f.cli.busy->load());
}

TEST(RetainSessionKeys, KeepsOnlyKeysTheConfigurationStillNames) {
  const std::string var_a = desktop_key_variable_name("a");
  const std::string var_d = desktop_key_variable_name("d");
  // A key stays when some endpoint has its name and also names the variable derived from that
  // name. "a" meets both, "b" names another variable, "c" has no endpoint.
  std::map<std::string, std::string> keys{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}};
  std::vector<EndpointStatus> endpoints(4);
  endpoints[0].name = "a";
  endpoints[0].api_key_env = var_a;
  endpoints[1].name = "b";
  endpoints[1].api_key_env = "OTHER";
  endpoints[2].name = "d";
  endpoints[2].api_key_env = "";
  // Two endpoints are called "d"; the first has an empty variable, but the match of the second is
  // enough to keep the key.
  endpoints[3].name = "d";
  endpoints[3].api_key_env = var_d;
  retain_session_keys(keys, endpoints);
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"a", "1"}, {"d", "4"}}));
}

}  // namespace
}  // namespace workspace_cli
