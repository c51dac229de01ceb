#pragma once
// A probe for secrets let go unwiped. Include it from exactly one source of
// a test program: it replaces the program's operator new and delete, and
// while it watches, every block freed through them is searched for the
// watched texts.
//
// watch() and stop() from one thread; blocks may be freed on any thread.

#include <malloc.h>
#include <string.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <string_view>

namespace wipe_probe {

inline constexpr std::size_t kMaxSecrets = 4;
// The texts watched: views of the test's own constants, so the probe itself
// allocates nothing. Written only while nothing is watched.
inline std::array<std::string_view, kMaxSecrets> secrets;
inline std::atomic<bool> watching{false};
inline std::atomic<int> unwiped{0};

// Starts searching freed blocks for each of `texts` (at most kMaxSecrets,
// each long enough that no string keeps it inline).
inline void watch(std::initializer_list<std::string_view> texts) {
  secrets = {};
  std::size_t i = 0;
  for (std::string_view t : texts) {
    if (i < kMaxSecrets) secrets[i++] = t;
  }
  unwiped = 0;
  watching.store(true, std::memory_order_release);
}

// Stops searching; the number of freed blocks that held a watched text.
inline int stop() {
  watching.store(false, std::memory_order_release);
  return unwiped.exchange(0);
}

inline void* allocate(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

inline void release(void* block) noexcept {
  if (block == nullptr) return;
  if (watching.load(std::memory_order_acquire)) {
    const std::size_t size = ::malloc_usable_size(block);
    for (std::string_view secret : secrets) {
      if (!secret.empty() && ::memmem(block, size, secret.data(), secret.size()) != nullptr) {
        unwiped.fetch_add(1, std::memory_order_relaxed);
        break;
      }
    }
  }
  std::free(block);
}

}  // namespace wipe_probe

void* operator new(std::size_t size) {
  if (void* block = wipe_probe::allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return wipe_probe::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return wipe_probe::allocate(size); }
void operator delete(void* block) noexcept { wipe_probe::release(block); }
void operator delete[](void* block) noexcept { wipe_probe::release(block); }
void operator delete(void* block, std::size_t) noexcept { wipe_probe::release(block); }
void operator delete[](void* block, std::size_t) noexcept { wipe_probe::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { wipe_probe::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { wipe_probe::release(block); }
