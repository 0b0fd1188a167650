#include "musiclib/natural.hpp"

#include <cstdint>

#include "core/unicode.hpp"

namespace musiclib {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run as a 32-bit decimal number; a non-digit run or a value above 2147483647 fails.
bool runValue(std::string_view run, std::int64_t& out) {
  if (run.empty() || !isDigit(run.front())) return false;
  std::int64_t v = 0;
  for (char c : run) {
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return false;
  }
  out = v;
  return true;
}

}  // namespace

NaturalKey naturalKey(std::string_view s) {
  NaturalKey k;
  k.lower = core::toLower(s);
  // The runs are the matches of \d+|\D+ over the whole text. Done by hand: a backtracking regex
  // engine recurses once per character of a run, and a long enough name would end the process
  // on a stack overflow.
  const std::string& t = k.lower;
  std::size_t i = 0;
  while (i < t.size()) {
    const bool digits = isDigit(t[i]);
    std::size_t j = i + 1;
    while (j < t.size() && isDigit(t[j]) == digits) ++j;
    k.runEnds.push_back(j);
    i = j;
  }
  return k;
}

bool naturalKeyLess(const NaturalKey& a, const NaturalKey& b) {
  const std::size_t na = a.runEnds.size();
  const std::size_t nb = b.runEnds.size();
  std::size_t startA = 0;
  std::size_t startB = 0;
  for (std::size_t r = 0; r < na && r < nb; ++r) {
    const std::string_view ra(a.lower.data() + startA, a.runEnds[r] - startA);
    const std::string_view rb(b.lower.data() + startB, b.runEnds[r] - startB);
    startA = a.runEnds[r];
    startB = b.runEnds[r];
    if (ra == rb) continue;
    std::int64_t va = 0;
    std::int64_t vb = 0;
    if (runValue(ra, va) && runValue(rb, vb)) return va < vb;
    // string_view compares like memcmp: by unsigned byte, a shorter prefix first.
    return ra < rb;
  }
  return na < nb;
}

bool naturalLess(std::string_view a, std::string_view b) {
  return naturalKeyLess(naturalKey(a), naturalKey(b));
}

}  // namespace musiclib
