#pragma once
// The blocking steps of the sandbox commands: image preparation, the status
// probe, the gateway start and its removal, and the start and stop as the
// commands run them under the lifecycle lock.
//
// Thread-safe; each step blocks its caller for its whole run (Docker, the
// readiness wait) and runs only as blocking work.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "local_sandbox/checks.h"
#include "local_sandbox/docker.h"
#include "local_sandbox/docker_lines.h"
#include "local_sandbox/readiness.h"
#include "local_sandbox/state.h"
#include "local_sandbox/status.h"

namespace local_sandbox {

inline constexpr std::string_view kStateUnavailable = "state_unavailable";
inline constexpr std::string_view kStartFailed = "start_failed";

// What the steps run with. The defaults are the client's: the process
// environment, the build's images, port 18280, the readiness timings of a
// start and a 20 s limit on each Docker line of the status probe.
struct SandboxOptions {
  DockerContext docker;
  // Each Docker line of the status probe; past it the probe answers that
  // nothing is available.
  std::chrono::milliseconds status_docker_limit{20'000};
  ImageSettings images = build_image_settings();
  uint16_t gateway_port = kGatewayPort;
  ReadinessTiming readiness;
  // Empty: the system random source.
  RandomSource random;
  // Empty: the hosted web application's origin of the build.
  std::string hosted_origin;
};

// The client's options.
const SandboxOptions& default_sandbox_options();

// Inspects, and pulls when absent, the gateway image, then the controller
// image. The code of a failed pull ("docker_pull_failed",
// "docker_unavailable"); a failed inspection only leads to the pull.
base::Result<void> prepare_images(const SandboxOptions& options = default_sandbox_options());

// The version probe, both inspections (the controller only after the
// gateway's succeeded) and one readiness probe. Docker unusable: all false
// and nothing else runs. A Docker line past its time limit: all false.
SandboxStatus probe_status(const SandboxOptions& options = default_sandbox_options());

// "rm -f" of the gateway container: its code on failure.
base::Result<void> remove_gateway(const SandboxOptions& options = default_sandbox_options());

// Tests apiOrigin again, makes the two session secrets, makes sure the
// network exists, replaces the gateway container, attaches it and waits for
// readiness. The HMAC secret, or the first failing step's code; a random
// source that fails ends it with "start_failed" before any Docker line.
base::Result<std::string> start_gateway(const StartArguments& args,
                                        const SandboxOptions& options = default_sandbox_options());

// The start's blocking work: under the lifecycle lock, the gateway start,
// then the new secret stored ("state_unavailable" when the secret's lock is
// broken; the started gateway keeps running).
base::Result<void> start_and_store(LocalSandboxState& state, const StartArguments& args,
                                   const SandboxOptions& options = default_sandbox_options());

// The stop's blocking work: under the lifecycle lock, the stored secret
// cleared ("state_unavailable" and no removal when its lock is broken), then
// the gateway removed.
base::Result<void> clear_and_remove(LocalSandboxState& state,
                                    const SandboxOptions& options = default_sandbox_options());

}  // namespace local_sandbox
