/*
 * Fixes the exact bytes of the session token and of the two JSON bodies built from a Turn. The
 * token has three parts joined by dots: a version, the claims in unpadded base64url, and an
 * HMAC-SHA256 over the two parts before it. The tests take it apart and recompute the code
 * independently of make_session_token, then compare one token with a value computed elsewhere. The
 * time is passed in, which makes the results repeatable.
 */
#include "local_sandbox/session.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto.h"

namespace {

using local_sandbox::Turn;

Turn sample_turn() {
  Turn t;
  t.owner_id = "owner-1";
  t.session_id = "0123456789abcdef0123456789abcdef";
  t.entry_id = "fedcba9876543210fedcba9876543210";
  t.profile = "default";
  t.turn = 3;
  // Holds a quote, a backslash, a line feed and a control byte, each of which JSON has to escape.
  // The hex escape stands last because it would swallow any hex digits after it.
  t.content = "say \"hi\" \\ then\nbye\x01";
  // The grant and the model are set so that the exact comparisons would reveal them if they
  // slipped into the claims or the bodies.
  t.tool_grant = std::string(64, 'a');
  t.model = "m-1";
  return t;
}

// Two digits make one byte: "0fa5" gives 0x0f and 0xa5. A single digit left at the end is dropped.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A verifier as a gateway would write it: the key is the given bytes.
bool verifies(const std::string& token, std::string_view key) {
  // The last dot is the boundary: the code covers all text before it, version included.
  const size_t second = token.rfind('.');
  if (second == std::string::npos) return false;
  const auto mac = platform::crypto::hmac_sha256(key, token.substr(0, second));
  return token.substr(second + 1) ==
         platform::crypto::base64url(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::string decode_url64(std::string text) {
  // Maps the two URL-safe characters back, then pads to a multiple of four: 43 characters would
  // get one '='.
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  auto out = platform::crypto::base64_decode(text);
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : "";
}

TEST(SessionToken, AtAFixedTime) {
  const std::string secret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const Turn turn = sample_turn();
  auto claims = local_sandbox::write_session_claims(turn, 1'700'000'000);
  ASSERT_TRUE(claims.ok());
  // exp is iat plus 600 seconds.
  EXPECT_EQ(*claims,
            R"({"owner_id":"owner-1","session_id":"0123456789abcdef0123456789abcdef",)"
            R"("entry_id":"fedcba9876543210fedcba9876543210","profile":"default","iat":1700000000,"exp":1700000600})");

  auto token = local_sandbox::make_session_token(secret, turn, 1'700'000'000);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->find('='), std::string::npos);
  const size_t first = token->find('.');
  const size_t second = token->rfind('.');
  // With one dot or none, both searches give the same position, and the slicing below would make
  // no sense.
  ASSERT_NE(first, second);
  EXPECT_EQ(token->substr(0, first), "v1");
  EXPECT_EQ(decode_url64(token->substr(first + 1, second - first - 1)), *claims);
  // 32 bytes are 256 bits, which take 43 characters of 6 bits without padding.
  EXPECT_EQ(token->size() - second - 1, 43u);
  EXPECT_TRUE(verifies(*token, secret));
  // The key is the 64 hex characters as text, not the 32 bytes they spell.
  EXPECT_FALSE(verifies(*token, unhex(secret)));
  // The same claims in the same second give the same token; another second
  // another one.
  EXPECT_EQ(*token, *local_sandbox::make_session_token(secret, turn, 1'700'000'000));
  EXPECT_NE(*token, *local_sandbox::make_session_token(secret, turn, 1'700'000'001));
  // The content and the turn number are not part of the token.
  Turn other = turn;
  other.content = "else";
  other.turn = 9;
  EXPECT_EQ(*token, *local_sandbox::make_session_token(secret, other, 1'700'000'000));
}

TEST(SessionToken, KnownValue) {
  // Computed with Python's hmac module, keyed with the 64 ASCII bytes.
  Turn t;
  t.owner_id = "o";
  t.session_id = "s";
  t.entry_id = "e";
  t.profile = "p";
  // Time 0 is taken as given, so the claims have iat 0 and exp 600.
  auto token = local_sandbox::make_session_token(std::string(64, 'a'), t, 0);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token,
            "v1.eyJvd25lcl9pZCI6Im8iLCJzZXNzaW9uX2lkIjoicyIsImVudHJ5X2lkIjoiZSIsInByb2ZpbGUiOiJwIiwiaWF0IjowLCJleHAiOjYwMH0."
            "2mQZ9TtydbX8tBfYnwk5RWcNMIYWDHEGz-UdOUimPnI");
}

TEST(SessionBodies, KeyOrderAndEscaping) {
  const Turn turn = sample_turn();
  auto ensure = local_sandbox::write_session_ensure(turn);
  ASSERT_TRUE(ensure.ok());
  // The bodies have their keys in alphabetical order, unlike the claims.
  EXPECT_EQ(*ensure,
            R"({"entry_id":"fedcba9876543210fedcba9876543210","owner_id":"owner-1","profile":"default",)"
            R"("session_id":"0123456789abcdef0123456789abcdef","version":"session.v1"})");
  auto message = local_sandbox::write_gateway_message(turn);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(*message,
            R"({"content":"say \"hi\" \\ then\nbye\u0001","entry_id":"fedcba9876543210fedcba9876543210",)"
            R"("owner_id":"owner-1","profile":"default","session_id":"0123456789abcdef0123456789abcdef",)"
            R"("turn":3,"version":"session.v1"})");
  auto claims = local_sandbox::write_session_claims(turn, 5);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->find("content"), std::string::npos);
  // Looks for the value too, which would show even under another key.
  EXPECT_EQ(claims->find("say"), std::string::npos);
}

}  // namespace
