#include "base/name_hash.h"

#include <cstdint>
#include <cstdlib>

#include "base/random.h"
#include "base/siphash.h"

namespace base {
namespace {

// libstdc++'s own rule for keeping the codes, where it is the library.
#if defined(__GLIBCXX__)
static_assert(std::__cache_default<std::string, NameHash>::value, "the containers keep each name's hash code");
#endif

struct Key {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// A key a sender could know is no defence: a process without a random
// source stops here, as the client's start does without its launch key.
Key draw_key() {
  Key key;
  if (!fill_random(reinterpret_cast<unsigned char*>(&key), sizeof key)) std::abort();
  return key;
}

}  // namespace

std::size_t NameHash::operator()(std::string_view name) const {
  static const Key key = draw_key();
  return static_cast<std::size_t>(siphash_128(1, 3, key.k0, key.k1, name).h1);
}

}  // namespace base
