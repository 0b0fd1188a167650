// Fuzz target for the conditional-request headers and the HTTP date parser.
//
// Input: text lines. The first is "<method> <modTime>", where modTime is decimal seconds since
// 1970 or "=<n>" for the date written on line n; a missing or unreadable one means 0
// ("unknown"). Lines 2 to 7 are the values of If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since, If-Range and Range; an empty or missing line leaves that header out.
// Checked every time:
//  - the outcome and the use of the range are those of the standard's order of evaluation,
//    written here again as a plain reference: If-Match (or, without it, If-Unmodified-Since),
//    If-None-Match (or, without it, If-Modified-Since on GET and HEAD), then If-Range; with no
//    entity tag only "*" matches a tag list;
//  - without any of these headers the answer is "proceed, with the range"; a 304 only ever
//    answers GET or HEAD;
//  - with an unknown time no date decides anything, and an If-Range never keeps the range;
//  - lower-case header names and blanks around the values change nothing;
//  - every line that parses as a date lies in the years 0000 to 9999, formats and parses back
//    to itself, and reads the fields it shows: written again in its own form (preferred,
//    RFC 850 or asctime), it is the same text but for the day name and letter case; a time
//    taken from the input's bytes survives the three forms as well.
// fuzz-deps: musicweb core
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "musicweb/conditional.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::int64_t kYear0 = -62167219200, kYear9999End = 253402300799;

constexpr const char* kNames[] = {
    "If-Match", "If-Unmodified-Since", "If-None-Match", "If-Modified-Since", "If-Range", "Range"};
enum Line { IfMatch, IfUnmodifiedSince, IfNoneMatch, IfModifiedSince, IfRange, Range, kLines };

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether one element of a comma-separated list is "*" (blanks around elements do not count).
bool hasStar(std::string_view list) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] != ',') continue;
    if (trim(list.substr(start, i - start)) == "*") return true;
    start = i + 1;
  }
  return false;
}

std::string lowerCase(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct Fields {
  int year, month, day, hour, minute, second, weekday;
};

Fields fields(std::int64_t t) {
  using namespace std::chrono;
  const sys_seconds s{seconds{t}};
  const auto d = floor<days>(s);
  const year_month_day ymd{d};
  const hh_mm_ss hms{s - d};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count()),
          static_cast<int>(weekday{d}.c_encoding())};
}

// The two obsolete forms, written here independently of the server's code.
std::optional<std::string> rfc850(std::int64_t t) {
  const Fields f = fields(t);
  if (f.year < 1969 || f.year > 2068) return std::nullopt;  // two-digit years cover these only
  return fmt::format("{}, {:02d}-{}-{:02d} {:02d}:{:02d}:{:02d} GMT", kLongDays[f.weekday], f.day,
                     kMonths[f.month - 1], f.year % 100, f.hour, f.minute, f.second);
}

std::string asctime(std::int64_t t) {
  const Fields f = fields(t);
  return fmt::format("{} {} {:2d} {:02d}:{:02d}:{:02d} {:04d}", kDays[f.weekday],
                     kMonths[f.month - 1], f.day, f.hour, f.minute, f.second, f.year);
}

// The text after the day name, in lower case, with a padded day's '0' shown as a blank.
std::string afterDayName(std::string_view s, std::size_t padAt) {
  std::string rest = lowerCase(std::string(s.substr(std::min(s.find_first_of(", "), s.size()))));
  if (padAt != std::string::npos && padAt < rest.size() && rest[padAt] == '0') rest[padAt] = ' ';
  return rest;
}

void checkDate(std::string_view text) {
  const auto t = musicweb::parseHTTPDate(text);
  if (!t) return;
  check(*t >= kYear0 && *t <= kYear9999End);
  const std::string imf = musicweb::formatHTTPDate(*t);
  check(musicweb::parseHTTPDate(imf) == t);
  // Which form was read shows in the fourth character: "Sun," / "Sunday," / "Sun ".
  if (text.size() == 29 && text[3] == ',') {
    check(afterDayName(text, std::string::npos) == afterDayName(imf, std::string::npos));
  } else if (text.size() > 3 && text[3] == ' ') {
    check(afterDayName(text, 5) == afterDayName(asctime(*t), 5));
  } else {
    const auto obsolete = rfc850(*t);
    check(obsolete.has_value());
    check(afterDayName(text, std::string::npos) == afterDayName(*obsolete, std::string::npos));
  }
}

