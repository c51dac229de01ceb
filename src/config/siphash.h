#pragma once
// SipHash with a configurable number of compression and finalisation rounds,
// in its reference 128-bit output form, and the hash step of the perfect-hash
// maps of the embedded asset table.
//
// Pure functions: any thread may call them.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace config {

// The two output words of the 128-bit form: h1 is the first eight output
// bytes read little-endian, h2 the last eight.
struct SipHash128 {
  uint64_t h1 = 0;
  uint64_t h2 = 0;
};

// `k0` and `k1` are the two key words (the 16-byte key read as two
// little-endian words). `c_rounds` rounds per message block, `d_rounds` at
// the end.
SipHash128 siphash_128(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, std::string_view data);

// The three numbers a perfect-hash map takes from a path: the bucket word g
// and the two displacement factors f1, f2. Computed with SipHash-1-3, 128-bit
// output, key words (0, hash_key), over the path's bytes.
struct PhfHashes {
  uint32_t g = 0;
  uint32_t f1 = 0;
  uint32_t f2 = 0;
};

PhfHashes phf_hashes(uint64_t hash_key, std::string_view path);

// The entry index of a path whose bucket holds the pair (d1, d2):
// (d2 + f1 * d1 + f2) mod 2^32, then mod `entries`. `entries` is not zero.
inline size_t phf_index(const PhfHashes& h, uint32_t d1, uint32_t d2, size_t entries) {
  const uint32_t mixed = d2 + h.f1 * d1 + h.f2;  // wraps modulo 2^32 on purpose
  return static_cast<size_t>(mixed) % entries;
}

}  // namespace config
