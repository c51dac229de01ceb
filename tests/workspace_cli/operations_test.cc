/*
 * Drives the workspace operations from input checks to a finished run of a fake command-line
 * program. Names, capability lists, link data and folders are first tested as pure checks, then
 * through workspace_init and run_workspace_operation. CliFolder supplies the program: a scenario
 * sets its output and exit code, and afterwards the test reads back the arguments, input and
 * number of runs it recorded. A scenario therefore has to be written before the call that uses it.
 * Refusals are compared by their code, and several tests also require that no process was started.
 */
#include "workspace_cli/operations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/origin.h"
#include "fakes/temp_folder.h"
#include "workspace_cli/cli_fixture.h"

namespace workspace_cli {
namespace {

namespace fs = std::filesystem;
using workspace_cli_test::CliFolder;

// Folds a result into one string so tables can compare success and failure alike. The overload for
// void has to win over the template below; as a plain function it does so on an equal match.
std::string error_of(const base::Result<void>& r) { return r.ok() ? "ok" : r.error(); }
template <class T>
std::string error_of(const base::Result<T>& r) {
  return r.ok() ? "ok" : r.error();
}

// The texts are pasted into the JSON without escaping, so a name or root with a quote or backslash
// would break the answer. caps is raw JSON, such as ["mcp.call"], not a plain name.
std::string status_answer(const std::string& root, const std::string& name, const std::string& caps = "[]") {
  return R"({"ok":true,"data":{"version":1,"id":"ws-1","name":")" + name + R"(","root":")" + root +
         R"(","allowed_capabilities":)" + caps + R"(,"linked":false}})";
}

// Both fields are needed for a run: a cli lacking either one is refused with its own code, as a
// later test shows.
WorkspaceCli cli_for(const CliFolder& f) {
  WorkspaceCli cli;
  cli.executable = f.executable();
  cli.config_dir = f.config_dir();
  return cli;
}

// The guard ends with this function, so the operation under test can take the lock itself. A
// failed ASSERT here leaves just this helper; the calling test carries on.
void set_connector_active(const WorkspaceCli& cli) {
  auto locked = cli.connector->status->lock();
  ASSERT_TRUE(locked.has_value());
  (*locked)->active = true;
}

TEST(CheckWorkspaceName, Table) {
  struct Case {
    std::string name;
    std::string expected;  // the trimmed name, or the code
  };
  const std::string a256(256, 'a');
  // The limit of 256 counts bytes before trimming: one space, 254 letters and one space make
  // exactly 256 and pass. Spaces at the ends are dropped, but a tab or newline there makes the
  // name invalid instead of being trimmed away.
  const std::vector<Case> cases = {
      {.name = "  my space  ", .expected = "my space"},
      {.name = "n", .expected = "n"},
      {.name = a256, .expected = a256},
      {.name = std::string(257, 'a'), .expected = kInvalidName},
      {.name = " " + std::string(254, 'a') + " ", .expected = std::string(254, 'a')},
      // 257 bytes even though trimming would shorten it
      {.name = "  " + std::string(255, 'a'), .expected = kInvalidName},
      {.name = "", .expected = kInvalidName},
      {.name = "   ", .expected = kInvalidName},
      {.name = "\xC2\xA0\xC2\xA0", .expected = kInvalidName},  // no-break spaces only
      {.name = "name\t", .expected = kInvalidName},
      {.name = "name\n", .expected = kInvalidName},
      {.name = "na\xC2\x85me", .expected = kInvalidName},           // U+0085
      {.name = "na\xE2\x80\x8Eme", .expected = kInvalidName},       // U+200E
      {.name = "na\xE2\x80\xAEme", .expected = kInvalidName},       // U+202E
      {.name = "na\xE2\x80\xAFme", .expected = "na\xE2\x80\xAFme"},  // U+202F is no formatting character
      {.name = "\xFF", .expected = kInvalidName},
      {.name = "工作空间", .expected = "工作空间"},
  };
  for (const auto& c : cases) {
    auto got = check_workspace_name(c.name);
    // The expected text is either the trimmed name or the error code, so a single comparison
    // covers both outcomes.
    EXPECT_EQ(got.ok() ? got.value() : got.error(), c.expected) << "name: " << c.name;
  }
}

