#pragma once
// Hashes, keyed hashes, encodings and random bytes, each in one place.
// libsodium is initialised once, on first use, by whichever thread comes
// first. Every function is thread-safe.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::crypto {

inline constexpr char kRandomUnavailable[] = "random_unavailable";

// True once libsodium is initialised; false when it cannot be. Callers that
// use libsodium directly check it first.
bool ready();

std::array<unsigned char, 32> sha256(std::string_view bytes);
// HMAC-SHA-256 with a key of any length (longer keys are hashed first).
std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view message);

// Two hex digits per byte.
std::string hex_lower(std::string_view bytes);
std::string hex_upper(std::string_view bytes);
template <std::size_t N>
std::string hex_lower(const std::array<unsigned char, N>& bytes) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}
template <std::size_t N>
std::string hex_upper(const std::array<unsigned char, N>& bytes) {
  return hex_upper(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

// URL-safe alphabet ('-' and '_'), no padding.
std::string base64url(std::string_view bytes);
// Standard, padded Base64, all of `text`, nothing ignored; an error text
// otherwise.
base::Result<std::string> base64_decode(std::string_view text);

// `n` bytes from the kernel's random source (getrandom). A failure is the
// error "random_unavailable", never a run of zeros.
base::Result<std::string> random_bytes(std::size_t n);

// Compares in time that depends only on the lengths.
bool equal_constant_time(std::string_view a, std::string_view b);

// BLAKE2b over bytes handed in pieces. One thread at a time.
class Blake2b {
 public:
  // out_len from 16 to 64 bytes; other values are clamped to that range.
  explicit Blake2b(std::size_t out_len = 64);
  void update(std::string_view bytes);
  // The digest (out_len bytes). Once; later calls answer "".
  std::string finish();

 private:
  alignas(64) unsigned char state_[384];
  std::size_t out_len_;
  bool finished_ = false;
};

}  // namespace platform::crypto
