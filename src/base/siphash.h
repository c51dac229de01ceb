#pragma once
// SipHash with a configurable number of compression and finalisation rounds,
// in its reference 128-bit output form.
//
// Pure functions: any thread may call them.

#include <cstdint>
#include <string_view>

namespace base {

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

}  // namespace base