TEST(CheckCapabilities, Table) {
  struct Case {
    std::vector<std::string> list;
    std::string expected;
  };
  // Just the empty list is accepted. A list of known, distinct names gets
  // kHostExecutionUnavailable, while a malformed one gets kInvalidCapabilities. The whole list is
  // judged before that choice: "pi.prompt" followed by "unknown" is invalid although its first
  // entry is known. Names match exactly, so a capital letter or a trailing space is enough to
  // fail.
  const std::vector<Case> cases = {
      {.list = {}, .expected = "ok"},
      {.list = {"mcp.call"}, .expected = kHostExecutionUnavailable},
      {.list = {"mcp.call", "pi.prompt", "codex.prompt", "claude.prompt", "terminal.open"},
       .expected = kHostExecutionUnavailable},
      {.list = {"mcp.call", "pi.prompt", "codex.prompt", "claude.prompt", "terminal.open", "mcp.call"},
       .expected = kInvalidCapabilities},
      {.list = {"a", "b", "c", "d", "e", "f"}, .expected = kInvalidCapabilities},
      {.list = {"mcp.call", "mcp.call"}, .expected = kInvalidCapabilities},
      {.list = {"MCP.call"}, .expected = kInvalidCapabilities},
      {.list = {"mcp.call "}, .expected = kInvalidCapabilities},
      {.list = {"mcp"}, .expected = kInvalidCapabilities},
      {.list = {"pi.prompt", "unknown"}, .expected = kInvalidCapabilities},
      {.list = {""}, .expected = kInvalidCapabilities},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(check_capabilities(c.list)), c.expected) << "list size " << c.list.size();
  }
}

TEST(BuildOperationCommand, LinkIdAndTokenTable) {
  const std::string token32(32, 't');
  struct Case {
    std::string id;
    std::string token;
    bool ok;
  };
  // Ids run from 1 to 128 bytes and may not start with a dot, though a dot further in is fine.
  // Tokens run from 32 to 4096 bytes of visible ASCII, whose ends are '!' and '~'. The
  // bad-character tokens are at least 32 bytes long, for instance 16 + 1 + 16 = 33 with the space,
  // so length can't be what rejects them.
  const std::vector<Case> cases = {
      {.id = "a", .token = token32, .ok = true},
      {.id = std::string(128, 'i'), .token = token32, .ok = true},
      {.id = std::string(129, 'i'), .token = token32, .ok = false},
      {.id = "", .token = token32, .ok = false},
      {.id = ".a", .token = token32, .ok = false},
      {.id = "a.b", .token = token32, .ok = true},
      {.id = "_a", .token = token32, .ok = true},
      {.id = "-a", .token = token32, .ok = true},
      {.id = "a/b", .token = token32, .ok = false},
      {.id = "\xC3\xA9", .token = token32, .ok = false},
      {.id = "a", .token = std::string(31, 't'), .ok = false},
      {.id = "a", .token = std::string(4096, 't'), .ok = true},
      {.id = "a", .token = std::string(4097, 't'), .ok = false},
      {.id = "a", .token = std::string(16, 't') + " " + std::string(16, 't'), .ok = false},
      {.id = "a", .token = std::string(32, 't') + "\x7F", .ok = false},
      {.id = "a", .token = std::string(16, '!') + std::string(16, '~'), .ok = true},
      {.id = "a", .token = std::string(31, 't') + "\xC3\xA9", .ok = false},
  };
  for (const auto& c : cases) {
    auto got = build_operation_command("/p/morvane", "/c", operation::Link{c.id, c.token});
    EXPECT_EQ(got.ok(), c.ok) << "id " << c.id.size() << " bytes, token " << c.token.size() << " bytes";
    if (!got.ok()) {
      EXPECT_EQ(got.error(), kInvalidLink);
      // An error may end up in a log or on screen, so it must not quote the rejected token.
      EXPECT_EQ(got.error().find(c.token), std::string::npos);
    }
  }
}

