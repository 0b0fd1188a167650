/*
 * Decides from a request's conditional headers and a file's modification time whether to send the
 * file, and converts between HTTP dates and Unix seconds. Three parsers, one for each date form,
 * step a Cursor through the text and hand the fields to toUnix, which checks their ranges.
 * evaluateConditions returns at the first condition that settles the reply, so the order of its
 * blocks is the precedence of the headers. The caller acts on the outcome and on whether a Range
 * header still counts.
 */
#include "musicweb/conditional.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace musicweb {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A small cursor over the date text; every step fails the whole parse on a mismatch.
struct Cursor {
  std::string_view s;
  // Once false it stays false, and later steps return without consuming text. That lets the
  // parsers run straight through and test it once at the end.
  bool ok = true;

  void literal(std::string_view lit) {
    // substr cuts the count at the end of the text, so a text that is too short just compares
    // unequal.
    if (!ok || s.substr(0, lit.size()) != lit) {
      ok = false;
      return;
    }
    s.remove_prefix(lit.size());
  }
  // n digits; a leading space counts as zero when padded is set (the asctime day).
  int digits(std::size_t n, bool padded = false) {
    if (!ok || s.size() < n) {
      ok = false;
      return 0;
    }
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s[i];
      // Skipping the space leaves v at 0, so " 6" reads as 6. Only the first place may be blank;
      // two spaces fail.
      if (padded && i == 0 && c == ' ' && n > 1) continue;
      if (c < '0' || c > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (c - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  template <std::size_t N>
  int name(const std::array<std::string_view, N>& names) {
    if (!ok) return 0;
    for (std::size_t i = 0; i < N; ++i) {
      const auto& n = names[i];
      // This is a prefix match: "Sun" also matches the start of "Sunday", and the literal that
      // follows has to reject the rest.
      if (s.size() >= n.size() && equalsNoCase(s.substr(0, n.size()), n)) {
        s.remove_prefix(n.size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    // The callers add 1 for the month, so a failed name still yields a number, and ok alone tells
    // that it means nothing.
    return 0;
  }
};

std::optional<std::int64_t> toUnix(int year, int month, int day, int h, int m, int sec) {
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // ymd.ok() refuses dates such as 30 February. The clock fields need only upper limits, because
  // digits can't return a negative number.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  const auto days = sys_days{ymd}.time_since_epoch().count();
  // For 2 January 1970, 00:01:05 this gives 1 * 86400 + 0 + 60 + 5 = 86465.
  return static_cast<std::int64_t>(days) * 86400 + h * 3600 + m * 60 + sec;
}

void clockTime(Cursor& c, int& h, int& m, int& sec) {
  h = c.digits(2);
  c.literal(":");
  m = c.digits(2);
  c.literal(":");
  sec = c.digits(2);
}

std::optional<std::int64_t> parseIMF(std::string_view text) {
  Cursor c{text};
  // The day name must be a known one but is not compared with the date.
  c.name(kDays);
  c.literal(", ");
  const int day = c.digits(2);
  c.literal(" ");
  const int month = c.name(kMonths) + 1;
  c.literal(" ");
  const int year = c.digits(4);
  c.literal(" ");
  int h = 0, m = 0, sec = 0;
  clockTime(c, h, m, sec);
  c.literal(" GMT");
  // Text left over after "GMT" fails the parse as well.
  if (!c.ok || !c.s.empty()) return std::nullopt;
  return toUnix(year, month, day, h, m, sec);
}

std::optional<std::int64_t> parseRFC850(std::string_view text) {
  Cursor c{text};
  c.name(kLongDays);
  c.literal(", ");
  const int day = c.digits(2);
  c.literal("-");
  const int month = c.name(kMonths) + 1;
  c.literal("-");
  int year = c.digits(2);
  // Two-digit years are split at 69: 94 becomes 1994, 69 becomes 1969 and 68 becomes 2068.
  year += year >= 69 ? 1900 : 2000;
  c.literal(" ");
  int h = 0, m = 0, sec = 0;
  clockTime(c, h, m, sec);
  c.literal(" GMT");
  if (!c.ok || !c.s.empty()) return std::nullopt;
  return toUnix(year, month, day, h, m, sec);
}

std::optional<std::int64_t> parseAsctime(std::string_view text) {
  Cursor c{text};
  c.name(kDays);
  c.literal(" ");
  const int month = c.name(kMonths) + 1;
  c.literal(" ");
  // This form pads the day with a space instead of a zero.
  const int day = c.digits(2, true);
  c.literal(" ");
  int h = 0, m = 0, sec = 0;
  clockTime(c, h, m, sec);
  c.literal(" ");
  const int year = c.digits(4);
  if (!c.ok || !c.s.empty()) return std::nullopt;
  return toUnix(year, month, day, h, m, sec);
}

bool isGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// Without an entity tag only "*" can match a list of tags.
bool listHasStar(std::string_view list) {
  while (true) {
    const std::size_t comma = list.find(',');
    // When no comma is left, the count is npos and substr takes the whole rest, so the last item
    // is tested before the loop ends.
    if (trimOWS(list.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string formatHTTPDate(std::int64_t unixSeconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds{unixSeconds}};
  // floor rounds down before 1970 too: -1 second falls on 31 December 1969 at 23:59:59, where
  // truncation would give day 0 and a negative time.
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd{days};
  const hh_mm_ss hms{t - days};
  const weekday wd{days};
  // c_encoding counts from Sunday as 0, which is the order of kDays; months count from 1, hence
  // the - 1. The names come from fixed tables because HTTP dates are English whatever the locale.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<std::int64_t> parseHTTPDate(std::string_view text) {
  // The forms differ right after the day name ("Sun, ", "Sunday, ", "Sun "), so at most one parser
  // accepts a text.
  if (auto t = parseIMF(text)) return t;
  if (auto t = parseRFC850(text)) return t;
  return parseAsctime(text);
}

ConditionalResult evaluateConditions(const Request& req, std::int64_t modTime) {
  ConditionalResult res;
  const bool known = hasModTime(modTime);

  const std::string_view ifMatch = trimOWS(req.header("If-Match"));
  if (!ifMatch.empty()) {
    if (!listHasStar(ifMatch)) return {Precondition::Failed, false};
  } else if (const auto ius = req.header("If-Unmodified-Since"); !ius.empty() && known) {
    // An equal time passes: with a header date of 1000 seconds, a file from 1000 goes on and one
    // from 1001 fails.
    if (const auto t = parseHTTPDate(trimOWS(ius)); t && modTime > *t) {
      return {Precondition::Failed, false};
    }
  }

  const std::string_view ifNoneMatch = trimOWS(req.header("If-None-Match"));
  if (!ifNoneMatch.empty()) {
    // Any tag list other than "*" matches nothing here, and its presence alone switches off
    // If-Modified-Since.
    if (listHasStar(ifNoneMatch)) {
      // "*" matches any existing file, so a read is told that its copy will do and any other
      // method is refused.
      return {isGetOrHead(req) ? Precondition::NotModified : Precondition::Failed, false};
    }
  } else if (const auto ims = req.header("If-Modified-Since");
             !ims.empty() && known && isGetOrHead(req)) {
    // Equal counts as unmodified, because Last-Modified sends this very second and the client
    // returns it. A date that doesn't parse leaves t empty, and the file is sent.
    if (const auto t = parseHTTPDate(trimOWS(ims)); t && modTime <= *t) {
      return {Precondition::NotModified, false};
    }
  }

  const std::string_view ifRange = trimOWS(req.header("If-Range"));
  if (!ifRange.empty() && isGetOrHead(req) && !req.header("Range").empty()) {
    // An entity tag never matches (there is none); a date must equal the file's exactly.
    const auto t = parseHTTPDate(ifRange);
    // Even a later date drops the range, since parts of two file versions must not be joined.
    // Without If-Range, useRange keeps its default of true.
    res.useRange = known && t && *t == modTime;
  }
  return res;
}

}  // namespace musicweb
