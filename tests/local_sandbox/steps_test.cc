/*
 * Runs the sandbox's docker steps against a fake docker program and checks both their results and
 * the command lines they issue. The fixture points PATH at the fake and hands it a scenario
 * directory; files there set exit codes, delays and the gateway's answers, and the fake's calls
 * are read back from it. Preparing images, probing the status, starting and removing the gateway
 * are each covered, with their order and the point at which a failure stops them. Tests that share
 * one scenario between rows must clear its logs and settings themselves.
 */
#include "local_sandbox/steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "test_support.h"

namespace local_sandbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

const ImageSettings kImages{"registry.example.test/proj", std::string(64, 'a'), std::string(64, 'b'),
                            "https://auth.example.test/api"};
// Built from kImages, which has to stay above: constants in one source file are initialised in the
// order they are written.
const std::string kGatewayRef = gateway_image_reference(kImages);
const std::string kControllerRef = controller_image_reference(kImages);
constexpr const char kOrigin[] = "https://hosted.example.test";

// Joins with single spaces to match the form of call_lines(). An argument that itself holds a
// space cannot be told from two.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

class SandboxSteps : public ::testing::Test {
 protected:
  // Ignoring SIGPIPE holds for the whole process: writing to a child or a socket that has closed
  // then gives an error instead of ending the test run.
  static void SetUpTestSuite() { platform::ignore_sigpipe(); }
  SandboxSteps() {
    // The positions matter: PATH is entry 0 and the scenario directory entry 1, and tests
    // overwrite them by index.
    options_.docker.environment =
        std::vector<std::string>{"PATH=" FAKE_DOCKER_BIN_DIR, "FAKE_DOCKER_DIR=" + scenario_.dir().string()};
    options_.images = kImages;
    options_.gateway_port = sandbox_test::free_port();
    // Long enough for the fake gateway to start and answer on a busy machine.
    options_.readiness = ReadinessTiming{60s, 50ms, 10s};
    // The same origin that args() passes, so a start gets past the origin check unless a test
    // changes one of them.
    options_.hosted_origin = kOrigin;
  }
  // The 64 c's are the API key, a value easy to look for in the recorded arguments. The origin
  // matches hosted_origin.
  StartArguments args(std::vector<std::string> models = {"m1", "m2"}) const {
    return {kOrigin, std::string(64, 'c'), "model-1", std::move(models)};
  }
  // With a PATH that leads nowhere, docker cannot be found, which is another failure than a docker
  // that exits with an error.
  void without_docker() { (*options_.docker.environment)[0] = "PATH=/nonexistent"; }

  sandbox_test::Scenario scenario_;
  SandboxOptions options_;
};

