#pragma once
// What a turn sends to the gateway: the session token's claims, the token
// itself, and the bodies of the session and message requests, all compact
// JSON written with base::JsonWriter. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "local_sandbox/turn.h"

namespace local_sandbox {

inline constexpr std::string_view kTokenVersion = "v1";
inline constexpr int64_t kTokenLifetimeSeconds = 600;
inline constexpr std::string_view kSessionVersion = "session.v1";

// {"owner_id","session_id","entry_id","profile","iat","exp"} in this order,
// "exp" = "iat" + 600. The content never appears.
base::Result<std::string> write_session_claims(const Turn& turn, int64_t issued_at);

// "v1." + base64url(claims) + "." + base64url(HMAC-SHA-256 keyed with the
// secret's own bytes over the first two parts), no padding anywhere.
// `issued_at` is whole seconds since 1970.
base::Result<std::string> make_session_token(std::string_view secret, const Turn& turn, int64_t issued_at);

// The session request's body: "entry_id", "owner_id", "profile",
// "session_id", "version" in byte order of their keys.
base::Result<std::string> write_session_ensure(const Turn& turn);

// The message request's body: "content", then the members of the session
// request's body with "turn" before "version".
base::Result<std::string> write_gateway_message(const Turn& turn);

}  // namespace local_sandbox
