#include "config/siphash.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

namespace config {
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

// The asset maps use SipHash-1-3 with key words (0, hash_key): g is the upper
// half of h1, f1 its lower half, f2 the lower half of h2.
TEST(SipHash, PerfectHashWordsComeFromSipHash13) {
  const uint64_t key = 0xE207DE9EB6020399ULL;
  const SipHash128 h = siphash_128(1, 3, 0, key, "/index.html");
  const PhfHashes p = phf_hashes(key, "/index.html");
  EXPECT_EQ(p.g, static_cast<uint32_t>(h.h1 >> 32));
  EXPECT_EQ(p.f1, static_cast<uint32_t>(h.h1));
  EXPECT_EQ(p.f2, static_cast<uint32_t>(h.h2));
  // Fewer rounds really are a different function, and the key words are not swapped.
  EXPECT_NE(h.h1, siphash_128(2, 4, 0, key, "/index.html").h1);
  EXPECT_NE(h.h1, siphash_128(1, 3, key, 0, "/index.html").h1);
}

TEST(SipHash, DisplacementWrapsModulo2To32BeforeTheEntryCount) {
  const PhfHashes h{0, 0xFFFFFFFFu, 0x00000002u};
  // 3 + 0xFFFFFFFF * 2 + 2 = 0x2_0000_0003 -> 3 modulo 2^32, then mod 7.
  EXPECT_EQ(phf_index(h, 2, 3, 7), 3u);
  EXPECT_EQ(phf_index(h, 0, 0, 1), 0u);
}

}  // namespace
}  // namespace config
