#pragma once
// Bytes from the kernel's random source (getrandom), the one reader of it.
//
// Thread-safe.

#include <cstddef>

namespace base {

// Fills `size` bytes at `out`; false when the source cannot be read (what
// was filled then is not to be used).
bool fill_random(unsigned char* out, std::size_t size);

}  // namespace base
