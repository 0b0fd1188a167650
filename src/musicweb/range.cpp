#include "musicweb/range.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace musicweb {
namespace {

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Decimal digits only; a value past 64 bits saturates, since any such position lies beyond
// every file and must read as "does not overlap", not as a syntax error.
std::optional<std::uint64_t> parsePos(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    v = (v > (kMax - d) / 10) ? kMax : v * 10 + d;
  }
  return v;
}

// Overlapping ranges are a classic amplification trick; when any two overlap, the whole set
// is sorted and merged so every byte goes out at most once.
void coalesceIfOverlapping(std::vector<ByteRange>& ranges) {
  if (ranges.size() < 2) return;
  std::vector<ByteRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  bool overlap = false;
  for (std::size_t i = 1; i < sorted.size() && !overlap; ++i) {
    overlap = sorted[i].start < sorted[i - 1].start + sorted[i - 1].length;
  }
  if (!overlap) return;
  std::vector<ByteRange> merged;
  for (const auto& r : sorted) {
    if (!merged.empty() && r.start <= merged.back().start + merged.back().length) {
      auto& last = merged.back();
      const std::uint64_t end = std::max(last.start + last.length, r.start + r.length);
      last.length = end - last.start;
    } else {
      merged.push_back(r);
    }
  }
  ranges = std::move(merged);
}

}  // namespace

RangePlan planRange(std::string_view header, std::uint64_t size) {
  header = trimOWS(header);
  if (header.empty()) return {};
  constexpr std::string_view kUnit = "bytes=";
  if (!startsWithNoCase(header, kUnit)) return {RangeOutcome::Invalid, {}};
  std::string_view rest = header.substr(kUnit.size());

  std::vector<ByteRange> ranges;
  std::size_t specs = 0;
  bool missed = false;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view spec = trimOWS(rest.substr(0, comma));
    if (!spec.empty()) {
      if (++specs > kMaxRanges) return {};  // too many to be a real player's seek
      const std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return {RangeOutcome::Invalid, {}};
      const std::string_view first = trimOWS(spec.substr(0, dash));
      const std::string_view last = trimOWS(spec.substr(dash + 1));
      if (first.empty()) {
        // Suffix range: the final n bytes. A zero suffix or an empty file selects nothing.
        const auto n = parsePos(last);
        if (!n) return {RangeOutcome::Invalid, {}};
        if (*n == 0 || size == 0) {
          missed = true;
        } else {
          const std::uint64_t len = std::min(*n, size);
          ranges.push_back({size - len, len});
        }
      } else {
        const auto start = parsePos(first);
        if (!start) return {RangeOutcome::Invalid, {}};
        std::uint64_t end = size == 0 ? 0 : size - 1;
        if (!last.empty()) {
          const auto e = parsePos(last);
          if (!e || *e < *start) return {RangeOutcome::Invalid, {}};
          end = std::min(end, *e);
        }
        if (*start >= size) {
          missed = true;
        } else {
          ranges.push_back({*start, end - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  if (specs == 0) return {RangeOutcome::Invalid, {}};
  if (ranges.empty()) {
    return {missed ? RangeOutcome::Unsatisfiable : RangeOutcome::Invalid, {}};
  }
  // Asking for more than the file holds in total is answered with the file itself.
  std::uint64_t total = 0;
  for (const auto& r : ranges) {
    if (r.length > size - total) return {};
    total += r.length;
  }
  coalesceIfOverlapping(ranges);
  return {RangeOutcome::Partial, std::move(ranges)};
}

}  // namespace musicweb
