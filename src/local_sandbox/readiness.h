#pragma once
// The gateway's readiness probe and the wait for it, and the session
// secrets of a start. Any thread; the probe and the wait block the caller.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "local_sandbox/docker_lines.h"

namespace local_sandbox {

inline constexpr std::string_view kReadinessPath = "/readyz";
inline constexpr std::string_view kGatewayNotReady = "gateway_not_ready";

struct ReadinessTiming {
  // From the start of the wait, on the monotonic clock; tested only before
  // a probe, so a probe begun just before it runs to its end.
  std::chrono::milliseconds deadline{30'000};
  std::chrono::milliseconds pause{500};          // after a failed probe
  std::chrono::milliseconds probe_timeout{3000};  // one probe, whole call
};

// True only when GET http://127.0.0.1:<port>/readyz is answered with status
// 200 within `timeout`; the body is never read and every failure is false.
bool probe_gateway_ready(uint16_t port = kGatewayPort,
                         std::chrono::milliseconds timeout = ReadinessTiming{}.probe_timeout);

// Probes at once, then after each failed probe pauses and probes again
// while the deadline has not passed. Success on the first true probe; else
// "gateway_not_ready".
base::Result<void> wait_for_gateway_ready(const std::function<bool()>& probe, const ReadinessTiming& timing = {});

// Fills a buffer of `n` bytes from the system's random source; a failure is
// a value, never an unfilled buffer.
using RandomSource = std::function<base::Result<std::string>(std::size_t n)>;

// Two lower-case hexadecimal digits per byte, high digit first.
std::string hex_encode_lower(std::string_view bytes);

// 64 lower-case hexadecimal characters from 32 random bytes, or the random
// source's error.
base::Result<std::string> new_session_secret(const RandomSource& random);

}  // namespace local_sandbox