TEST_F(SandboxSteps, PrepareInspectsThenPullsWhatIsMissing) {
  struct Case {
    const char* name;
    // What is not listed here exits with success, so a row names only its failures.
    std::vector<std::pair<std::string, std::string>> exits;  // key, exit code
    bool docker = true;
    const char* want;  // "" for success
    // The complete log in order, so an extra call fails the row as much as a missing one.
    Lines lines;
  };
  const std::string ig = "image inspect " + kGatewayRef, ic = "image inspect " + kControllerRef;
  const std::string pg = "pull " + kGatewayRef, pc = "pull " + kControllerRef;
  // Each image is finished before the next is looked at: an absent gateway image is pulled before
  // the controller is inspected, and if that pull fails the controller is not inspected at all.
  const Case cases[] = {
      {.name = "both present", .exits = {}, .docker = true, .want = "", .lines = {ig, ic}},
      {.name = "controller absent", .exits = {{"image_inspect_controller", "1"}}, .docker = true, .want = "",
       .lines = {ig, ic, pc}},
      {.name = "gateway absent", .exits = {{"image_inspect_gateway", "1"}}, .docker = true, .want = "",
       .lines = {ig, pg, ic}},
      {.name = "gateway pull failing", .exits = {{"image_inspect_gateway", "1"}, {"pull_gateway", "1"}}, .docker = true,
       .want = "docker_pull_failed", .lines = {ig, pg}},
      {.name = "controller pull failing", .exits = {{"image_inspect_controller", "1"}, {"pull_controller", "1"}},
       .docker = true, .want = "docker_pull_failed", .lines = {ig, ic, pc}},
      {.name = "docker missing", .exits = {}, .docker = false, .want = "docker_unavailable", .lines = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A scenario for each row, so exit codes and logged calls do not carry over.
    sandbox_test::Scenario scenario;
    // A copy, since the row redirects the environment and may take docker away.
    SandboxOptions o = options_;
    (*o.docker.environment)[1] = "FAKE_DOCKER_DIR=" + scenario.dir().string();
    if (!c.docker) (*o.docker.environment)[0] = "PATH=/nonexistent";
    for (const auto& [key, code] : c.exits) scenario.set(key, "exit", code);
    auto r = prepare_images(o);
    EXPECT_EQ(r.ok() ? "" : r.error(), std::string(c.want));
    // For the row without docker the log is empty because the fake was not reached.
    EXPECT_EQ(scenario.call_lines(), c.lines);
  }
}

TEST_F(SandboxSteps, StatusRows) {
  // One gateway answers for all rows, so they share the fixture's scenario and tidy up after
  // themselves.
  scenario_.start_gateway(options_.gateway_port);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // key.what, content
    bool docker_present;
    SandboxStatus want;
    // How many docker calls are made: the version, the gateway image and the controller image give
    // 3 at most.
    int lines;
    int requests;
  };
  // A missing image does not stop the request to the gateway, but a docker that fails does, even
  // though a gateway is listening. With the gateway image absent the controller image is not
  // inspected, as the answer for images is already false: 2 calls instead of 3.
  const Case cases[] = {
      {.name = "all there", .files = {}, .docker_present = true, .want = {true, true, true}, .lines = 3, .requests = 1},
      {.name = "docker missing: no request", .files = {}, .docker_present = false, .want = {false, false, false},
       .lines = 0, .requests = 0},
      {.name = "version failing: nothing else", .files = {{"version.exit", "1"}}, .docker_present = true,
       .want = {false, false, false}, .lines = 1, .requests = 0},
      {.name = "only the controller image", .files = {{"image_inspect_gateway.exit", "1"}}, .docker_present = true,
       .want = {true, false, true}, .lines = 2, .requests = 1},
      {.name = "controller image absent", .files = {{"image_inspect_controller.exit", "1"}}, .docker_present = true,
       .want = {true, false, true}, .lines = 3, .requests = 1},
      {.name = "gateway answers 204", .files = {{"gateway.readyz_status", "204"}}, .docker_present = true,
       .want = {true, true, false}, .lines = 3, .requests = 1},
      {.name = "gateway answers 503", .files = {{"gateway.readyz_status", "503"}}, .docker_present = true,
       .want = {true, true, false}, .lines = 3, .requests = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both logs grow over the rows; without the removal the counts below would include earlier
    // rows.
    std::filesystem::remove(scenario_.dir() / "calls.log");
    std::filesystem::remove(scenario_.dir() / "gateway.requests");
    for (const auto& [file, content] : c.files) sandbox_test::write_file(scenario_.dir() / file, content);
    SandboxOptions o = options_;
    if (!c.docker_present) (*o.docker.environment)[0] = "PATH=/nonexistent";
    const SandboxStatus s = probe_status(o);
    EXPECT_EQ(s.docker, c.want.docker);
    EXPECT_EQ(s.images, c.want.images);
    EXPECT_EQ(s.running, c.want.running);
    EXPECT_EQ(scenario_.calls().size(), static_cast<size_t>(c.lines));
    EXPECT_EQ(scenario_.gateway_requests().size(), static_cast<size_t>(c.requests));
    // Undoes the row's settings, or the next row would inherit its failure.
    for (const auto& [file, content] : c.files) std::filesystem::remove(scenario_.dir() / file);
  }
}

TEST_F(SandboxSteps, AHungDockerEndsTheStatusProbeAtItsLimit) {
  // The inspection answers only after ten limits: a probe that did not keep
  // the limit would take that long and see the image. The limit holds for
  // each line: the version before it must still answer on a busy machine.
  options_.status_docker_limit = 5s;
  // count() drops the unit, so this is right only while the limit is held in milliseconds: 10
  // times 5 s is then 50000.
  scenario_.set("image_inspect_gateway", "delay_ms", std::to_string((10 * options_.status_docker_limit).count()));
  const auto begin = Clock::now();
  const SandboxStatus s = probe_status(options_);
  EXPECT_LT(Clock::now() - begin, 10 * options_.status_docker_limit);
  // docker is false too, though the version call had answered: running into the limit later on
  // withdraws it.
  EXPECT_FALSE(s.docker || s.images || s.running);
  // One image call shows that the probe reached the inspection, and that it gave up there instead
  // of trying the second image under a new limit.
  EXPECT_EQ(scenario_.count_calls("image"), 1) << "the inspection never ran";
}

TEST_F(SandboxSteps, StartRunsItsLinesInOrder) {
  struct Case {
    const char* name;
    bool network_present;
    std::vector<std::string> models;
    const char* models_arg;
  };
  const Case cases[] = {
      {.name = "network present, two models", .network_present = true, .models = {"m1", "m2"},
       .models_arg = "NEWAPI_MODELS=m1,m2"},
      {.name = "network absent, no models", .network_present = false, .models = {}, .models_arg = "NEWAPI_MODELS="},
  };
  // Outlives the rows, so the insertion below fails if two starts return the same secret.
  std::set<std::string> secrets;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(scenario_.dir() / "calls.log");
    // A failing inspection is what counts as an absent network and leads to its creation.
    scenario_.set("network_inspect", "exit", c.network_present ? "0" : "1");
    auto r = start_gateway(args(c.models), options_);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size(), 64u);
    EXPECT_EQ(r->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(secrets.insert(*r).second);

    const auto calls = scenario_.calls();
    Lines want = {"network inspect morvane-sandbox"};
    if (!c.network_present) want.push_back("network create --internal morvane-sandbox");
    want.push_back("rm -f morvane-local-gateway");
    // The three secrets are left blank and the line must still match the one that ran: the
    // arguments do not depend on them.
    GatewayRunValues values{"", "", "", "model-1", c.models, options_.gateway_port};
    want.push_back(joined(gateway_run_line(values, kImages).args));
    want.push_back("network connect morvane-sandbox morvane-local-gateway");
    EXPECT_EQ(scenario_.call_lines(), want);

    // The run is the last call but one, as attaching the network follows it. The reference stays
    // valid because calls is kept for the whole row.
    const auto& run = calls.at(calls.size() - 2);
    // Pins the length, since the checks below pick arguments by position.
    EXPECT_EQ(run.args.size(), 35u);
    EXPECT_EQ(run.args[27], c.models_arg);
    // Publishes the port on the loopback address only; 18080 is the port inside the container.
    EXPECT_EQ(run.args[7], "127.0.0.1:" + std::to_string(options_.gateway_port) + ":18080");
    EXPECT_EQ(run.secrets.at("SANDBOX_GATEWAY_HMAC_SECRET").count, 1);
    // The secret given to the container has to be the one returned to the caller, or the two could
    // not check each other's tokens.
    EXPECT_EQ(run.secrets.at("SANDBOX_GATEWAY_HMAC_SECRET").first, *r);
    EXPECT_EQ(run.secrets.at("NEWAPI_API_KEY").count, 1);
    EXPECT_EQ(run.secrets.at("NEWAPI_API_KEY").first, std::string(64, 'c'));
    const std::string token = run.secrets.at("SANDBOX_SESSION_TOKEN").first;
    EXPECT_EQ(run.secrets.at("SANDBOX_SESSION_TOKEN").count, 1);
    EXPECT_EQ(token.size(), 64u);
    // The session token is a value of its own, not the gateway secret used twice.
    EXPECT_NE(token, *r);
    // Searches inside every argument of every call, so a secret that is part of a longer one, as
    // in NAME=value, is found too.
    for (const auto& call : calls) {
      for (const auto& arg : call.args) {
        EXPECT_EQ(arg.find(*r), std::string::npos);
        EXPECT_EQ(arg.find(token), std::string::npos);
        EXPECT_EQ(arg.find(std::string(64, 'c')), std::string::npos);
      }
      // Compares addresses, which works because both references point into the same vector. Only
      // the run may be given the secrets.
      if (&call != &run) {
        for (const auto& [name, seen] : call.secrets) EXPECT_EQ(seen.count, 0) << name;
      }
    }
    // The gateway that answers holds the returned secret.
    EXPECT_EQ(scenario_.gateway_listening(), std::to_string(options_.gateway_port) + " " + *r);
  }
}

