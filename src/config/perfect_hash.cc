/*
 * Hashes the path once and takes three 32-bit words from the result: both halves of h1, then h2's
 * low half.
 */
#include "config/perfect_hash.h"

#include "base/siphash.h"

namespace config {

PhfHashes phf_hashes(uint64_t hash_key, std::string_view path) {
  const base::SipHash128 h = base::siphash_128(1, 3, 0, hash_key, path);
  return PhfHashes{static_cast<uint32_t>(h.h1 >> 32), static_cast<uint32_t>(h.h1),
                   static_cast<uint32_t>(h.h2)};
}

}  // namespace config
