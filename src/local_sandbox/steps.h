#pragma once
// The blocking steps of the sandbox commands: image preparation, the status
// probe, the gateway start and its removal, and the start with its secret
// stored; and the stop's clearing of that secret, which does not block.
//
// Thread-safe; each blocking step blocks its caller for its whole run
// (Docker, the readiness wait) and runs only as blocking work. No lock is
// held across it: the secret's lock only to store, copy or clear the text.

#include <chrono>
#include <cstdint>
#include <functional>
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
// When `overtaken` says so once the run has ended (whatever its outcome),
// the container is removed ("rm -f", as a stop does) and the start answers
// "gateway_not_ready" without going on.
base::Result<std::string> start_gateway(const StartArguments& args,
                                        const SandboxOptions& options = default_sandbox_options(),
                                        const std::function<bool()>& overtaken = {});

// The start's blocking work: the gateway start, then its secret stored, if
// no stop came since the start noted `generation` (the state's generation
// when it began). A stop that came before the gateway's run ended leaves the
// start to remove that container; either way the start then answers
// "gateway_not_ready" and its secret is discarded, so no gateway of it stays
// behind a stop. "state_unavailable" when the secret's lock is broken; the
// started gateway keeps running then.
base::Result<void> start_and_store(LocalSandboxState& state, uint64_t generation, const StartArguments& args,
                                   const SandboxOptions& options = default_sandbox_options());

// The stop's first act, at once: the stored secret cleared and the
// generation advanced, whatever start may be under way.
// "state_unavailable" when the secret's lock is broken: then nothing
// changes, and the stop removes nothing.
base::Result<void> clear_secret(LocalSandboxState& state);

}  // namespace local_sandbox
