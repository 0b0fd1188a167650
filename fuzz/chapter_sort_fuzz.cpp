// Fuzz target for the chapter order: any set of file names in any order, sorted by the natural
// order of names, and any sequence of answers from a comparator that keeps no promises.
//
// Input: the first byte picks the mode, the rest is the list of names separated by '\n'.
//   mode even: names sorted with naturalLess, directly and through prepared keys (the way the
//              chapter list does it); both must give the same order.
//   mode odd:  the sort gets a comparator whose answers are the low bits of the input bytes,
//              taken in turn, so it meets arbitrary inconsistency.
// Checked every time: the output is a permutation of the input, nothing crashes or reads out
// of bounds (run with AddressSanitizer), and naturalLess is irreflexive and asymmetric.
// fuzz-deps: musiclib
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "musiclib/natural.hpp"
#include "musiclib/stable_sort.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<std::string> splitNames(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const std::size_t nl = s.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? s.size() : nl;
    out.emplace_back(s.substr(start, end - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// sameElements tells whether b is a permutation of a.
bool sameElements(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  musiclib::stableSort(a, [](const std::string& x, const std::string& y) { return x < y; });
  musiclib::stableSort(b, [](const std::string& x, const std::string& y) { return x < y; });
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<std::string> names = splitNames(rest);

  if ((mode & 1) == 0) {
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      const std::string& a = names[i];
      const std::string& b = names[i + 1];
      check(!musiclib::naturalLess(a, a));
      check(!(musiclib::naturalLess(a, b) && musiclib::naturalLess(b, a)));
    }

    std::vector<std::string> direct = names;
    musiclib::stableSort(direct, [](const std::string& a, const std::string& b) {
      return musiclib::naturalLess(a, b);
    });
    check(sameElements(names, direct));

    std::vector<musiclib::NaturalKey> keys;
    keys.reserve(names.size());
    for (const auto& n : names) keys.push_back(musiclib::naturalKey(n));
    std::vector<std::size_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    musiclib::stableSort(order, [&keys](std::size_t a, std::size_t b) {
      return musiclib::naturalKeyLess(keys[a], keys[b]);
    });
    std::vector<std::string> viaKeys;
    viaKeys.reserve(names.size());
    for (std::size_t i : order) viaKeys.push_back(names[i]);
    check(viaKeys == direct);
  } else {
    std::size_t next = 0;
    std::vector<std::string> sorted = names;
    musiclib::stableSort(sorted, [&](const std::string&, const std::string&) {
      const bool answer = rest.empty() ? true : (static_cast<unsigned char>(rest[next]) & 1) != 0;
      if (!rest.empty()) next = (next + 1) % rest.size();
      return answer;
    });
    check(sameElements(names, sorted));
  }
  return 0;
}
