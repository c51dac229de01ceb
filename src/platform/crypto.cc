/*
 * Wraps libsodium's hashing, encoding and comparison calls behind string views and owned results.
 * Functions that call into libsodium pass through ready() first, and Blake2b does so in its
 * constructor, so update() and finish() can rely on it. Random bytes come from base::fill_random
 * instead.
 */
#include "platform/crypto.h"

#include <sodium.h>

#include <algorithm>

#include "base/random.h"

namespace platform::crypto {
namespace {

// Blake2b keeps its state in a raw buffer of this size and alignment; the build stops here if
// libsodium's type no longer fits it.
static_assert(sizeof(crypto_generichash_state) <= 384 && alignof(crypto_generichash_state) <= 64);

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string hex(std::string_view bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // A plain char may be negative, and its shifted value would then index before the table. As
    // unsigned, 0xAF picks digits 10 and 15.
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

std::string encode64(std::string_view bytes, int variant) {
  (void)ready();
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes_of(bytes), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

bool ready() {
  // A function-local static is initialised once even with several threads arriving together.
  // sodium_init answers 1 when it had already run, hence >= 0.
  static const bool initialised = sodium_init() >= 0;
  return initialised;
}

// libsodium asks for its initialisation before any other call; each entry
// point takes it on the way (one atomic read once it is done).
std::array<unsigned char, 32> sha256(std::string_view bytes) {
  (void)ready();
  std::array<unsigned char, 32> out{};
  crypto_hash_sha256(out.data(), bytes_of(bytes), bytes.size());
  return out;
}

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view message) {
  (void)ready();
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, bytes_of(key), key.size());
  crypto_auth_hmacsha256_update(&state, bytes_of(message), message.size());
  std::array<unsigned char, 32> out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  // The state is derived from the key, so it is wiped before the stack is reused.
  sodium_memzero(&state, sizeof state);
  return out;
}

std::string hex_lower(std::string_view bytes) { return hex(bytes, "0123456789abcdef"); }
std::string hex_upper(std::string_view bytes) { return hex(bytes, "0123456789ABCDEF"); }

std::string base64url(std::string_view bytes) {
  return encode64(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

base::Result<std::string> base64_decode(std::string_view text) {
  (void)ready();
  // Three bytes for every four characters, and three spare for a remainder: 8 characters get room
  // for 9 bytes and need at most 6.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t out_len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at a foreign character and still reports success, so the
  // end must also be compared with the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &out_len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return base::err("not valid Base64");
  }
  out.resize(out_len);
  return out;
}

base::Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (!base::fill_random(reinterpret_cast<unsigned char*>(out.data()), n)) return base::err(kRandomUnavailable);
  return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  (void)ready();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Blake2b::Blake2b(std::size_t out_len)
    : out_len_(std::clamp<std::size_t>(out_len, crypto_generichash_BYTES_MIN, crypto_generichash_BYTES_MAX)) {
  (void)ready();
  // The null key makes this the unkeyed hash. The length is part of BLAKE2b's parameters, so
  // finish() has to ask for the same out_len_.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, out_len_);
}

void Blake2b::update(std::string_view bytes) {
  if (finished_) return;
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_), bytes_of(bytes), bytes.size());
}

std::string Blake2b::finish() {
  if (finished_) return {};
  finished_ = true;
  std::string out(out_len_, '\0');
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_),
                           reinterpret_cast<unsigned char*>(out.data()), out_len_);
  return out;
}

}  // namespace platform::crypto
