/*
 * Builds the argument lists and environment pairs for the sandbox's Docker commands, without
 * running any. The image lines and the gateway's run line take registry, digests and API base from
 * one ImageSettings, by default the build's own; the network and container lines use the shared
 * name constants, so that create, connect, run and remove address the same objects.
 */
#include "local_sandbox/docker_lines.h"

#include "config/build_settings.h"

namespace local_sandbox {
namespace {

// The digest fixes the exact image content, so a tag moved in the registry cannot change what is
// pulled or run. Registry "host/project" and name "app" give "host/project/app@sha256:<digest>".
std::string image_reference(const ImageSettings& settings, std::string_view name, const std::string& digest) {
  std::string ref = settings.registry;
  ref += '/';
  ref += name;
  ref += "@sha256:";
  ref += digest;
  return ref;
}

std::string reference_of(Image image, const ImageSettings& settings) {
  return image == Image::kGateway ? gateway_image_reference(settings) : controller_image_reference(settings);
}

std::string joined(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return s;
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference may be held;
// initialization of a local static is thread-safe.
const ImageSettings& build_image_settings() {
  static const ImageSettings settings{config::build::kImageRegistry, config::build::kGatewayImageDigest,
                                      config::build::kControllerImageDigest, config::build::kAuthApiBase};
  return settings;
}

std::string gateway_image_reference(const ImageSettings& settings) {
  return image_reference(settings, kGatewayImageName, settings.gateway_digest);
}

std::string controller_image_reference(const ImageSettings& settings) {
  return image_reference(settings, kControllerImageName, settings.controller_digest);
}

DockerLine image_inspect_line(Image image, const ImageSettings& settings) {
  return {{"image", "inspect", reference_of(image, settings)}, {}};
}

DockerLine image_pull_line(Image image, const ImageSettings& settings) {
  return {{"pull", reference_of(image, settings)}, {}};
}

// Asks for the server's version, which the client can only learn from a running daemon.
DockerLine version_line() { return {{"version", "--format", "{{.Server.Version}}"}, {}}; }

DockerLine network_inspect_line() { return {{"network", "inspect", std::string(kSandboxNetwork)}, {}}; }

// --internal cuts the network off from the outside; containers on it reach one another only.
DockerLine network_create_line() {
  return {{"network", "create", "--internal", std::string(kSandboxNetwork)}, {}};
}

// With -f a running container is removed as well, without a separate stop.
DockerLine gateway_remove_line() { return {{"rm", "-f", std::string(kGatewayContainer)}, {}}; }

// The run line names no network, so the gateway starts on Docker's default one and needs this
// line, after the run, to join the sandbox network as well.
DockerLine network_connect_line() {
  return {{"network", "connect", std::string(kSandboxNetwork), std::string(kGatewayContainer)}, {}};
}

std::string published_port(uint16_t port) {
  std::string s(kLoopbackAddress);
  s += ':';
  s += std::to_string(port);
  s += ':';
  s += std::to_string(kGatewayInnerPort);
  return s;
}

std::string join_models(const std::vector<std::string>& models) {
  std::string s;
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (i > 0) s += ',';
    s += models[i];
  }
  return s;
}

DockerLine gateway_run_line(const GatewayRunValues& values, const ImageSettings& settings) {
  std::string broker = "http://";
  broker += kGatewayContainer;
  broker += ':';
  broker += std::to_string(kBrokerPort);
  DockerLine line;
  // Order matters: Docker takes what follows the image reference as the container's command, so
  // new options go before that last element. An --env with a bare name makes Docker copy the value
  // from its own environment.
  line.args = {
      "run",
      "--detach",
      "--name",
      std::string(kGatewayContainer),
      "--restart",
      "unless-stopped",
      "--publish",
      published_port(values.port),
      "--volume",
      "/var/run/docker.sock:/var/run/docker.sock",
      "--volume",
      joined(kGatewayContainer, ":/var/lib/morvane-sandbox"),
      "--label",
      "app.kubernetes.io/part-of=morvane",
      "--env",
      std::string(kSessionTokenVariable),
      "--env",
      std::string(kHmacSecretVariable),
      "--env",
      std::string(kApiKeyVariable),
      "--env",
      joined("SANDBOX_IMAGE=", controller_image_reference(settings)),
      "--env",
      joined("SANDBOX_BROKER_URL=", broker),
      "--env",
      joined("NEWAPI_MODEL=", values.model),
      "--env",
      joined("NEWAPI_MODELS=", join_models(values.models)),
      "--env",
      joined("NEWAPI_BASE_URL=", joined(settings.auth_api_base, "/sandbox/local/model")),
      "--env",
      joined("SANDBOX_TOOL_API_URL=", joined(settings.auth_api_base, "/agent/sandbox-tools")),
      "--env",
      joined("BROKER_QUOTA_LIMIT=", kBrokerQuota),
      gateway_image_reference(settings),
  };
  // These names must match the bare --env names above. Passing the values this way keeps them out
  // of the argument list, which other processes on the host may be able to read.
  line.env = {{std::string(kSessionTokenVariable), values.session_token_secret},
              {std::string(kHmacSecretVariable), values.hmac_secret},
              {std::string(kApiKeyVariable), values.runtime_grant}};
  return line;
}

}  // namespace local_sandbox
