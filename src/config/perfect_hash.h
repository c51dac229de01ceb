#pragma once
// The hash step of the perfect-hash maps of the embedded asset table.
//
// Pure functions: any thread may call them.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace config {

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
