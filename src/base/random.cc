/*
 * Fills a caller's buffer by looping over getrandom, because one call may deliver fewer bytes or
 * be interrupted by a signal.
 */
#include "base/random.h"

#include <errno.h>
#include <sys/random.h>

namespace base {

bool fill_random(unsigned char* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace base