TEST(BuildOperationCommand, ArgumentsInputAndFailureCodeOfEachKind) {
  const std::string token = std::string(40, 'T');
  struct Case {
    WorkspaceOperation operation;
    std::vector<std::string> args;  // after the folder
    std::optional<std::string> input;
    std::string failure_code;
  };
  std::vector<Case> cases;
  // Allow starts with no capabilities here because a non-empty list would not get as far as a
  // command.
  cases.push_back({operation::Configure{"{\"a\":1}"}, {"workspace", "configure"}, "{\"a\":1}", kConfigureFailed});
  cases.push_back({operation::ConfigureMerge{"{}"}, {"workspace", "configure", "--merge"}, "{}", kConfigureFailed});
  cases.push_back({operation::Link{"env.1", token},
                   {"workspace", "link", "--api", config::hosted_origin() + "/api", "--id", "env.1"},
                   token,
                   kLinkFailed});
  cases.push_back({operation::Unlink{}, {"workspace", "unlink"}, std::nullopt, kUnlinkFailed});
  cases.push_back({operation::Allow{}, {"workspace", "allow"}, std::nullopt, kAllowFailed});
  for (auto& c : cases) {
    // The move empties c.operation, which is why the loop variable is a non-const reference; the
    // expectations below read the other members, which stay intact.
    auto got = build_operation_command("/p/morvane", "/c", std::move(c.operation));
    ASSERT_TRUE(got.ok()) << got.error();
    std::vector<std::string> expected = {"--config-dir", "/c"};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(got.value().command.args, expected);
    EXPECT_EQ(got.value().command.program, fs::path("/p/morvane"));
    EXPECT_EQ(got.value().input, c.input);
    EXPECT_EQ(got.value().failure_code, c.failure_code);
    // Other processes can often read a command line, so the token may travel in the input alone.
    // The search runs for all kinds, though just the Link row carries the token.
    for (const auto& arg : got.value().command.args) EXPECT_EQ(arg.find(token), std::string::npos);
    for (const auto& var : got.value().command.env) EXPECT_EQ(var.find(token), std::string::npos);
  }
  // The address is spelled out so that a changed one fails here; the Link row above would simply
  // follow config::hosted_origin().
  EXPECT_EQ(product_api_address(), "https://morvane.example/api");
  // Building an Allow command applies the list rules of check_capabilities, so a refused list
  // never becomes arguments.
  EXPECT_EQ(error_of(build_operation_command("/p", "/c", operation::Allow{{"pi.prompt"}})), kHostExecutionUnavailable);
  EXPECT_EQ(error_of(build_operation_command("/p", "/c", operation::Allow{{"pi", "pi"}})), kInvalidCapabilities);
}

class RootFolder : public ::testing::Test {
 protected:
  // folder_ must stay declared before base_, which is initialized from it. The tests compare
  // resolved paths with base_ directly, so this path must itself contain no links.
  fakes::TempFolder folder_{"workspace_root_test"};
  const fs::path base_ = folder_.path();
};

TEST_F(RootFolder, CheckWorkspaceRootTable) {
  fs::create_directories(base_ / "plain");
  fs::create_directory_symlink(base_ / "plain", base_ / "link");
  std::ofstream(base_ / "file") << "x";
  // These folders really exist, so a refusal must come from the characters in their names and not
  // from a missing folder. The name with the byte FF is not valid UTF-8 and needs a file system
  // that accepts arbitrary bytes.
  fs::create_directories(base_ / "line\nbreak");
  fs::create_directories(base_ / "bidi\xE2\x80\xAE");
  fs::create_directories(base_ / "bad\xFF");
  fs::create_directories(base_ / "\xE5\xB7\xA5\xE4\xBD\x9C");

  EXPECT_EQ(check_workspace_root(base_ / "plain").value(), base_ / "plain");
  EXPECT_EQ(check_workspace_root(base_ / "link").value(), base_ / "plain") << "links are resolved";
  EXPECT_EQ(check_workspace_root(base_ / "plain" / ".." / "plain").value(), base_ / "plain");
  EXPECT_EQ(check_workspace_root(base_ / "\xE5\xB7\xA5\xE4\xBD\x9C").value(), base_ / "\xE5\xB7\xA5\xE4\xBD\x9C");
  for (const fs::path& bad : {base_ / "file", base_ / "missing", base_ / "line\nbreak", base_ / "bidi\xE2\x80\xAE",
                              base_ / "bad\xFF", fs::path()}) {
    EXPECT_EQ(error_of(check_workspace_root(bad)), kInvalidRoot) << bad;
  }
  // The identity belongs to the folder that is reached, not to the path used to reach it, so the
  // link and its target give the same one.
  auto a = check_workspace_root_identity(base_ / "plain");
  auto b = check_workspace_root_identity(base_ / "link");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().identity, b.value().identity);
}

