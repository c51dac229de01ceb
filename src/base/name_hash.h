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

struct NameHash {
  std::size_t operator()(std::string_view name) const noexcept;
};

template <class Value>
using NameMap = std::unordered_map<std::string, Value, NameHash>;
using NameSet = std::unordered_set<std::string, NameHash>;

}  // namespace base
