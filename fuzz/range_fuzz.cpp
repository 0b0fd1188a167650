// Fuzz target for the Range header and the conditional-request headers of the media routes.
//
// Input: the first byte picks the file size from a small table (empty, tiny, typical, huge),
// the rest is the Range header; the same text is also fed to the date parser and, as every
// conditional header at once, to the precondition check.
// Checked every time:
//  - a partial answer names 1 to kMaxRanges ranges, each non-empty and inside the file, that
//    together ask for no more than the file holds, and (when several) never overlap;
//  - every other answer carries no ranges;
//  - a header with more than kMaxRanges range elements is never served in parts: it is a plain
//    full request (or invalid, when a broken element comes before the limit);
//  - a date that parses (years 0000 to 9999) formats and parses back to itself.
// fuzz-deps: musicweb core
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "musicweb/conditional.hpp"
#include "musicweb/range.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::uint64_t kSizes[] = {0, 1, 10, 1000, 50ull << 20, 1ull << 40, UINT64_MAX / 2};

std::size_t nonEmptyElements(std::string_view h) {
  std::size_t n = 0;
  while (true) {
    const std::size_t comma = h.find(',');
    std::string_view e = h.substr(0, comma);
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
    n += !e.empty();
    if (comma == std::string_view::npos) return n;
    h.remove_prefix(comma + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t fileSize = kSizes[data[0] % std::size(kSizes)];
  const std::string header(reinterpret_cast<const char*>(data + 1), size - 1);

  const musicweb::RangePlan plan = musicweb::planRange(header, fileSize);
  if (plan.outcome == musicweb::RangeOutcome::Partial) {
    check(!plan.ranges.empty() && plan.ranges.size() <= musicweb::kMaxRanges);
    std::uint64_t total = 0;
    for (const auto& r : plan.ranges) {
      check(r.length > 0 && r.start < fileSize && r.length <= fileSize - r.start);
      total += r.length;
      check(total <= fileSize);
    }
    for (std::size_t i = 0; i < plan.ranges.size(); ++i) {
      for (std::size_t j = i + 1; j < plan.ranges.size(); ++j) {
        const auto& a = plan.ranges[i];
        const auto& b = plan.ranges[j];
        check(a.start + a.length <= b.start || b.start + b.length <= a.start);
      }
    }
  } else {
    check(plan.ranges.empty());
  }
  std::string_view spec = header;
  while (!spec.empty() && (spec.front() == ' ' || spec.front() == '\t')) spec.remove_prefix(1);
  if (spec.size() >= 6 && (spec.substr(0, 6) == "bytes=" || spec.substr(0, 6) == "Bytes=") &&
      nonEmptyElements(spec.substr(6)) > musicweb::kMaxRanges) {
    check(plan.outcome == musicweb::RangeOutcome::Full ||
          plan.outcome == musicweb::RangeOutcome::Invalid);
  }

  if (const auto t = musicweb::parseHTTPDate(header)) {
    constexpr std::int64_t kYear0 = -62167219200, kYear9999End = 253402300799;
    check(*t >= kYear0 && *t <= kYear9999End);
    check(musicweb::parseHTTPDate(musicweb::formatHTTPDate(*t)) == t);
  }

  musicweb::Request req;
  req.method = "GET";
  for (const char* name : {"If-Match", "If-Unmodified-Since", "If-None-Match", "If-Modified-Since",
                           "If-Range", "Range"}) {
    req.headers.emplace_back(name, header);
  }
  const auto cond = musicweb::evaluateConditions(req, 1700000000);
  (void)cond;
  return 0;
}
