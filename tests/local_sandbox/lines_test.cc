/*
 * Checks the parts that need no docker: the builders of docker command lines, the tests on start
 * arguments and names, and the JSON form of the status. The builders return a DockerLine,
 * arguments plus environment pairs, and the tests compare these whole, so a changed order counts
 * as a failure. Image references are checked first, since the fixed lines then use them as
 * expected values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_sandbox/checks.h"
#include "local_sandbox/docker_lines.h"
#include "local_sandbox/status.h"

namespace local_sandbox {
namespace {

// The two digests differ, so a gateway reference built with the controller's digest, or the
// reverse, shows up.
const ImageSettings kSettings{"registry.example.test/team/proj", std::string(64, 'a'), std::string(64, 'b'),
                              "https://auth.example.test/api"};

// A reference is the registry path, the image's name and "@sha256:" with the digest. A digest
// names exact content, whereas a tag could later point to another image.
TEST(DockerLines, ImageReferencesArePinnedByDigest) {
  EXPECT_EQ(gateway_image_reference(kSettings),
            "registry.example.test/team/proj/morvane-local-gateway@sha256:" + std::string(64, 'a'));
  EXPECT_EQ(controller_image_reference(kSettings),
            "registry.example.test/team/proj/morvane-sandbox-controller@sha256:" + std::string(64, 'b'));
}

TEST(DockerLines, TheFixedLines) {
  using V = std::vector<std::string>;
  const std::string gw = gateway_image_reference(kSettings);
  const std::string ctl = controller_image_reference(kSettings);
  EXPECT_EQ(image_inspect_line(Image::kGateway, kSettings).args, (V{"image", "inspect", gw}));
  EXPECT_EQ(image_inspect_line(Image::kController, kSettings).args, (V{"image", "inspect", ctl}));
  EXPECT_EQ(image_pull_line(Image::kGateway, kSettings).args, (V{"pull", gw}));
  EXPECT_EQ(image_pull_line(Image::kController, kSettings).args, (V{"pull", ctl}));
  // The format asks for the server's version, so the answer has to come from the docker daemon and
  // not just from the client program.
  EXPECT_EQ(version_line().args, (V{"version", "--format", "{{.Server.Version}}"}));
  EXPECT_EQ(network_inspect_line().args, (V{"network", "inspect", "morvane-sandbox"}));
  // Docker gives an --internal network no route to the outside. The gateway's run line names no
  // network, so joining this one takes the separate connect line.
  EXPECT_EQ(network_create_line().args, (V{"network", "create", "--internal", "morvane-sandbox"}));
  EXPECT_EQ(gateway_remove_line().args, (V{"rm", "-f", "morvane-local-gateway"}));
  EXPECT_EQ(network_connect_line().args, (V{"network", "connect", "morvane-sandbox", "morvane-local-gateway"}));
  for (const DockerLine& line : {image_inspect_line(Image::kGateway, kSettings), version_line(), network_create_line(),
                                 gateway_remove_line(), network_connect_line()}) {
    EXPECT_TRUE(line.env.empty());
  }
}

TEST(DockerLines, TheGatewayRunHasItsThirtyFiveArguments) {
  GatewayRunValues values{std::string(64, '1'), std::string(64, '2'), std::string(64, '3'), "gpt-x", {"m1", "m.2"},
                          kGatewayPort};
  const DockerLine line = gateway_run_line(values, kSettings);
  const std::vector<std::string> want = {
      "run",
      "--detach",
      "--name",
      "morvane-local-gateway",
      "--restart",
      "unless-stopped",
      "--publish",
      "127.0.0.1:18280:18080",
      "--volume",
      "/var/run/docker.sock:/var/run/docker.sock",
      "--volume",
      "morvane-local-gateway:/var/lib/morvane-sandbox",
      "--label",
      "app.kubernetes.io/part-of=morvane",
      "--env",
      "SANDBOX_SESSION_TOKEN",
      "--env",
      "SANDBOX_GATEWAY_HMAC_SECRET",
      "--env",
      "NEWAPI_API_KEY",
      "--env",
      "SANDBOX_IMAGE=registry.example.test/team/proj/morvane-sandbox-controller@sha256:" + std::string(64, 'b'),
      "--env",
      "SANDBOX_BROKER_URL=http://morvane-local-gateway:18081",
      "--env",
      "NEWAPI_MODEL=gpt-x",
      "--env",
      "NEWAPI_MODELS=m1,m.2",
      "--env",
      "NEWAPI_BASE_URL=https://auth.example.test/api/sandbox/local/model",
      "--env",
      "SANDBOX_TOOL_API_URL=https://auth.example.test/api/agent/sandbox-tools",
      "--env",
      "BROKER_QUOTA_LIMIT=10000",
      "registry.example.test/team/proj/morvane-local-gateway@sha256:" + std::string(64, 'a'),
  };
  ASSERT_EQ(want.size(), 35u);
  EXPECT_EQ(line.args, want);
  const std::vector<EnvPair> env = {{"SANDBOX_SESSION_TOKEN", std::string(64, '1')},
                                    {"SANDBOX_GATEWAY_HMAC_SECRET", std::string(64, '2')},
                                    {"NEWAPI_API_KEY", std::string(64, '3')}};
  EXPECT_EQ(line.env, env);
  // Searches each argument for each secret value. The digests are made of a and b and the secrets
  // of 1, 2 and 3, so a match cannot come from a digest.
  for (const std::string& arg : line.args) {
    for (const auto& [name, value] : env) EXPECT_EQ(arg.find(value), std::string::npos) << arg;
  }

  values.models.clear();
  values.port = 40001;
  const DockerLine bare = gateway_run_line(values, kSettings);
  // An empty model list still yields its argument, with nothing after the equals sign, so the
  // positions after it do not shift. The port changes just the host side of the mapping; 18080
  // inside the container stays.
  EXPECT_EQ(bare.args[27], "NEWAPI_MODELS=");
  EXPECT_EQ(bare.args[7], "127.0.0.1:40001:18080");
}

TEST(StartArguments, TestedInOrderWithOneCode) {
  const std::string origin = "https://morvane.example";
  const std::string grant(64, 'f');
  const std::string name80(80, 'a');
  auto models = [](std::size_t n) { return std::vector<std::string>(n, "m"); };
  struct Case {
    const char* name;
    StartArguments args;
    bool ok;
  };
  // Valid cases sit on the limits: 64 lower-case hex digits, 80-byte names, 16 models. Each
  // refused case breaks one rule, often by a single step, such as 63 or 65 digits, 81 bytes or 17
  // models. The origin must equal the expected one exactly, so even a trailing slash is refused.
  // Repeated models, and a model absent from the list, are allowed.
  const Case cases[] = {
      {.name = "valid", .args = {origin, grant, "gpt-4.1_mini", {}}, .ok = true},
      {.name = "16 models, 80-byte names",
       .args = {origin, "0123456789abcdef" + std::string(48, '0'), name80, models(16)}, .ok = true},
      {.name = "repeated models and model not among them", .args = {origin, grant, "x", {"a", "a"}}, .ok = true},
      {.name = "trailing slash", .args = {origin + "/", grant, "m", {}}, .ok = false},
      {.name = "upper-case host", .args = {"https://Morvane.example", grant, "m", {}}, .ok = false},
      {.name = "other scheme", .args = {"http://morvane.example", grant, "m", {}}, .ok = false},
      {.name = "empty origin", .args = {"", grant, "m", {}}, .ok = false},
      {.name = "upper-case hex grant", .args = {origin, std::string(63, 'a') + "A", "m", {}}, .ok = false},
      {.name = "63-digit grant", .args = {origin, std::string(63, 'a'), "m", {}}, .ok = false},
      {.name = "65-digit grant", .args = {origin, std::string(65, 'a'), "m", {}}, .ok = false},
      {.name = "non-hex grant", .args = {origin, std::string(63, 'a') + "g", "m", {}}, .ok = false},
      {.name = "81-byte model", .args = {origin, grant, name80 + "a", {}}, .ok = false},
      {.name = "empty model", .args = {origin, grant, "", {}}, .ok = false},
      {.name = "model with space", .args = {origin, grant, "a b", {}}, .ok = false},
      {.name = "model with slash", .args = {origin, grant, "a/b", {}}, .ok = false},
      {.name = "non-ASCII model", .args = {origin, grant, "mod\xC3\xA9l", {}}, .ok = false},
      {.name = "17 models", .args = {origin, grant, "m", models(17)}, .ok = false},
      {.name = "81-byte entry", .args = {origin, grant, "m", {"a", name80 + "a"}}, .ok = false},
      {.name = "empty entry", .args = {origin, grant, "m", {""}}, .ok = false},
      {.name = "non-ASCII entry", .args = {origin, grant, "m", {"\xE2\x80\x8B"}}, .ok = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_start_arguments(c.args, origin);
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), "invalid_configuration");
    }
  }
}

TEST(NameText, CharactersAndLengths) {
  // Visits all 255 non-zero values: where char is signed it runs from 1 to 127, wraps to -128 and
  // climbs to -1, and the next step gives 0 and ends the loop. Bytes above 127 are thereby shown
  // to be refused.
  for (char c = 1; c != 0; ++c) {
    const bool want = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    // The cast through unsigned char makes a failure print the byte as 128 to 255 instead of a
    // negative number.
    EXPECT_EQ(is_name_text(std::string(1, c), 80), want) << static_cast<int>(static_cast<unsigned char>(c));
  }
  // The limit is the caller's and is inclusive: 128 bytes pass and 129 do not. Empty text fails
  // whatever room the limit leaves.
  EXPECT_TRUE(is_name_text(std::string(128, 'a'), 128));
  EXPECT_FALSE(is_name_text(std::string(129, 'a'), 128));
  EXPECT_FALSE(is_name_text("", 128));
  EXPECT_TRUE(is_lower_hex_text("0123456789abcdef", 16));
  // One upper-case digit at the end is enough to refuse the text, although its length of 16 is
  // right.
  EXPECT_FALSE(is_lower_hex_text("0123456789abcdeF", 16));
  EXPECT_FALSE(is_lower_hex_text("", 64));
}

TEST(SandboxStatus, WritesThreeMembersInOrder) {
  struct Case {
    SandboxStatus status;
    const char* want;
  };
  // The mixed cases tell the members apart: in the second, images differs from the other two, and
  // in the third, running does. Two members written in each other's place would therefore fail at
  // least one case.
  const Case cases[] = {
      {.status = {false, false, false}, .want = R"({"docker":false,"images":false,"running":false})"},
      {.status = {true, false, true}, .want = R"({"docker":true,"images":false,"running":true})"},
      {.status = {true, true, false}, .want = R"({"docker":true,"images":true,"running":false})"},
  };
  for (const auto& c : cases) {
    base::JsonWriter w;
    write_sandbox_status(w, c.status);
    // finish() is called on an rvalue and so may use up the writer, which is why each case makes a
    // new one.
    auto text = std::move(w).finish();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.want);
  }
}

}  // namespace
}  // namespace local_sandbox
