#pragma once
// The "Range" request header, unit "bytes": parsing and the decision between a full reply, a
// partial reply, 416 for ranges that miss the file and 416 for a header that does not parse.
//
// Hostile headers are cheap to refuse: at most kMaxRanges ranges are accepted (more turn the
// request into a plain full one), a set of ranges that together ask for more bytes than the
// file holds is answered in full, and overlapping ranges are merged into one. The work and the
// memory are therefore bounded by the header's length and kMaxRanges, never by its numbers.
// Pure logic: no I/O.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace musicweb {

// One byte range of the file: length bytes from start (both within the file).
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeOutcome {
  Full,           // no (usable) range: send the whole file with 200
  Partial,        // send the ranges with 206 (one: Content-Range; several: multipart)
  Unsatisfiable,  // parsable, but no range overlaps the file: 416 with "bytes */size"
  Invalid,        // the header does not parse: 416 "invalid range"
};

struct RangePlan {
  RangeOutcome outcome = RangeOutcome::Full;
  std::vector<ByteRange> ranges;  // filled for Partial only, in the order they are sent
};

// More ranges than this in one header make the request a full one.
inline constexpr std::size_t kMaxRanges = 100;

// planRange reads a "Range" header against a file of size bytes. An empty header is a full
// request. Ranges that start at or beyond the end are dropped (all dropped: Unsatisfiable);
// last positions past the end are cut at the end; numbers too large for 64 bits count as
// beyond the end rather than as syntax errors.
RangePlan planRange(std::string_view header, std::uint64_t size);

}  // namespace musicweb