void checkTime(std::int64_t t) {
  check(musicweb::parseHTTPDate(musicweb::formatHTTPDate(t)) == t);
  check(musicweb::parseHTTPDate(asctime(t)) == t);
  if (const auto obsolete = rfc850(t)) check(musicweb::parseHTTPDate(*obsolete) == t);
}

musicweb::Request request(const std::string& method, const std::vector<std::string>& values,
                          bool lowerNames, bool padValues) {
  musicweb::Request req;
  req.method = method;
  for (int i = 0; i < kLines; ++i) {
    if (values[i].empty()) continue;
    std::string name = kNames[i];
    if (lowerNames) name = lowerCase(name);
    req.headers.emplace_back(name, padValues ? " \t" + values[i] + "\t " : values[i]);
  }
  return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= in.size();) {
    const std::size_t nl = std::min(in.find('\n', at), in.size());
    lines.emplace_back(in.substr(at, nl - at));
    at = nl + 1;
  }
  std::vector<std::string> values(kLines);
  for (int i = 0; i < kLines && i + 1 < static_cast<int>(lines.size()); ++i) {
    values[i] = lines[i + 1];
  }

  for (const auto& line : lines) checkDate(line);
  if (size >= 8) {
    std::int64_t raw = 0;
    std::memcpy(&raw, data + size - 8, 8);
    const std::uint64_t span = static_cast<std::uint64_t>(kYear9999End - kYear0) + 1;
    checkTime(kYear0 + static_cast<std::int64_t>(static_cast<std::uint64_t>(raw) % span));
  }

  // The first line: method and the file's modification time.
  const std::string_view head = lines[0];
  const std::size_t space = head.find(' ');
  const std::string method(head.substr(0, space));
  std::int64_t modTime = 0;
  if (space != std::string_view::npos) {
    const std::string_view mt = head.substr(space + 1);
    if (mt.size() == 2 && mt[0] == '=' && mt[1] >= '2' && mt[1] <= '7') {
      modTime = musicweb::parseHTTPDate(trim(values[mt[1] - '2'])).value_or(0);
    } else {
      std::from_chars(mt.data(), mt.data() + mt.size(), modTime);
    }
  }

  const auto res = musicweb::evaluateConditions(request(method, values, false, false), modTime);
  const bool getOrHead = method == "GET" || method == "HEAD";
  const bool known = modTime > 0;
  std::optional<std::int64_t> date[kLines];
  for (int i = 0; i < kLines; ++i) date[i] = musicweb::parseHTTPDate(trim(values[i]));
  const auto has = [&](int i) { return !trim(values[i]).empty(); };
  const bool anyHeader = has(IfMatch) || has(IfUnmodifiedSince) || has(IfNoneMatch) ||
                         has(IfModifiedSince) || (has(IfRange) && !values[Range].empty());

  // The standard's order: If-Match (or, without it, If-Unmodified-Since), then If-None-Match
  // (or, without it, If-Modified-Since on GET and HEAD), then If-Range. With no entity tag
  // only "*" matches a tag list, and a date needs a known modification time.
  using musicweb::Precondition;
  Precondition want = Precondition::Proceed;
  const bool matchFails =
      has(IfMatch) ? !hasStar(values[IfMatch])
                   : known && date[IfUnmodifiedSince] && modTime > *date[IfUnmodifiedSince];
  if (matchFails) {
    want = Precondition::Failed;
  } else if (hasStar(values[IfNoneMatch])) {
    want = getOrHead ? Precondition::NotModified : Precondition::Failed;
  } else if (!has(IfNoneMatch) && getOrHead && known && date[IfModifiedSince] &&
             modTime <= *date[IfModifiedSince]) {
    want = Precondition::NotModified;
  }
  bool wantRange = want == Precondition::Proceed;
  if (wantRange && has(IfRange) && !values[Range].empty() && getOrHead) {
    wantRange = known && date[IfRange] == modTime;
  }
  check(res.outcome == want && res.useRange == wantRange);
  if (!anyHeader) check(res.outcome == Precondition::Proceed && res.useRange);
  if (res.outcome == Precondition::NotModified) check(getOrHead);
  if (!known && res.outcome != Precondition::Proceed) check(has(IfMatch) || has(IfNoneMatch));

  using Variant = std::pair<bool, bool>;  // lower-case names, blanks around values
  for (const auto& [lowerNames, padValues] :
       {Variant{true, false}, Variant{false, true}, Variant{true, true}}) {
    const auto other =
        musicweb::evaluateConditions(request(method, values, lowerNames, padValues), modTime);
    check(other.outcome == res.outcome && other.useRange == res.useRange);
  }
  return 0;
}
