#include "base/name_hash.h"

#include <errno.h>
#include <sys/random.h>

#include <cstdint>
#include <cstdlib>

#include "base/siphash.h"

namespace base {
namespace {

struct Key {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// Fills `out` from the kernel's random source; false if it cannot be read.
bool random_bytes(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return true;
}

// A key a sender could know is no defence: a process without a random
// source stops here, as the client's start does without its launch key.
Key draw_key() {
  Key key;
  if (!random_bytes(reinterpret_cast<unsigned char*>(&key), sizeof key)) std::abort();
  return key;
}

}  // namespace

std::size_t NameHash::operator()(std::string_view name) const noexcept {
  static const Key key = draw_key();
  return static_cast<std::size_t>(siphash_128(1, 3, key.k0, key.k1, name).h1);
}

}  // namespace base
