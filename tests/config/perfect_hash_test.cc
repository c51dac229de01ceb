#include "config/perfect_hash.h"

#include <gtest/gtest.h>

#include "base/siphash.h"

namespace config {
namespace {

// The asset maps use SipHash-1-3 with key words (0, hash_key): g is the upper
// half of h1, f1 its lower half, f2 the lower half of h2.
TEST(PerfectHash, PerfectHashWordsComeFromSipHash13) {
  const uint64_t key = 0xE207DE9EB6020399ULL;
  const base::SipHash128 h = base::siphash_128(1, 3, 0, key, "/index.html");
  const PhfHashes p = phf_hashes(key, "/index.html");
  EXPECT_EQ(p.g, static_cast<uint32_t>(h.h1 >> 32));
  EXPECT_EQ(p.f1, static_cast<uint32_t>(h.h1));
  EXPECT_EQ(p.f2, static_cast<uint32_t>(h.h2));
  // Fewer rounds really are a different function, and the key words are not swapped.
  EXPECT_NE(h.h1, base::siphash_128(2, 4, 0, key, "/index.html").h1);
  EXPECT_NE(h.h1, base::siphash_128(1, 3, key, 0, "/index.html").h1);
}

TEST(PerfectHash, DisplacementWrapsModulo2To32BeforeTheEntryCount) {
  const PhfHashes h{0, 0xFFFFFFFFu, 0x00000002u};
  // 3 + 0xFFFFFFFF * 2 + 2 = 0x2_0000_0003 -> 3 modulo 2^32, then mod 7.
  EXPECT_EQ(phf_index(h, 2, 3, 7), 3u);
  EXPECT_EQ(phf_index(h, 0, 0, 1), 0u);
}

}  // namespace
}  // namespace config
