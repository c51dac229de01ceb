#include "base/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

// A megabyte and a tail that is no whole word.
constexpr std::size_t kLarge = (std::size_t{1} << 20) + 7;

// Every byte position of a large fill varies across fills: a fill that
// leaves positions unwritten (a tail past whole words, say) leaves them
// zero in every fill. A position is the same in n fills by chance with
// odds 256^-(n-1); twelve fills leave that out for all of them.
TEST(FillRandom, EveryByteOfALargeFillVariesAcrossFills) {
  std::vector<unsigned char> first(kLarge, 0);
  ASSERT_TRUE(base::fill_random(first.data(), first.size()));
  std::vector<std::size_t> same;  // positions equal in every fill so far
  std::vector<unsigned char> next(kLarge, 0);
  ASSERT_TRUE(base::fill_random(next.data(), next.size()));
  for (std::size_t i = 0; i < kLarge; ++i) {
    if (next[i] == first[i]) same.push_back(i);
  }
  for (int fill = 2; fill < 12 && !same.empty(); ++fill) {
    std::fill(next.begin(), next.end(), 0);
    ASSERT_TRUE(base::fill_random(next.data(), next.size()));
    std::size_t kept = 0;
    for (const std::size_t i : same) {
      if (next[i] == first[i]) same[kept++] = i;
    }
    same.resize(kept);
  }
  EXPECT_TRUE(same.empty()) << same.size() << " positions never varied, the first at " << same.front();
}

}  // namespace
