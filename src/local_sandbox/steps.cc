/*
 * Runs the sandbox's Docker steps: fetching images, probing status, starting and removing the
 * gateway, and keeping its secret in LocalSandboxState. A start goes through start_and_store,
 * which hands start_gateway a check of the generation counter and stores the returned HMAC secret
 * only while that counter is unchanged. clear_secret advances the counter under the same lock, so
 * a start that noted an earlier value cannot store its secret afterwards. The caller therefore has
 * to read the generation before the start begins.
 */
#include "local_sandbox/steps.h"

#include "config/origin.h"
#include "platform/crypto.h"

namespace local_sandbox {
namespace {

// None of the sandbox's steps uses Docker's output, only whether it succeeded.
base::Result<void> run_step(const DockerLine& line, const DockerContext& context) {
  auto r = run_docker(line, context);
  if (!r.ok()) return std::move(r).take_error();
  return base::ok();
}

bool succeeds(const DockerLine& line, const DockerContext& context) { return run_docker(line, context).ok(); }

// Inspect, and pull when the inspection fails for any reason.
base::Result<void> ensure_image(Image image, const SandboxOptions& options) {
  if (succeeds(image_inspect_line(image, options.images), options.docker)) return base::ok();
  return run_step(image_pull_line(image, options.images), options.docker);
}

const RandomSource& system_random() {
  static const RandomSource source = [](std::size_t n) { return platform::crypto::random_bytes(n); };
  return source;
}

}  // namespace

const SandboxOptions& default_sandbox_options() {
  static const SandboxOptions options;
  return options;
}

base::Result<void> prepare_images(const SandboxOptions& options) {
  TRY_VOID(ensure_image(Image::kGateway, options));
  return ensure_image(Image::kController, options);
}

// The Docker calls run in turn, each with the status time limit. If the version call fails or an
// inspection times out, all three fields are reported false and the port is not probed; an
// inspection that fails in another way only leaves `images` false.
SandboxStatus probe_status(const SandboxOptions& options) {
  DockerContext limited = options.docker;
  limited.time_limit = options.status_docker_limit;
  const auto timed_out = [](const base::Result<std::string>& r) { return !r.ok() && r.error() == kDockerTimedOut; };

  SandboxStatus status;
  auto version = run_docker(version_line(), limited);
  if (!version.ok()) return SandboxStatus{};
  status.docker = true;
  auto gateway = run_docker(image_inspect_line(Image::kGateway, options.images), limited);
  if (timed_out(gateway)) return SandboxStatus{};
  if (gateway.ok()) {
    auto controller = run_docker(image_inspect_line(Image::kController, options.images), limited);
    if (timed_out(controller)) return SandboxStatus{};
    status.images = controller.ok();
  }
  status.running = probe_gateway_ready(options.gateway_port, options.readiness.probe_timeout);
  return status;
}

base::Result<void> remove_gateway(const SandboxOptions& options) {
  return run_step(gateway_remove_line(), options.docker);
}

base::Result<std::string> start_gateway(const StartArguments& args, const SandboxOptions& options,
                                        const std::function<bool()>& overtaken) {
  const std::string hosted = options.hosted_origin.empty() ? config::hosted_origin() : options.hosted_origin;
  // Checked before a secret is made or Docker is called, so a mismatched origin changes nothing.
  if (args.api_origin != hosted) return base::err(std::string(kInvalidConfiguration));

  const RandomSource& random = options.random ? options.random : system_random();
  auto hmac_secret = new_session_secret(random);
  if (!hmac_secret.ok()) return base::err(std::string(kStartFailed));
  auto session_token_secret = new_session_secret(random);
  if (!session_token_secret.ok()) return base::err(std::string(kStartFailed));

  if (!succeeds(network_inspect_line(), options.docker)) {
    TRY_VOID(run_step(network_create_line(), options.docker));
  }
  (void)run_docker(gateway_remove_line(), options.docker);
  {
    // The HMAC secret is not moved from, because it is returned once the gateway is ready; the
    // session token secret has no later use here and is given up.
    GatewayRunValues values{std::move(session_token_secret).value(), *hmac_secret, args.runtime_grant, args.model,
                            args.models, options.gateway_port};
    // The result is held instead of returned at once, so that the overtaken check below also runs
    // after a failed run.
    auto ran = run_step(gateway_run_line(values, options.images), options.docker);
    // A stop that came before the run ended may have removed nothing: the
    // container this run made, even a failed one, is removed with the stop's
    // own line. A stop after this point finds the container and removes it.
    if (overtaken && overtaken()) {
      (void)run_docker(gateway_remove_line(), options.docker);
      return base::err(std::string(kGatewayNotReady));
    }
    TRY_VOID(std::move(ran));
  }
  TRY_VOID(run_step(network_connect_line(), options.docker));
  const uint16_t port = options.gateway_port;
  const auto probe_timeout = options.readiness.probe_timeout;
  TRY_VOID(wait_for_gateway_ready([port, probe_timeout] { return probe_gateway_ready(port, probe_timeout); },
                                  options.readiness));
  return std::move(hmac_secret).value();
}

base::Result<void> start_and_store(LocalSandboxState& state, uint64_t generation, const StartArguments& args,
                                   const SandboxOptions& options) {
  TRY(std::string secret,
      start_gateway(args, options, [&state, generation] { return state.generation.load() != generation; }));
  auto locked = state.gateway_secret.lock();
  if (!locked) return base::err(std::string(kStateUnavailable));
  // Checked again under the lock, because a stop can arrive during the network connect or the
  // readiness wait, after start_gateway made its own check. For example, a start that noted
  // generation 4 finds 5 here, stores nothing and answers kGatewayNotReady.
  if (state.generation.load() != generation) return base::err(std::string(kGatewayNotReady));
  **locked = std::move(secret);
  return base::ok();
}

base::Result<void> clear_secret(LocalSandboxState& state) {
  auto locked = state.gateway_secret.lock();
  if (!locked) return base::err(std::string(kStateUnavailable));
  (*locked)->reset();
  // Advanced even when no secret was held, so that a start still in progress is refused too.
  state.generation.fetch_add(1);
  return base::ok();
}

}  // namespace local_sandbox
