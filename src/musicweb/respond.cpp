/*
 * Fills Reply objects with JSON or plain text, and turns durations, ids, query text and cover
 * files into short strings. The JSON helpers all end in jsonReply, which replaces whatever content
 * the reply's body, file and pieces held. The overloads that take a fill function run it on a
 * fresh writer first, so the reply is untouched until fill has returned. The text helpers keep no
 * state between calls, and only coverVersion looks at the file system.
 */
#include "musicweb/respond.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace musicweb {

namespace {

void jsonReply(Reply& w, int status, const core::JsonWriter& json) {
  w.setHeader("Content-Type", "application/json");
  w.status = status;
  // The session sends body only when pieces is empty, so pieces left over from an earlier attempt
  // would go out instead of the JSON.
  w.file.reset();
  w.pieces.clear();
  if (!json.ok()) {
    w.body.clear();
    return;
  }
  w.body = json.str();
  w.body += '\n';
}

}  // namespace

void writeJSON(Reply& w, const core::JsonWriter& json) { jsonReply(w, 200, json); }

void writeJSON(Reply& w, const JsonFill& fill) { writeJSONStatus(w, 200, fill); }

void writeJSONStatus(Reply& w, int status, const core::JsonWriter& json) {
  jsonReply(w, status, json);
}

void writeJSONStatus(Reply& w, int status, const JsonFill& fill) {
  core::JsonWriter json;
  fill(json);
  jsonReply(w, status, json);
}

void writeOK(Reply& w) {
  writeJSON(w, [](core::JsonWriter& json) {
    json.beginObject();
    json.field("ok", true);
    json.endObject();
  });
}

void writeError(Reply& w, int status, std::string_view message) {
  w.removeHeader("Content-Length");
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.file.reset();
  // A pipe left here would be sent after the message, and its promised length would become the
  // Content-Length.
  w.pipe.reset();
  w.pieces.clear();
  w.body.assign(message);
  w.body += '\n';
}

void notFound(Reply& w) { writeError(w, 404, "404 page not found"); }

std::optional<std::int64_t> parseID(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  std::int64_t v = 0;
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Division truncates toward zero, so this rejects exactly the digits that would push v below
    // min. With v = -922337203685477580, the digit 8 passes and gives min, while 9 makes the bound
    // -922337203685477579 and is refused.
    if (v < (min + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (negative) return v;
  // The minimum has no positive counterpart, so 9223372036854775808 is accepted only with a minus
  // sign.
  if (v == min) return std::nullopt;
  return -v;
}

void appendDuration(std::string& out, double seconds) {
  // Truncation toward zero; values outside the 64-bit range (and NaN) saturate rather than
  // invoking undefined conversion.
  std::int64_t s = 0;
  // NaN fails both comparisons below and would reach the cast, so it is caught first and counts as
  // 0.
  if (std::isnan(seconds)) {
    s = 0;
  } else if (seconds >= 9.2e18) {
    s = std::numeric_limits<std::int64_t>::max();
  } else if (seconds <= -9.2e18) {
    s = std::numeric_limits<std::int64_t>::min();
  } else {
    // Both bounds lie just inside 2^63 (about 9.223e18), so this cast cannot overflow.
    s = static_cast<std::int64_t>(seconds);
  }
  if (s < 0) {
    // A damaged row only; the remainders of a negative count print with their signs.
    out += fmt::format("{}:{:02}", s / 60, s % 60);
    return;
  }
  // The digits by hand: the track list writes one of these per row.
  char buf[32];
  char* const end = buf + sizeof buf;
  char* p = end;
  auto m = static_cast<std::uint64_t>(s);
  auto twoDigits = [&p](std::uint64_t v) {
    *--p = static_cast<char>('0' + v % 10);
    *--p = static_cast<char>('0' + v / 10);
  };
  // The text is built backwards from the end of buf. 3725 writes "05", then "02" from 62 minutes,
  // then "1", giving "1:02:05".
  twoDigits(m % 60);
  *--p = ':';
  m /= 60;
  if (s >= 3600) {
    twoDigits(m % 60);
    *--p = ':';
    m /= 60;
  }
  // The loop runs at least once so that a zero leading part still prints: 5 seconds gives "0:05".
  do {
    *--p = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m > 0);
  out.append(p, static_cast<std::size_t>(end - p));
}

std::string duration(double seconds) {
  std::string out;
  appendDuration(out, seconds);
  return out;
}

std::string json(const JsonFill& fill) {
  core::JsonWriter w;
  fill(w);
  if (!w.ok()) return {};
  return w.take();
}

std::string urlquery(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Bytes are taken as unsigned so that c >> 4 stays within hex for bytes from 0x80 up; a UTF-8
  // "ü" becomes "%C3%BC".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string coverVersion(std::string_view path) {
  // FNV-1a over the path and the file's size and time: cheap, and any change of them gives
  // another text.
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  mix(path.data(), path.size());
  struct stat st {};
  // stat needs a terminated string, which a string_view does not promise.
  const std::string name(path);
  if (::stat(name.c_str(), &st) == 0) {
    // Three integers of one width leave no padding, so the hashed bytes depend on the values
    // alone.
    const std::int64_t facts[] = {static_cast<std::int64_t>(st.st_size),
                                  static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                  static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
    mix(facts, sizeof facts);
  }
  return fmt::format("{:x}", h);
}

}  // namespace musicweb
