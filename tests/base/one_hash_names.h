#pragma once
// Names that all share one value of the standard library's string hash
// (libstdc++'s _Hash_bytes on 64 bits, murmur2-64A with a fixed seed), as a
// hostile sender makes them: two 8-byte blocks P and Q whose mixed values
// differ only in the top bit leave the hash's state differing only in that
// bit after one block, and equal again after a second (the multiplier is
// odd), so PP and QQ are interchangeable. Names of k chunks, each PP or QQ,
// are 2^k names of 16k bytes and one hash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace one_hash_names {

inline constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;

constexpr uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }

// The value an 8-byte block (read little-endian) adds to the state.
constexpr uint64_t mix(std::string_view block) {
  uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | static_cast<unsigned char>(block[static_cast<std::size_t>(i)]);
  return shift_mix(word * kMul) * kMul;
}

// Found by a search over blocks of ASCII: no pair of letters alone exists
// (the two blocks differ by a fixed number whose top byte is 0x8e), and
// this one has the fewest control bytes, which JSON writes as escapes.
inline constexpr std::string_view kP("ccc e:xq", 8);
inline constexpr std::string_view kQ("cc :\0  \0", 8);
static_assert(kP.size() == 8 && kQ.size() == 8);
static_assert((mix(kP) ^ mix(kQ)) == uint64_t{1} << 63);

// The `count` (a power of two) names of log2(count) chunks, in the order
// of their numbers: name i has QQ where bit c of i is set.
inline std::vector<std::string> names(std::size_t count) {
  std::size_t chunks = 0;
  while ((std::size_t{1} << chunks) < count) ++chunks;
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string name;
    name.reserve(16 * chunks);
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::string_view b = (i >> c & 1) != 0 ? kQ : kP;
      name += b;
      name += b;
    }
    out.push_back(std::move(name));
  }
  return out;
}

// A name as a JSON string (its control bytes as \u00XX escapes).
inline std::string json_name(std::string_view name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) {
      out += "\\u00";
      out += kHex[(c >> 4) & 0xf];
      out += kHex[c & 0xf];
    } else {
      out += c;
    }
  }
  return out + '"';
}

}  // namespace one_hash_names
