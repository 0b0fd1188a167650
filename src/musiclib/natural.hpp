#pragma once
// Natural order of file names, so that "Kapitel 2" comes before "Kapitel 10".
//
// Both texts are lower-cased code point by code point and cut into alternating runs of ASCII
// digits and of everything else. Runs are compared pairwise from the first; equal runs are
// skipped. At the first differing pair, two runs that both read as 32-bit decimal numbers are
// compared by value, anything else byte by byte. Two digit runs of equal value but different
// text ('01' and '1') end the comparison as "not less" in both directions, whatever follows.
// When one text runs out of runs first, it sorts first.
//
// This is not a strict weak ordering (see the '01' rule), so it must only be used with
// stableSort (stable_sort.hpp), never with std::sort or std::stable_sort.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace musiclib {

// A text prepared for comparison: its lower-cased form and the end offset of each run.
struct NaturalKey {
  std::string lower;
  std::vector<std::size_t> runEnds;
};

NaturalKey naturalKey(std::string_view s);
bool naturalKeyLess(const NaturalKey& a, const NaturalKey& b);

// naturalLess(a, b) is naturalKeyLess(naturalKey(a), naturalKey(b)); sorting prepares each key
// once instead.
bool naturalLess(std::string_view a, std::string_view b);

}  // namespace musiclib
