#include "base/siphash.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

namespace base {
namespace {

// The reference key 00 01 .. 0f as two little-endian words.
constexpr uint64_t kK0 = 0x0706050403020100ULL;
constexpr uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

std::string message(size_t n) {
  std::string m;
  for (size_t i = 0; i < n; ++i) m.push_back(static_cast<char>(i));
  return m;
}

// The published SipHash-2-4 vector of the 128-bit output (key 00..0f, the
// empty message).
TEST(SipHash, MatchesPublishedReferenceVectors) {
  const unsigned char want128_empty[16] = {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6,
                                           0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93};
  const SipHash128 got = siphash_128(2, 4, kK0, kK1, message(0));
  unsigned char bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(got.h1 >> (8 * i));
    bytes[8 + i] = static_cast<unsigned char>(got.h2 >> (8 * i));
  }
  EXPECT_EQ(std::memcmp(bytes, want128_empty, 16), 0);
}

// libsodium's SipHashx-2-4 (the 128-bit reference variant) is an independent
// implementation: every length from 0 to 63 covers each tail length and
// several full blocks.
TEST(SipHash, AgreesWithLibsodiumForEveryTailLength) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
  for (size_t n = 0; n < 64; ++n) {
    SCOPED_TRACE(n);
    const std::string m = message(n);
    const auto* p = reinterpret_cast<const unsigned char*>(m.data());
    unsigned char out16[16];
    ASSERT_EQ(crypto_shorthash_siphashx24(out16, p, m.size(), key), 0);
    uint64_t want_h1 = 0;
    uint64_t want_h2 = 0;
    for (int i = 7; i >= 0; --i) {
      want_h1 = (want_h1 << 8) | out16[i];
      want_h2 = (want_h2 << 8) | out16[8 + i];
    }
    const SipHash128 got = siphash_128(2, 4, kK0, kK1, m);
    EXPECT_EQ(got.h1, want_h1);
    EXPECT_EQ(got.h2, want_h2);
  }
}

}  // namespace
}  // namespace base
