/*
 * Checks over loopback HTTP whether the gateway is ready, repeats a given probe until it succeeds
 * or a deadline passes, and makes hexadecimal session secrets from a given random source.
 */
#include "local_sandbox/readiness.h"

#include <thread>

#include "platform/crypto.h"
#include "platform/http.h"

namespace local_sandbox {

bool probe_gateway_ready(uint16_t port, std::chrono::milliseconds timeout) {
  // An exception counts as not ready, so a wait using this probe simply tries again.
  try {
    auto status = platform::http::loopback_get_status(port, kReadinessPath, timeout);
    return status.ok() && *status == 200;
  } catch (...) {
    return false;
  }
}

base::Result<void> wait_for_gateway_ready(const std::function<bool()>& probe, const ReadinessTiming& timing) {
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  while (true) {
    // With the default timing a probe begun at 29.9 s may still succeed at 32.9 s. A deadline of
    // zero fails without probing.
    if (std::chrono::steady_clock::now() >= deadline) return base::err(std::string(kGatewayNotReady));
    if (probe()) return base::ok();
    std::this_thread::sleep_for(timing.pause);
  }
}

std::string hex_encode_lower(std::string_view bytes) { return platform::crypto::hex_lower(bytes); }

base::Result<std::string> new_session_secret(const RandomSource& random) {
  constexpr std::size_t kSecretBytes = 32;
  TRY(std::string bytes, random(kSecretBytes));
  // A source that returns too few or too many bytes is refused, so a secret has 64 digits or is
  // not made.
  if (bytes.size() != kSecretBytes) return base::err("random_unavailable");
  return hex_encode_lower(bytes);
}

}  // namespace local_sandbox
