// What the fake CLI's storm of fork-and-exit chains (its storm=N) reports
// of itself, so that a test knows the storm runs without a look at /proc,
// which misses links that fork and exit faster than it reads.
//
// The file kStormCountsFile in the fake's folder holds one StormChainCounts
// for each chain, in the chains' order. Every link of a chain writes its
// entry through a shared mapping of the file; a test reads it through one
// of its own. Any process, any thread: each field is read and written
// whole, with __atomic_load_n and __atomic_fetch_add / __atomic_store_n.
#pragma once

#include <cstdint>

namespace fake_cli {

inline constexpr const char* kStormCountsFile = "fake-storm.bin";

struct StormChainCounts {
  uint64_t links;    // links of the chain that have started so far
  uint64_t stopped;  // 1 once the chain has stopped forking (its time is up)
};

}  // namespace fake_cli
