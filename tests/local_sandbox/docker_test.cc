/*
 * Runs run_docker against a fake docker program and checks what comes back: trimmed stdout on
 * success, or one error code. A Scenario gives each test a directory whose settings steer the
 * fake, such as its exit code, output, delay or hang, and in which the fake records its calls. The
 * fixture's context() passes that directory on through the child's environment, so a test sets the
 * scenario first, then runs a line, then reads the result and the recorded calls. Timing tests add
 * a helper thread that watches those records while the main thread is blocked in run_docker.
 */
#include "local_sandbox/docker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "test_support.h"

namespace local_sandbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DockerRunner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::ignore_sigpipe(); }
  // PATH must stay the first entry, because tests overwrite element 0 or erase begin() to change
  // it, and one test compares the whole list in order. The missing directory in front makes the
  // search pass over a miss before it reaches the fake.
  DockerContext context(std::string path = FAKE_DOCKER_BIN_DIR) const {
    DockerContext c;
    c.environment = std::vector<std::string>{"PATH=/nonexistent-dir:" + path, "FAKE_DOCKER_DIR=" + scenario_.dir().string(),
                                             "LANG=C"};
    return c;
  }
  sandbox_test::Scenario scenario_;
};

TEST_F(DockerRunner, EachStepWordGivesItsCode) {
  const ImageSettings& images = build_image_settings();
  GatewayRunValues values{std::string(64, '1'), std::string(64, '2'), std::string(64, '3'), "m", {}, 1};
  struct Case {
    DockerLine line;
    const char* key;
    // The key names the fake's settings for this line, while the code is what run_docker must
    // answer. The three network lines share one code, and so do the two kinds of image line only
    // within their own kind: inspect and pull differ.
    const char* code;
  };
  const Case cases[] = {
      {image_inspect_line(Image::kGateway, images), "image_inspect_gateway", "docker_image_failed"},
      {image_pull_line(Image::kController, images), "pull_controller", "docker_pull_failed"},
      {version_line(), "version", "docker_version_failed"},
      {network_inspect_line(), "network_inspect", "docker_network_failed"},
      {network_create_line(), "network_create", "docker_network_failed"},
      {network_connect_line(), "network_connect", "docker_network_failed"},
      {gateway_remove_line(), "rm", "docker_rm_failed"},
      {gateway_run_line(values, images), "run", "docker_run_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    scenario_.set(c.key, "exit", "1");
    auto r = run_docker(c.line, context());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.code);
    // The same line must succeed once the exit code is 0, which shows that the code alone caused
    // the failure above.
    scenario_.set(c.key, "exit", "0");
    EXPECT_TRUE(run_docker(c.line, context()).ok());
  }
  // Any non-zero code, and a death by signal, is a failure.
  scenario_.set("version", "exit", "125");
  EXPECT_EQ(run_docker(version_line(), context()).error(), "docker_version_failed");
  // With the exit code back at 0, the signal is the one thing left that can make the next runs
  // fail.
  scenario_.set("version", "exit", "0");
  scenario_.set("version", "signal", "9");
  EXPECT_EQ(run_docker(version_line(), context()).error(), "docker_version_failed");
  scenario_.set("version", "signal", "15");
  EXPECT_EQ(run_docker(version_line(), context()).error(), "docker_version_failed");
}

TEST_F(DockerRunner, DockerOnlyInAnAbsolutePathEntry) {
  const std::string relative = std::filesystem::relative(FAKE_DOCKER_BIN_DIR).string();
  // The fake can be reached through the relative path, so the refusals below come from the path
  // being relative and not from a missing file.
  ASSERT_TRUE(std::filesystem::exists(relative + "/docker"));
  for (const std::string& path : {relative, std::string(""), std::string(":"), std::string("::" + relative + ":"),
                                  std::string("/nonexistent")}) {
    SCOPED_TRACE(path);
    DockerContext c = context();
    (*c.environment)[0] = "PATH=" + path;
    EXPECT_EQ(run_docker(version_line(), c).error(), "docker_unavailable");
  }
  // An empty entry does not mean the working directory either.
  const auto cwd = std::filesystem::current_path();
  // From inside the fake's own directory, an empty entry read as the working directory would find
  // docker and the run would succeed.
  std::filesystem::current_path(FAKE_DOCKER_BIN_DIR);
  DockerContext empty_entry = context();
  (*empty_entry.environment)[0] = "PATH=:";
  auto r = run_docker(version_line(), empty_entry);
  // The working directory belongs to the whole process, so it is put back straight after the run;
  // later relative paths and tests depend on it.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(r.error(), "docker_unavailable");
  DockerContext no_path = context();
  no_path.environment->erase(no_path.environment->begin());
  EXPECT_EQ(run_docker(version_line(), no_path).error(), "docker_unavailable");
  // The fake records its calls in the scenario directory, so an empty list proves that none of the
  // refused runs above started it.
  EXPECT_TRUE(scenario_.calls().empty());
  // A folder named docker is not the program.
  const auto fake_dir = scenario_.dir() / "bin";
  std::filesystem::create_directories(fake_dir / "docker");
  DockerContext folder = context((fake_dir).string());
  (*folder.environment)[0] = "PATH=" + fake_dir.string() + ":" + FAKE_DOCKER_BIN_DIR;
  // Success means the search went past the folder to the next entry instead of stopping at the
  // first match by name.
  EXPECT_TRUE(run_docker(version_line(), folder).ok());
}

