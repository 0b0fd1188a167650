#pragma once
// A stable sort that stays safe with any "less" test.
//
// std::sort and std::stable_sort require a strict weak ordering; given anything else their
// behaviour is undefined and real implementations walk off the ends of the range. naturalLess
// is not one (it calls '01' and '1' equal, yet orders both against '02' the same way as '1'
// and '10' are ordered, so "equal" is not transitive), and file names come from the disk, so
// the chapter sort uses this one instead.
//
// Shape: insertion sort over short runs, then bottom-up stable merges through a buffer, as
// classic library stable sorts do. Every index is bounded by the run limits rather than by
// what the comparator answers, so with any comparator (even one answering at random) the
// result is a permutation of the input and no element outside the range is ever read. With a
// strict weak ordering it is an ordinary stable sort: elements that compare equal keep their
// order. O(n log n) comparisons, n extra elements of memory.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace musiclib {

template <class T, class Less>
void stableSort(std::vector<T>& v, Less less) {
  const std::size_t n = v.size();
  if (n < 2) return;
  constexpr std::size_t kRun = 16;

  // Insertion sort of each run. The inner loop stops at the run's start whatever less says.
  for (std::size_t lo = 0; lo < n; lo += kRun) {
    const std::size_t hi = std::min(n, lo + kRun);
    for (std::size_t i = lo + 1; i < hi; ++i) {
      std::size_t j = i;
      if (!less(v[j], v[j - 1])) continue;
      T x = std::move(v[j]);
      do {
        v[j] = std::move(v[j - 1]);
        --j;
      } while (j > lo && less(x, v[j - 1]));
      v[j] = std::move(x);
    }
  }
  if (n <= kRun) return;

  // Merge neighbouring runs of doubling width, back and forth between v and buf.
  std::vector<T> buf;
  buf.reserve(n);
  for (std::size_t width = kRun; width < n; width *= 2) {
    buf.clear();
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width);
      const std::size_t hi = std::min(n, lo + 2 * width);
      std::size_t i = lo;
      std::size_t j = mid;
      while (i < mid && j < hi) {
        // Take from the right only when it is strictly less: equal elements keep their order.
        if (less(v[j], v[i])) {
          buf.push_back(std::move(v[j++]));
        } else {
          buf.push_back(std::move(v[i++]));
        }
      }
      while (i < mid) buf.push_back(std::move(v[i++]));
      while (j < hi) buf.push_back(std::move(v[j++]));
    }
    std::move(buf.begin(), buf.end(), v.begin());
  }
}

}  // namespace musiclib
