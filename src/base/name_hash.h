#pragma once
// The hash of hashed containers keyed by text from outside the client (a
// page's call, a peer's answer, a file): SipHash-1-3 under a key drawn once
// per process from the kernel's random source, so that no sender can pick
// names that share a hash and make every look-up walk one bucket.
//
// Thread-safe: the key is drawn at the first use, once.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace base {

// Not noexcept, though it never throws: libstdc++ keeps a node's hash code
// only beside a hash that may throw or that it counts as slow, and without
// the kept code it hashes a name again at every rehash and at the end of
// each bucket's walk. With it, a name is hashed once as it goes in and once
// per look-up.
struct NameHash {
  std::size_t operator()(std::string_view name) const;
};

// The containers' test of two names, run only for names of one hash code.
// It counts its runs on the calling thread (name_comparisons), so that a
// test bounds what a reader's look-ups cost by their work, not the clock.
namespace name_hash_detail {
inline thread_local std::size_t comparisons = 0;
}  // namespace name_hash_detail

struct NameEqual {
  bool operator()(const std::string& a, const std::string& b) const {
    ++name_hash_detail::comparisons;
    return a == b;
  }
};

// The runs of NameEqual on the calling thread so far.
inline std::size_t name_comparisons() { return name_hash_detail::comparisons; }

template <class Value>
using NameMap = std::unordered_map<std::string, Value, NameHash, NameEqual>;
using NameSet = std::unordered_set<std::string, NameHash, NameEqual>;

}  // namespace base