TEST_F(DockerRunner, OutputIsDecodedAndTrimmed) {
  struct Case {
    const char* name;
    std::string out;
    std::string want;
  };
  // White space is trimmed by Unicode's meaning, not just ASCII's, and an invalid byte becomes
  // U+FFFD instead of failing the run. The literal "a\xFF" "b\n" is split because b is a hex digit
  // and would otherwise be read as part of the escape.
  const Case cases[] = {
      {"spaces and a line break", "  27.1.1\n", "27.1.1"},
      {"only white space", " \t\r\n \xC2\xA0\xE3\x80\x80", ""},
      {"unicode white space", "\xE2\x80\x83v\xE2\x80\xA8", "v"},
      {"invalid UTF-8", "a\xFF" "b\n", "a\xEF\xBF\xBD" "b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario_.set("version", "stdout", c.out);
    // Noise on stderr must neither reach the result nor turn a zero exit into a failure.
    scenario_.set("version", "stderr", "warning: noise\n");
    auto r = run_docker(version_line(), context());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(DockerRunner, KeepsOneMebibyteOfStdoutAndDrainsBothStreams) {
  scenario_.set("version", "flood", std::to_string(8 << 20));
  const auto begin = Clock::now();
  auto r = run_docker(version_line(), context());
  ASSERT_TRUE(r.ok()) << r.error();
  // The flood is set to 8 << 20 = 8388608, and 1 << 20 = 1048576 bytes come back: output past the
  // cap is dropped and the run still succeeds.
  EXPECT_EQ(r->size(), 1u << 20);
  EXPECT_EQ(r->find_first_not_of('x'), std::string::npos);
  EXPECT_LT(Clock::now() - begin, 60s);  // a run that left a pipe full would never end
}

TEST_F(DockerRunner, RunsWithTheArgumentsAnEmptyStdinAndTheOverlaidEnvironment) {
  scenario_.set("run", "read_stdin");
  scenario_.set("run", "dump_env");
  scenario_.set("run", "exit", "1");  // no gateway
  DockerContext c = context();
  // Both NEWAPI_API_KEY entries must give way to the line's own pair. The repeated KEEP and the
  // entry without an equals sign are not named by the line, so they must pass through untouched.
  c.environment->insert(c.environment->end(), {"NEWAPI_API_KEY=inherited-1", "KEEP=1", "NEWAPI_API_KEY=inherited-2",
                                               "KEEP=2", "NOEQUALS"});
  // A space, an empty argument, quotes and a non-ASCII letter would not all survive a shell's word
  // splitting, so equal arguments show they were passed as they are. The value "e=1" checks that
  // an equals sign inside a value is kept.
  DockerLine line{{"run", "a b", "", "--x=\"y\"", "\xC3\xA9"}, {{"NEWAPI_API_KEY", "fresh"}, {"EXTRA", "e=1"}}};
  EXPECT_EQ(run_docker(line, c).error(), "docker_run_failed");
  const auto calls = scenario_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, line.args);
  EXPECT_EQ(calls[0].cwd, std::filesystem::current_path().string());
  EXPECT_EQ(calls[0].secrets.at("NEWAPI_API_KEY").count, 1);
  EXPECT_EQ(calls[0].secrets.at("NEWAPI_API_KEY").first, "fresh");
  EXPECT_EQ(calls[0].secrets.at("SANDBOX_SESSION_TOKEN").count, 0);
  // Kept entries come first in their old order, then the line's pairs in theirs: six entries
  // remain from the base and two are added.
  const std::vector<std::string> want_env = {"PATH=/nonexistent-dir:" FAKE_DOCKER_BIN_DIR,
                                             "FAKE_DOCKER_DIR=" + scenario_.dir().string(),
                                             "LANG=C",
                                             "KEEP=1",
                                             "KEEP=2",
                                             "NOEQUALS",
                                             "NEWAPI_API_KEY=fresh",
                                             "EXTRA=e=1"};
  EXPECT_EQ(calls[0].envp, want_env);
  EXPECT_EQ(sandbox_test::read_file(scenario_.dir() / "run.stdin_bytes"), "0");
  // The client's own environment never holds a pair.
  EXPECT_EQ(std::getenv("NEWAPI_API_KEY"), nullptr);
  EXPECT_EQ(std::getenv("EXTRA"), nullptr);
}

TEST(DockerEnvironment, OverlayReplacesEveryEntryOfItsName) {
  const std::vector<std::string> base = {"A=1", "B=2", "A=3", "AB=4", "A", "C="};
  EXPECT_EQ(overlay_environment(base, {}), base);
  // A name matches only up to the equals sign: A=1 and A=3 go, while AB=4 and the bare A stay. The
  // new entry goes to the end, not into the old place.
  EXPECT_EQ(overlay_environment(base, {{"A", "x"}}), (std::vector<std::string>{"B=2", "AB=4", "A", "C=", "A=x"}));
  // When a name is given twice the last value wins and takes the last place: the empty C is
  // dropped again, which leaves B=y before C=z.
  EXPECT_EQ(overlay_environment(base, {{"C", ""}, {"B", "y"}, {"C", "z"}}),
            (std::vector<std::string>{"A=1", "A=3", "AB=4", "A", "B=y", "C=z"}));
}

TEST_F(DockerRunner, ATimeLimitKillsAHungDocker) {
  // It answers after ten limits: a run that did not keep its limit gets
  // that answer instead of the time-out.
  DockerContext c = context();
  c.time_limit = 300ms;
  scenario_.set("version", "delay_ms", std::to_string((10 * *c.time_limit).count()));
  const auto begin = Clock::now();
  auto r = run_docker(version_line(), c);
  const auto took = Clock::now() - begin;
  ASSERT_FALSE(r.ok()) << "the limit was not kept";
  EXPECT_EQ(r.error(), "docker_timed_out");
  // The lower bound catches a run that reports a time-out before its 300 ms have passed; the next
  // line's bound is the fake's own 3000 ms delay.
  EXPECT_GE(took, *c.time_limit);
  EXPECT_LT(took, 10 * *c.time_limit);
  // Without a limit the same line waits for its release, given once the
  // program has recorded its start (the first may have been ended before).
  std::filesystem::remove(scenario_.dir() / "version.delay_ms");
  scenario_.set("version", "hang");
  const int before = scenario_.count_calls("version");
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    while (scenario_.count_calls("version") == before) std::this_thread::sleep_for(10ms);
    // The flag is set before the release. In the other order the run could return between the two
    // steps and the check after it could still read false.
    released = true;
    scenario_.release("version");
  });
  EXPECT_TRUE(run_docker(version_line(), context()).ok());
  EXPECT_TRUE(released.load());
  releaser.join();
}

