/*
 * Checks how a Range header becomes a list of byte pieces, how HTTP dates are written and read
 * back, and how conditional headers decide between sending, 304-style and failed outcomes. Most
 * tests walk a table and put the row's name or text in the failure trace. The date tests underpin
 * the condition tests, which build their headers with formatHTTPDate from a fixed modification
 * time, so a fault in the formatter shows up in both groups.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "musicweb/conditional.hpp"
#include "musicweb/range.hpp"

namespace musicweb {
namespace {

using R = std::vector<ByteRange>;

// The rows separate three ways of not serving a part. An absent header or an excessive total gives
// Full, well-formed ranges that all miss the file give Unsatisfiable, and bad syntax gives Invalid
// even when an earlier element was good.
TEST(PlanRange, Table) {
  constexpr std::uint64_t kSize = 1000;
  struct Case {
    const char* name;
    std::string header;
    RangeOutcome want;
    // Each entry is a first byte and a length, not a first and last byte: bytes=100-199 becomes
    // {100, 100}, since 199 - 100 + 1 = 100.
    R ranges;
  };
  // The total is taken before merging: 0-,0- asks for 2000 bytes of 1000 and falls back to Full,
  // while 0-99,50-149 asks for 200 and merges into {0, 150}. Ranges that merely touch stay apart,
  // as 0-499,500-999 shows. Request order survives unless a merge happens, after which the pieces
  // come out sorted.
  const Case cases[] = {
      {"no header", "", RangeOutcome::Full, {}},
      {"open from zero", "bytes=0-", RangeOutcome::Partial, {{0, 1000}}},
      {"closed", "bytes=100-199", RangeOutcome::Partial, {{100, 100}}},
      {"unit in capitals", "Bytes=100-199", RangeOutcome::Partial, {{100, 100}}},
      {"open", "bytes=100-", RangeOutcome::Partial, {{100, 900}}},
      {"suffix", "bytes=-500", RangeOutcome::Partial, {{500, 500}}},
      {"suffix longer than file", "bytes=-5000", RangeOutcome::Partial, {{0, 1000}}},
      {"last past end is cut", "bytes=900-5000", RangeOutcome::Partial, {{900, 100}}},
      {"single byte at end", "bytes=999-999", RangeOutcome::Partial, {{999, 1}}},
      {"several in request order",
       "bytes=500-599, 0-9",
       RangeOutcome::Partial,
       {{500, 100}, {0, 10}}},
      {"white space and empty elements",
       " bytes= 0-9 ,, 20-29 ,",
       RangeOutcome::Partial,
       {{0, 10}, {20, 10}}},
      {"overlapping are merged", "bytes=0-99,50-149", RangeOutcome::Partial, {{0, 150}}},
      {"merge keeps the rest sorted",
       "bytes=400-499,0-9,450-459",
       RangeOutcome::Partial,
       {{0, 10}, {400, 100}}},
      {"sum beyond the file is a full request", "bytes=0-,0-", RangeOutcome::Full, {}},
      {"sum exactly the file",
       "bytes=0-499,500-999",
       RangeOutcome::Partial,
       {{0, 500}, {500, 500}}},
      {"missing ones are dropped", "bytes=5000-6000,0-9", RangeOutcome::Partial, {{0, 10}}},
      {"start at end", "bytes=1000-", RangeOutcome::Unsatisfiable, {}},
      {"start beyond end", "bytes=2000-3000", RangeOutcome::Unsatisfiable, {}},
      {"zero suffix", "bytes=-0", RangeOutcome::Unsatisfiable, {}},
      {"huge start overlaps nothing",
       "bytes=99999999999999999999999999-",
       RangeOutcome::Unsatisfiable,
       {}},
      {"huge last is cut",
       "bytes=10-99999999999999999999999999",
       RangeOutcome::Partial,
       {{10, 990}}},
      {"other unit", "items=0-9", RangeOutcome::Invalid, {}},
      {"no dash", "bytes=10", RangeOutcome::Invalid, {}},
      {"last before first", "bytes=20-10", RangeOutcome::Invalid, {}},
      {"negative", "bytes=-10-20", RangeOutcome::Invalid, {}},
      {"letters", "bytes=a-b", RangeOutcome::Invalid, {}},
      {"lone dash", "bytes=-", RangeOutcome::Invalid, {}},
      {"no ranges at all", "bytes=", RangeOutcome::Invalid, {}},
      {"commas only", "bytes=,,", RangeOutcome::Invalid, {}},
      {"bad element after good", "bytes=0-9,x", RangeOutcome::Invalid, {}},
      {"sign", "bytes=+1-5", RangeOutcome::Invalid, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RangePlan p = planRange(c.header, kSize);
    EXPECT_EQ(p.outcome, c.want);
    EXPECT_EQ(p.ranges, c.ranges);
  }
}

// With no bytes to serve, even an open range or a suffix cannot be met, yet a request without the
// header is still an ordinary full one.
TEST(PlanRange, EmptyFile) {
  EXPECT_EQ(planRange("bytes=0-", 0).outcome, RangeOutcome::Unsatisfiable);
  EXPECT_EQ(planRange("bytes=-10", 0).outcome, RangeOutcome::Unsatisfiable);
  EXPECT_EQ(planRange("", 0).outcome, RangeOutcome::Full);
}

// Builds a header of n one-byte ranges. Distinct ones sit at even offsets, so three give
// bytes=0-0,2-2,4-4; the one-byte gap keeps them from overlapping or touching. Otherwise each one
// is 0-0.
std::string manyRanges(std::size_t n, bool distinct) {
  std::string h = "bytes=";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) h += ',';
    const std::size_t at = distinct ? i * 2 : 0;
    h += std::to_string(at) + "-" + std::to_string(at);
  }
  return h;
}

// The file size of 1048576 bytes is far above the sum of these one-byte ranges, so a Full outcome
// here comes from the number of ranges and not from their total size.
TEST(PlanRange, HostileHeadersStayBounded) {
  // Up to the limit, small distinct ranges are honoured as they are.
  const auto atLimit = planRange(manyRanges(kMaxRanges, true), 1 << 20);
  EXPECT_EQ(atLimit.outcome, RangeOutcome::Partial);
  EXPECT_EQ(atLimit.ranges.size(), kMaxRanges);
  // One more and the request is a plain full one, whatever follows in the header.
  EXPECT_EQ(planRange(manyRanges(kMaxRanges + 1, true), 1 << 20).outcome, RangeOutcome::Full);
  // The trailing word would make the header Invalid if it were parsed, as in the table's bad
  // element row. Getting Full shows that the count limit decides first.
  EXPECT_EQ(planRange(manyRanges(20000, true) + ",garbage", 1 << 20).outcome, RangeOutcome::Full);
  // The same byte asked for again and again goes out once.
  const auto same = planRange(manyRanges(50, false), 1 << 20);
  EXPECT_EQ(same.outcome, RangeOutcome::Partial);
  // The 50 copies must stay within kMaxRanges, or the outcome would be Full and the merge would
  // not be reached.
  EXPECT_EQ(same.ranges, (R{{0, 1}}));
}

// Parsing accepts three layouts: the fixed one that formatHTTPDate writes, the one with a full
// weekday and two-digit year, and the C asctime one. Two-digit years need a century: 94 is read as
// 1994 but 68 as 2068. Days that don't exist, hour 24, other zones and trailing text give no
// value.
TEST(HTTPDate, FormatAndParse) {
  EXPECT_EQ(formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHTTPDate(1767225599), "Wed, 31 Dec 2025 23:59:59 GMT");
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"sun, 06 nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Wed, 07 Jan 2037 00:00:00 GMT", 2114899200},
      {"Tuesday, 06-Nov-68 08:49:37 GMT", 3119417377},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"", std::nullopt},
      {"784111777", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseHTTPDate(c.text), c.want);
  }
}

// Takes the headers by value so that a table row can be passed as a copy and a temporary can be
// moved in. The target and the rest of the request keep their defaults.
Request get(Headers h) {
  Request r;
  r.method = "GET";
  r.headers = std::move(h);
  return r;
}

// Two rows pin precedence by pairing headers that disagree. An older If-Unmodified-Since fails
// alone but is ignored beside If-Match, and an equal If-Modified-Since gives NotModified alone but
// is ignored beside If-None-Match. A concrete entity tag matches nothing here; only the star does.
TEST(Conditions, Table) {
  constexpr std::int64_t kMod = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::string same = formatHTTPDate(kMod);
  // One second is the smallest step an HTTP date can express, so this tests the boundary right
  // beside equality.
  const std::string older = formatHTTPDate(kMod - 1);
  const std::string newer = formatHTTPDate(kMod + 3600);
  struct Case {
    const char* name;
    Headers headers;
    Precondition want;
    // Compared only when the outcome is Proceed; in other rows the value has no effect on the
    // test.
    bool useRange;
  };
  const Case cases[] = {
      {"none", {}, Precondition::Proceed, true},
      {"modified since equal", {{"If-Modified-Since", same}}, Precondition::NotModified, false},
      {"modified since newer", {{"If-Modified-Since", newer}}, Precondition::NotModified, false},
      {"modified since older", {{"If-Modified-Since", older}}, Precondition::Proceed, true},
      {"modified since garbage", {{"If-Modified-Since", "yesterday"}}, Precondition::Proceed, true},
      {"unmodified since older", {{"If-Unmodified-Since", older}}, Precondition::Failed, false},
      {"unmodified since equal", {{"If-Unmodified-Since", same}}, Precondition::Proceed, true},
      {"if-match star", {{"If-Match", "*"}}, Precondition::Proceed, true},
      {"if-match tag", {{"If-Match", "\"abc\""}}, Precondition::Failed, false},
      {"if-match wins over unmodified since",
       {{"If-Match", "*"}, {"If-Unmodified-Since", older}},
       Precondition::Proceed,
       true},
      {"if-none-match star", {{"If-None-Match", "*"}}, Precondition::NotModified, false},
      {"if-none-match tag hides modified since",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", same}},
       Precondition::Proceed,
       true},
      {"if-range equal date",
       {{"Range", "bytes=0-9"}, {"If-Range", same}},
       Precondition::Proceed,
       true},
      {"if-range stale date",
       {{"Range", "bytes=0-9"}, {"If-Range", older}},
       Precondition::Proceed,
       false},
      {"if-range entity tag",
       {{"Range", "bytes=0-9"}, {"If-Range", "\"abc\""}},
       Precondition::Proceed,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = evaluateConditions(get(c.headers), kMod);
    EXPECT_EQ(res.outcome, c.want);
    if (res.outcome == Precondition::Proceed) {
      EXPECT_EQ(res.useRange, c.useRange);
    }
  }
}

// A modification time of 0 stands for unknown. Taken as a real time, 0 would not be later than
// 1000 and the first check would give NotModified; the If-Range date would equal it exactly and
// allow the range.
TEST(Conditions, UnknownTimeIgnoresDates) {
  const std::string d = formatHTTPDate(1000);
  EXPECT_EQ(evaluateConditions(get({{"If-Modified-Since", d}}), 0).outcome, Precondition::Proceed);
  EXPECT_EQ(evaluateConditions(get({{"If-Unmodified-Since", d}}), 0).outcome,
            Precondition::Proceed);
  EXPECT_FALSE(evaluateConditions(get({{"Range", "bytes=0-1"}, {"If-Range", formatHTTPDate(0)}}), 0)
                   .useRange);
}

// The same header on a GET gives NotModified in the table above; for a PUT the match has to stop
// the request instead.
TEST(Conditions, OtherMethodsFailInsteadOfNotModified) {
  Request r = get({{"If-None-Match", "*"}});
  r.method = "PUT";
  EXPECT_EQ(evaluateConditions(r, 1000).outcome, Precondition::Failed);
}

}  // namespace
}  // namespace musicweb
