// copy_range and pieces give what operator[] gives, value by value, wherever the ring has wrapped.
#include "core/analysis/bounded_history.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvane {
namespace {

TEST(BoundedHistory, CopyRangeAndPiecesMatchIndexingAcrossTheWrap) {
  BoundedHistory<double> h(7);
  for (int pushed = 1; pushed <= 20; ++pushed) {
    h.push(pushed * 1.5);
    for (std::size_t first = 0; first <= h.size(); ++first) {
      for (std::size_t count = 0; first + count <= h.size(); ++count) {
        std::vector<double> got(count, -1.0);
        h.copy_range(first, count, got.data());
        const auto p = h.pieces(first, count);
        for (std::size_t i = 0; i < count; ++i) {
          ASSERT_EQ(got[i], h[first + i]) << pushed << " pushed, " << first << "+" << i;
          ASSERT_EQ(i < p.head ? p.a[i] : p.b[i - p.head], h[first + i]) << pushed << " pushed";
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvane
