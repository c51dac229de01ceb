#pragma once
// The names the sandbox's Docker command lines share, and every command line
// the sandbox runs, as data. Nothing here runs a process.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace local_sandbox {

inline constexpr std::string_view kSandboxNetwork = "morvane-sandbox";
inline constexpr std::string_view kGatewayContainer = "morvane-local-gateway";
inline constexpr std::string_view kGatewayImageName = "morvane-local-gateway";
inline constexpr std::string_view kControllerImageName = "morvane-sandbox-controller";

inline constexpr uint16_t kGatewayPort = 18280;         // host side, loopback only
inline constexpr uint16_t kGatewayInnerPort = 18080;    // inside the container
inline constexpr uint16_t kBrokerPort = 18081;          // inside the sandbox network
inline constexpr std::string_view kLoopbackAddress = "127.0.0.1";
inline constexpr std::string_view kBrokerQuota = "10000";

// The names of the three values the gateway's "run" passes by environment.
inline constexpr std::string_view kSessionTokenVariable = "SANDBOX_SESSION_TOKEN";
inline constexpr std::string_view kHmacSecretVariable = "SANDBOX_GATEWAY_HMAC_SECRET";
inline constexpr std::string_view kApiKeyVariable = "NEWAPI_API_KEY";

// The pinned image references and the addresses handed to the container,
// from the build settings unless a test gives its own.
struct ImageSettings {
  std::string registry;           // "<registry host>/<project path>"
  std::string gateway_digest;     // 64 lower-case hex digits
  std::string controller_digest;  // 64 lower-case hex digits
  std::string auth_api_base;      // "https://<host>/api"
};
const ImageSettings& build_image_settings();

// "<registry>/<image name>@sha256:<digest>"
std::string gateway_image_reference(const ImageSettings& settings = build_image_settings());
std::string controller_image_reference(const ImageSettings& settings = build_image_settings());

using EnvPair = std::pair<std::string, std::string>;

// One Docker command line: its arguments after the program name, and the
// environment pairs set on top of the client's environment for it.
struct DockerLine {
  std::vector<std::string> args;
  std::vector<EnvPair> env;
};

enum class Image { kGateway, kController };

DockerLine image_inspect_line(Image image, const ImageSettings& settings = build_image_settings());
DockerLine image_pull_line(Image image, const ImageSettings& settings = build_image_settings());
DockerLine version_line();
DockerLine network_inspect_line();
DockerLine network_create_line();
DockerLine gateway_remove_line();
DockerLine network_connect_line();

// What the gateway's "run" carries besides the fixed arguments.
struct GatewayRunValues {
  std::string session_token_secret;
  std::string hmac_secret;
  std::string runtime_grant;
  std::string model;
  std::vector<std::string> models;
  uint16_t port = kGatewayPort;  // host side of the published port
};

// The 35 arguments of the gateway's "run" and its three environment pairs.
// The secrets and the runtime grant are only in `env`, never in `args`.
DockerLine gateway_run_line(const GatewayRunValues& values, const ImageSettings& settings = build_image_settings());

// "127.0.0.1:<port>:18080"
std::string published_port(uint16_t port);
// `models` joined by "," with no spaces; empty for none.
std::string join_models(const std::vector<std::string>& models);

}  // namespace local_sandbox