TEST_F(RootFolder, InitRunsWithTheCheckedRootAndName) {
  CliFolder f;
  // With stdout_subst=1 the fake program fills in @ROOT@ and @NAME@, so its answer matches the
  // request; workspace_init rejects an answer that doesn't.
  f.file("answer.json", status_answer("@ROOT@", "@NAME@"));
  f.scenario("stdout_file=answer.json\nstdout_subst=1\n");
  fs::create_directories(base_ / "ws");
  auto checked = check_workspace_root_identity(base_ / "ws");
  ASSERT_TRUE(checked.ok());
  WorkspaceCli cli = cli_for(f);
  auto got = workspace_init(cli, nullptr, InitRequest{checked.value().path, "名 字", checked.value().identity});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value().root, (base_ / "ws").string());
  // The recorded arguments begin with the program itself. The name holds a space and must still
  // arrive as one argument, which shows that no shell splits it.
  EXPECT_EQ(f.values("arg"), (std::vector<std::string>{f.executable().string(), "--config-dir",
                                                        f.config_dir().string(), "workspace", "init", "--root",
                                                        (base_ / "ws").string(), "--name", "名 字"}));
  // Init has no input to pass on, so the program reads end of file at once instead of waiting.
  EXPECT_EQ(f.one("stdin"), "/dev/null");
}

TEST_F(RootFolder, InitRefusesAFolderThatChangedSinceTheChoice) {
  CliFolder f;
  // A fitting answer is prepared on purpose: if a changed folder slipped through the check, the
  // run would succeed and the expectations below would notice.
  f.file("answer.json", status_answer("@ROOT@", "@NAME@"));
  f.scenario("stdout_file=answer.json\nstdout_subst=1\n");
  WorkspaceCli cli = cli_for(f);
  fs::create_directories(base_ / "other");

  // Replaced by a link to another folder: the canonical path differs.
  fs::create_directories(base_ / "a");
  auto a = check_workspace_root_identity(base_ / "a");
  ASSERT_TRUE(a.ok());
  fs::remove(base_ / "a");
  fs::create_directory_symlink(base_ / "other", base_ / "a");
  // The request still carries the old path, which now resolves to "other".
  EXPECT_EQ(error_of(workspace_init(cli, nullptr, InitRequest{a.value().path, "n", a.value().identity})),
            kRootChanged);

  // Replaced by another folder at the same path: same text, another inode.
  fs::create_directories(base_ / "b");
  auto b = check_workspace_root_identity(base_ / "b");
  ASSERT_TRUE(b.ok());
  // The old folder is renamed, not deleted, so its inode stays in use. After a deletion the file
  // system could give the same number to the new folder, and the two would look identical.
  fs::rename(base_ / "b", base_ / "b-old");
  fs::create_directories(base_ / "b");
  EXPECT_EQ(error_of(workspace_init(cli, nullptr, InitRequest{b.value().path, "n", b.value().identity})),
            kRootChanged);

  // Gone altogether: the root is no longer one.
  fs::create_directories(base_ / "c");
  auto c = check_workspace_root_identity(base_ / "c");
  ASSERT_TRUE(c.ok());
  fs::remove(base_ / "c");
  // With no folder left the root check itself fails, so this code comes before any comparison of
  // identities.
  EXPECT_EQ(error_of(workspace_init(cli, nullptr, InitRequest{c.value().path, "n", c.value().identity})),
            kInvalidRoot);
  EXPECT_EQ(f.runs(), 0);
}