TEST_F(SandboxSteps, StartFailuresStopAtTheirStep) {
  struct Case {
    const char* name;
    // File names in the scenario directory with their content; an exit file makes that docker
    // command fail.
    std::vector<std::pair<std::string, std::string>> files;
    const char* want;
    Lines lines;
  };
  const std::string ni = "network inspect morvane-sandbox", nc = "network create --internal morvane-sandbox",
                    rm = "rm -f morvane-local-gateway", conn = "network connect morvane-sandbox morvane-local-gateway";
  // Where a row stops shows what is fatal: a failed removal is passed over, while a failed run
  // means no attachment. In the last two rows nothing follows the attachment, so a start that
  // fails there does not remove the container again.
  const Case cases[] = {
      {.name = "network creation failing", .files = {{"network_inspect.exit", "1"}, {"network_create.exit", "1"}},
       .want = "docker_network_failed", .lines = {ni, nc}},
      {.name = "removal failing is ignored, run failing", .files = {{"rm.exit", "1"}, {"run.exit", "1"}},
       .want = "docker_run_failed", .lines = {ni, rm, "run"}},
      {.name = "attachment failing", .files = {{"network_connect.exit", "1"}}, .want = "docker_network_failed",
       .lines = {ni, rm, "run", conn}},
      {.name = "never ready", .files = {{"gateway.readyz_status", "503"}}, .want = "gateway_not_ready",
       .lines = {ni, rm, "run", conn}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox_test::Scenario scenario;
    SandboxOptions o = options_;
    // Cuts the fixture's 60 s deadline to half a second, which the last row has to wait out in
    // full.
    o.readiness = ReadinessTiming{500ms, 50ms, 300ms};
    (*o.docker.environment)[1] = "FAKE_DOCKER_DIR=" + scenario.dir().string();
    for (const auto& [file, content] : c.files) sandbox_test::write_file(scenario.dir() / file, content);
    const auto begin = Clock::now();
    auto r = start_gateway(args(), o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
    Lines got = scenario.call_lines();
    for (auto& line : got) {
      // The run line is long and checked elsewhere, so it is reduced to its first word here.
      if (line.rfind("run ", 0) == 0) line = "run";
    }
    EXPECT_EQ(got, c.lines);
    if (std::string_view(c.want) == "gateway_not_ready") {
      // An early answer would mean the wait gave up on the first 503 instead of probing until its
      // deadline.
      EXPECT_GE(Clock::now() - begin, 500ms);
    }
  }
}

TEST_F(SandboxSteps, NothingRunsBeforeTheOriginAndTheSecrets) {
  StartArguments wrong = args();
  // One slash more is enough for a refusal, so the origin has to match without any tidying.
  wrong.api_origin += "/";
  EXPECT_EQ(start_gateway(wrong, options_).error(), "invalid_configuration");
  int draws = 0;
  // Gives 32 bytes once and then fails, which shows that a start needs a second draw and stops
  // when it fails.
  options_.random = [&](std::size_t) -> base::Result<std::string> {
    if (++draws == 2) return base::err("random_unavailable");
    return std::string(32, 'r');
  };
  // The source's own code is not passed on; a start reports this one instead.
  EXPECT_EQ(start_gateway(args(), options_).error(), "start_failed");
  EXPECT_EQ(draws, 2);
  // Covers both starts above, so neither the origin nor the random source is checked after docker
  // has been called.
  EXPECT_TRUE(scenario_.calls().empty());
  without_docker();
  // An empty source is allowed: the start gets past its secrets and fails only for want of docker.
  options_.random = {};
  EXPECT_EQ(start_gateway(args(), options_).error(), "docker_unavailable");
}

TEST_F(SandboxSteps, RemovalFollowsDockersExitCode) {
  EXPECT_TRUE(remove_gateway(options_).ok());
  scenario_.set("rm", "exit", "1");
  // Here a failing removal is an error, while start_gateway carries on after one.
  EXPECT_EQ(remove_gateway(options_).error(), "docker_rm_failed");
  without_docker();
  EXPECT_EQ(remove_gateway(options_).error(), "docker_unavailable");
  // Two lines for three removals: the last one found no docker to run.
  EXPECT_EQ(scenario_.call_lines(), (Lines{"rm -f morvane-local-gateway", "rm -f morvane-local-gateway"}));
}

}  // namespace
}  // namespace local_sandbox