TEST_F(DockerRunner, AProcessHoldingThePipesCannotHoldTheRun) {
  // The "run" leaves a gateway behind that inherited both pipes.
  scenario_.set("run", "leak");
  DockerContext c = context();
  c.drain_after_exit = 300ms;
  GatewayRunValues values{std::string(64, '1'), std::string(64, '2'), std::string(64, '3'), "m", {},
                          sandbox_test::free_port()};
  // The time counts from docker's own record of its start, so a slow start
  // on a busy machine does not count against the run.
  const int before = scenario_.count_calls("run");
  // Lets the watcher give up if docker never records a start; without it the join below would wait
  // forever.
  std::atomic<bool> run_ended{false};
  // Needs no atomic: the watcher writes it and the main thread reads it after join(), which orders
  // the two.
  std::optional<Clock::time_point> started;
  std::thread watcher([&] {
    while (scenario_.count_calls("run") == before) {
      if (run_ended) return;
      std::this_thread::sleep_for(5ms);
    }
    started = Clock::now();
  });
  auto r = run_docker(gateway_run_line(values), c);
  const auto ended = Clock::now();
  run_ended = true;
  watcher.join();
  EXPECT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(started.has_value()) << "docker never recorded its start";
  // The run ends 300 ms after docker itself exits; the gateway holding the
  // pipes lives until the test ends, so a run that waited for the pipes
  // would never end. 30 s only tells that hang apart from an end.
  EXPECT_LT(ended - *started, 30s);
  // If no gateway had come up, nothing would have held the pipes and the time check above would
  // prove nothing.
  EXPECT_TRUE(scenario_.wait_for_gateway());
}

}  // namespace
}  // namespace local_sandbox