TEST_F(RootFolder, InitAnswerMustDescribeTheRequestedWorkspace) {
  CliFolder f;
  WorkspaceCli cli = cli_for(f);
  fs::create_directories(base_ / "ws");
  fs::create_directories(base_ / "elsewhere");
  const std::string root = (base_ / "ws").string();
  struct Case {
    std::string answer;
    std::string expected;
  };
  // Root, name and capabilities must all agree with the request. The name is compared exactly, so
  // "N" and "n " both fail for a requested "n", and a new workspace may not report any allowed
  // capability.
  const std::vector<Case> cases = {
      {.answer = status_answer(root, "n"), .expected = "ok"},
      {.answer = status_answer(base_.string() + "//ws", "n"), .expected = "ok"},  // equal as paths, not as texts
      {.answer = status_answer((base_ / "elsewhere").string(), "n"), .expected = kInvalidOutput},
      {.answer = status_answer(root, "N"), .expected = kInvalidOutput},
      {.answer = status_answer(root, "n "), .expected = kInvalidOutput},
      {.answer = status_answer(root, "n", R"(["mcp.call"])"), .expected = kInvalidOutput},
      {.answer = R"({"ok":false,"error":{"id":"whatever"}})", .expected = kInitFailed},
  };
  for (const auto& c : cases) {
    f.file("answer.json", c.answer);
    // Exit code 1 goes with the one answer that says "ok":false, so that row tests a reported
    // failure and not a mismatch between exit code and answer.
    f.scenario("stdout_file=answer.json\nexit=" + std::string(c.expected == kInitFailed ? "1" : "0") + "\n");
    auto checked = check_workspace_root_identity(base_ / "ws");
    ASSERT_TRUE(checked.ok());
    EXPECT_EQ(error_of(workspace_init(cli, nullptr, InitRequest{checked.value().path, "n", checked.value().identity})),
              c.expected)
        << c.answer;
  }
}

TEST_F(RootFolder, InitAndChangesRefuseWhileTheConnectorRunsOrWithoutProgram) {
  CliFolder f;
  f.scenario("stdout=x\n");
  fs::create_directories(base_ / "ws");
  auto checked = check_workspace_root_identity(base_ / "ws");
  ASSERT_TRUE(checked.ok());
  // The request is valid and shared by the calls below, so each refusal comes from the state of
  // the cli alone.
  const InitRequest request{checked.value().path, "n", checked.value().identity};

  WorkspaceCli active = cli_for(f);
  set_connector_active(active);
  EXPECT_EQ(error_of(workspace_init(active, nullptr, request)), kConnectorRunning);
  EXPECT_EQ(error_of(run_workspace_operation(active, nullptr, operation::Unlink{})), kConnectorRunning);

  WorkspaceCli broken = cli_for(f);
  // The temporary guard is released at the end of this statement, but the poison stays. A
  // connector state that can't be read blocks the operation just as a running connector does,
  // under another code.
  broken.connector->status->lock()->poison();
  EXPECT_EQ(error_of(workspace_init(broken, nullptr, request)), kStateUnavailable);
  EXPECT_EQ(error_of(run_workspace_operation(broken, nullptr, operation::Allow{})), kStateUnavailable);

  // The missing program is reported first. Once the executable is set, the same object fails on
  // its missing config folder instead.
  WorkspaceCli missing;
  EXPECT_EQ(error_of(workspace_init(missing, nullptr, request)), kUnavailable);
  missing.executable = f.executable();
  EXPECT_EQ(error_of(run_workspace_operation(missing, nullptr, operation::Unlink{})), kConfigUnavailable);
  EXPECT_EQ(f.runs(), 0);
}

