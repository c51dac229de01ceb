#pragma once
// The blocking step of local_sandbox_turn: sign a session token, ensure the
// session on the gateway, send the turn, read and accept the reply.
//
// Thread-safe; blocks its caller for up to two whole-call time-outs. Runs only
// as blocking work. Nothing is kept between turns; nothing is logged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "local_sandbox/docker_lines.h"
#include "local_sandbox/reply.h"
#include "local_sandbox/turn.h"

namespace local_sandbox {

inline constexpr std::string_view kClockError = "clock";
inline constexpr std::string_view kEnsurePath = "/v1/sessions/ensure";
inline constexpr std::string_view kMessagePath = "/v1/sessions/message";

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct DeliveryOptions {
  uint16_t port = kGatewayPort;
  // Each request, from connecting until its answer has been read.
  std::chrono::milliseconds request_timeout{200'000};
  // Empty: the system's wall clock.
  WallClock clock;
};

// The turn delivered with `secret` (a copy of the stored one). The reply, or
// "clock", "sandbox_unavailable: ensure: …", "sandbox_unavailable: ensure
// HTTP <status>", the same two for "message", or "invalid_reply".
base::Result<TurnReply> deliver_turn(std::string_view secret, const Turn& turn,
                                     const DeliveryOptions& options = {});

}  // namespace local_sandbox
