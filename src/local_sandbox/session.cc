/*
 * Turns one Turn into the JSON texts and the signed token sent to the gateway. Each writer opens
 * an object, adds its keys in a fixed order and returns whatever finish() gives, so a failure
 * reported there reaches the caller. The token is built from the claims writer's text, while the
 * two request bodies share write_ids, which keeps their common members in the same sorted place.
 */
#include "local_sandbox/session.h"

#include "base/json_writer.h"
#include "platform/crypto.h"

namespace local_sandbox {
namespace {

// The session request's members after "content" and before "turn".
void write_ids(base::JsonWriter& w, const Turn& turn) {
  w.key("entry_id").string(turn.entry_id);
  w.key("owner_id").string(turn.owner_id);
  w.key("profile").string(turn.profile);
  w.key("session_id").string(turn.session_id);
}

}  // namespace

base::Result<std::string> write_session_claims(const Turn& turn, int64_t issued_at) {
  base::JsonWriter w;
  w.begin_object();
  w.key("owner_id").string(turn.owner_id);
  w.key("session_id").string(turn.session_id);
  w.key("entry_id").string(turn.entry_id);
  w.key("profile").string(turn.profile);
  w.key("iat").integer(issued_at);
  w.key("exp").integer(issued_at + kTokenLifetimeSeconds);
  w.end_object();
  return std::move(w).finish();
}

base::Result<std::string> make_session_token(std::string_view secret, const Turn& turn, int64_t issued_at) {
  TRY(std::string claims, write_session_claims(turn, issued_at));
  std::string token(kTokenVersion);
  token += '.';
  token += platform::crypto::base64url(claims);
  // The MAC covers the text as it stands here, meaning version, dot and encoded claims, so the
  // second dot must be appended only afterwards.
  const auto mac = platform::crypto::hmac_sha256(secret, token);
  token += '.';
  token += platform::crypto::base64url(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  return token;
}

base::Result<std::string> write_session_ensure(const Turn& turn) {
  base::JsonWriter w;
  w.begin_object();
  write_ids(w, turn);
  w.key("version").string(kSessionVersion);
  w.end_object();
  return std::move(w).finish();
}

base::Result<std::string> write_gateway_message(const Turn& turn) {
  base::JsonWriter w;
  w.begin_object();
  w.key("content").string(turn.content);
  write_ids(w, turn);
  w.key("turn").unsigned_integer(turn.turn);
  w.key("version").string(kSessionVersion);
  w.end_object();
  return std::move(w).finish();
}

}  // namespace local_sandbox