TEST_F(RootFolder, InitAnswerRootIsComparedComponentByComponent) {
  CliFolder f;
  WorkspaceCli cli = cli_for(f);
  fs::create_directories(base_ / "ws" / "sub");
  const std::string root = (base_ / "ws").string();
  struct Case {
    std::string answered;
    const char* expected;
  };
  // A plain std::filesystem comparison would treat "ws/" and "ws" as different, since a trailing
  // slash adds an empty last component; here empty and "." components don't count. "ws/sub"
  // exists, so "ws/sub/.." does lead back to the root, yet it is refused. The last two rows are
  // one character longer and one shorter than the root, which a prefix comparison could let
  // through.
  const std::vector<Case> cases = {
      {.answered = root + "/", .expected = "ok"},
      {.answered = root + "//", .expected = "ok"},
      {.answered = base_.string() + "/./ws", .expected = "ok"},
      {.answered = root + "/.", .expected = "ok"},
      {.answered = root + "/./", .expected = "ok"},
      {.answered = root + "/sub/..", .expected = kInvalidOutput},  // ".." is a component of its own, not resolved
      {.answered = root + "/sub", .expected = kInvalidOutput},
      {.answered = root + "x", .expected = kInvalidOutput},
      {.answered = root.substr(0, root.size() - 1), .expected = kInvalidOutput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answered);
    f.file("answer.json", status_answer(c.answered, "n"));
    f.scenario("stdout_file=answer.json\n");
    auto checked = check_workspace_root_identity(base_ / "ws");
    ASSERT_TRUE(checked.ok());
    auto got = workspace_init(cli, nullptr, InitRequest{checked.value().path, "n", checked.value().identity});
    EXPECT_EQ(error_of(got), c.expected);
    if (got.ok()) {
      EXPECT_EQ(got.value().root, c.answered) << "the status is answered as read";
    }
  }
}

TEST(RunWorkspaceOperation, TheTokenReachesOnlyStandardInput) {
  CliFolder f;
  f.file("answer.json", status_answer("/r", "n"));
  f.scenario("stdout_file=answer.json\n");
  // The distinct start and end would expose a token cut off at either side. Searching for "ZZZZ"
  // below also finds a fragment, which a search for the full token would miss.
  const std::string token = "tok-" + std::string(40, 'Z') + "-end";
  auto got = run_workspace_operation(cli_for(f), nullptr, operation::Link{"env-1", token});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(f.stdin_bytes(), token) << "byte for byte, nothing added";
  for (const auto& key : {"arg", "env", "cwd"}) {
    for (const auto& v : f.values(key)) EXPECT_EQ(v.find("ZZZZ"), std::string::npos) << key << "=" << v;
  }
  // The id is no secret and stays an ordinary argument, the last one.
  EXPECT_EQ(f.values("arg").back(), "env-1");
}

TEST(RunWorkspaceOperation, CodesOfTheChangeRun) {
  CliFolder f;
  WorkspaceCli cli = cli_for(f);
  f.file("fail.json", R"({"ok":false,"error":{"id":"nope"}})");
  // All three operations get the same failing answer, so the differing codes come from the kind of
  // operation; the program's own id "nope" is not passed on.
  f.scenario("stdout_file=fail.json\nexit=1\n");
  EXPECT_EQ(error_of(run_workspace_operation(cli, nullptr, operation::Unlink{})), kUnlinkFailed);
  EXPECT_EQ(error_of(run_workspace_operation(cli, nullptr, operation::Allow{})), kAllowFailed);
  EXPECT_EQ(error_of(run_workspace_operation(cli, nullptr, operation::ConfigureMerge{"{}"})), kConfigureFailed);
  // Counted after the three runs that did start, so an unchanged number at the end proves that the
  // refusals below launched nothing.
  const int runs = f.runs();
  // 65537 bytes is 64 KiB plus one. The size is refused up front, without asking the program
  // whether the text is a usable configuration.
  EXPECT_EQ(error_of(run_workspace_operation(cli, nullptr, operation::Configure{std::string(65537, ' ')})),
            kInputLimit);
  EXPECT_EQ(error_of(run_workspace_operation(cli, nullptr, operation::Allow{{"mcp.call"}})),
            kHostExecutionUnavailable);
  EXPECT_EQ(error_of(run_workspace_operation(cli, nullptr, operation::Link{".bad", std::string(32, 't')})),
            kInvalidLink);
  EXPECT_EQ(f.runs(), runs) << "refused before anything started";
}

}  // namespace
}  // namespace workspace_cli
