/*
 * Converts strings to quoted literals and back, nanosecond counts to duration texts and back, and
 * decimal text to 32-bit integers. quote and unquoteLiteral form a pair: whatever quote writes,
 * invalid UTF-8 included, reads back unchanged, so a new escape needs support on both sides, in
 * letterEscape and readEscape. parseDuration likewise accepts what formatDuration writes.
 * Character decoding and classification come from core/unicode, and the duration and integer
 * parsers use quote to show the offending text in their errors.
 */
#include "core/text.hpp"

#include <limits>

#include "core/unicode.hpp"

namespace core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The highest digit goes first and leading zeros are kept: 0xA0 with 4 digits gives 00a0. Bits
// above the given width are dropped, so the caller must pick a width that holds v.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

// The letter escape for a control byte, or 0 when it has none.
char letterEscape(unsigned char b) {
  switch (b) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// readEscape reads the escape that follows a backslash (pos points just after it), appends its
// value and advances pos past it.
bool readEscape(std::string_view s, std::size_t& pos, std::string& out) {
  // On failure nothing has been appended to out, but pos may already have moved, so the caller has
  // to give up on the literal instead of resuming.
  if (pos >= s.size()) return false;
  const char c = s[pos++];
  switch (c) {
    case 'a':
      out.push_back('\a');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'v':
      out.push_back('\v');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '\'':
      out.push_back('\'');
      return true;
    case '"':
      out.push_back('"');
      return true;
    case 'x': {
      if (s.size() - pos < 2) return false;
      const int hi = hexValue(s[pos]);
      const int lo = hexValue(s[pos + 1]);
      if (hi < 0 || lo < 0) return false;
      pos += 2;
      // A raw byte, so that texts that are not valid UTF-8 survive a round trip.
      out.push_back(static_cast<char>(hi * 16 + lo));
      return true;
    }
    case 'u':
    case 'U': {
      const std::size_t n = c == 'u' ? 4 : 8;
      if (s.size() - pos < n) return false;
      // Eight hex digits fill 32 bits exactly, so v cannot overflow before the range check below.
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const int d = hexValue(s[pos + i]);
        if (d < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(d);
      }
      pos += n;
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      appendRune(out, static_cast<char32_t>(v));
      return true;
    }
    default:
      break;
  }
  // Octal escapes have exactly three digits, the first already in c: \101 runs through 1, 8 and
  // 65, the byte 'A'. \400 would be 256, more than a byte holds, and is refused.
  if (c >= '0' && c <= '7') {
    if (s.size() - pos < 2) return false;
    unsigned v = static_cast<unsigned>(c - '0');
    for (int i = 0; i < 2; ++i) {
      const char d = s[pos + i];
      if (d < '0' || d > '7') return false;
      v = v * 8 + static_cast<unsigned>(d - '0');
    }
    if (v > 255) return false;
    pos += 2;
    out.push_back(static_cast<char>(v));
    return true;
  }
  return false;
}

Error invalidSyntax() { return Error::invalid("invalid syntax"); }

// Digits of v % 10^prec after a decimal point, without trailing zeros ("" when they are all
// zero); v is divided by 10^prec.
std::string fraction(std::uint64_t& v, int prec) {
  // prec must not exceed 24, the room in buf; the callers pass 3, 6 or 9.
  char buf[24];
  int n = 0;
  bool print = false;
  // Digits come out lowest first, so zeros met before the first non-zero digit are the trailing
  // ones and are skipped. With v = 1050000 and prec 6, buf collects 5 and 0, the result is .05 and
  // v ends as 1.
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (!print) return {};
  std::string out = ".";
  for (int i = n - 1; i >= 0; --i) out.push_back(buf[i]);
  return out;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      if (b == '"' || b == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
      } else if (const char letter = letterEscape(b)) {
        out.push_back('\\');
        out.push_back(letter);
      } else if (b < 0x20 || b == 0x7F) {
        out += "\\x";
        appendHex(out, b, 2);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    const Rune r = decodeRune(s, i);
    // Only one byte is escaped and decoding restarts at the next, so a broken sequence does not
    // swallow the character after it: the bytes C3 41 become \xc3A, which reads back correctly
    // because \x takes exactly two digits.
    if (!r.valid) {
      out += "\\x";
      appendHex(out, b, 2);
      ++i;
      continue;
    }
    if (isPrintable(r.cp)) {
      out.append(s.substr(i, r.size));
    } else if (r.cp < 0x10000) {
      // C1 controls land here too: as \u escapes they read back as the same character,
      // where \x would read back as a lone byte.
      out += "\\u";
      appendHex(out, r.cp, 4);
    } else {
      out += "\\U";
      appendHex(out, r.cp, 8);
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

Result<std::string> unquoteLiteral(std::string_view s) {
  // Without the length test a lone quote character would pass as both opening and closing quote,
  // and front and back would be called on an empty view.
  if (s.size() < 2 || s.front() != s.back()) return fail(invalidSyntax());
  const char q = s.front();
  const std::string_view body = s.substr(1, s.size() - 2);
  std::string out;
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return fail(invalidSyntax());
    out.reserve(body.size());
    for (const char c : body) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (q != '"' && q != '\'') return fail(invalidSyntax());
  std::size_t pos = 0;
  while (pos < body.size()) {
    const char c = body[pos];
    // readEscape moves pos past an escaped quote, so a quote seen here is unescaped and would end
    // the literal early.
    if (c == q || c == '\n') return fail(invalidSyntax());
    if (c == '\\') {
      ++pos;
      if (!readEscape(body, pos, out)) return fail(invalidSyntax());
    } else if (q == '\'') {
      // A character literal holds exactly one character, which must be valid UTF-8.
      const Rune r = decodeRune(body, pos);
      if (!r.valid) return fail(invalidSyntax());
      out.append(body.substr(pos, r.size));
      pos += r.size;
    } else {
      out.push_back(c);
      ++pos;
    }
    // The first character or escape must use up the whole body: 'ab' fails because pos is 1 and
    // the body has 2 bytes.
    if (q == '\'') {
      if (pos != body.size()) return fail(invalidSyntax());
      return out;
    }
  }
  if (q == '\'') return fail(invalidSyntax());  // ''
  return out;
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= 0x20 || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    if (!r.valid || !isPrintable(r.cp) || isSpace(r.cp)) return true;
    i += r.size;
  }
  return false;
}

// Below one second a single unit is used; from there on the text grows from the right, seconds
// first. 5405500000000 leaves .5 and 5405 seconds, giving 5.5s, then 30m from the 90 minutes left,
// then 1h: 1h30m5.5s. Zero parts below the largest unit stay, so an hour is 1h0m0s.
std::string formatDuration(std::int64_t ns) {
  const bool neg = ns < 0;
  // Negate in unsigned arithmetic so that the most negative value has a magnitude too.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    std::string unit;
    if (u < 1'000) {
      out = std::to_string(u);
      unit = "ns";
    } else if (u < 1'000'000) {
      // fraction must run before std::to_string, since it divides u in place: 1500 yields .5 and
      // leaves 1. The other branches depend on the same order.
      const std::string frac = fraction(u, 3);
      out = std::to_string(u) + frac;
      unit = "\u00b5s";
    } else {
      const std::string frac = fraction(u, 6);
      out = std::to_string(u) + frac;
      unit = "ms";
    }
    out += unit;
  } else {
    const std::string frac = fraction(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Adds up unsigned magnitudes, one number and unit per turn of the loop, and applies the sign
// last. Units may repeat and come in any order.
Result<std::int64_t> parseDuration(std::string_view text) {
  const auto invalid = [&] {
    return fail(Error::invalid("time: invalid duration " + quote(text)));
  };
  // 2^63 is the magnitude of the lowest std::int64_t and one more than the highest, so a total of
  // exactly this size is accepted only with a minus sign.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return invalid();
    // The whole part.
    std::uint64_t whole = 0;
    std::size_t n = 0;
    while (n < s.size() && isDigit(s[n])) {
      const auto d = static_cast<std::uint64_t>(s[n] - '0');
      // Testing before the multiplication keeps whole * 10 + d at or below 2^63, so it cannot
      // wrap.
      if (whole > (kLimit - d) / 10) return invalid();
      whole = whole * 10 + d;
      ++n;
    }
    const bool pre = n > 0;
    s.remove_prefix(n);
    // The fraction: digits beyond what 64 bits can carry are dropped, they are far below a
    // nanosecond for every unit.
    std::uint64_t frac = 0;
    std::uint64_t scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      n = 0;
      bool full = false;
      while (n < s.size() && isDigit(s[n])) {
        // scale is the power of ten for the digits kept: .25 gives frac 25 and scale 100. Once a
        // digit does not fit, full stays set, or a later digit could land in the wrong decimal
        // place.
        if (!full && scale <= std::numeric_limits<std::uint64_t>::max() / 10 &&
            frac <= (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[n] - '0');
          scale *= 10;
        } else {
          full = true;
        }
        ++n;
      }
      post = n > 0;
      s.remove_prefix(n);
    }
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, so a space or sign after a number counts as
    // part of the unit and ends in the unknown unit error.
    n = 0;
    while (n < s.size() && s[n] != '.' && !isDigit(s[n])) ++n;
    if (n == 0) {
      return fail(Error::invalid("time: missing unit in duration " + quote(text)));
    }
    const std::string_view unitText = s.substr(0, n);
    s.remove_prefix(n);
    std::uint64_t unit;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs") {
      unit = 1'000;
    } else if (unitText == "ms") {
      unit = 1'000'000;
    } else if (unitText == "s") {
      unit = 1'000'000'000;
    } else if (unitText == "m") {
      unit = 60'000'000'000;
    } else if (unitText == "h") {
      unit = 3'600'000'000'000;
    } else {
      return fail(
          Error::invalid("time: unknown unit " + quote(unitText) + " in duration " + quote(text)));
    }
    if (whole > kLimit / unit) return invalid();
    std::uint64_t v = whole * unit;
    if (frac > 0) {
      // The product can exceed 64 bits, hence the 128-bit type. For 5.5s this is 5 * 1000000000 /
      // 10 = 500000000. Parts of a nanosecond are cut off, so 0.5ns adds 0.
      const auto part =
          static_cast<std::uint64_t>(static_cast<unsigned __int128>(frac) * unit / scale);
      v += part;
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return static_cast<std::int64_t>(0 - total);
  if (total > kLimit - 1) return invalid();
  return static_cast<std::int64_t>(total);
}

Result<std::int32_t> parseInt32(std::string_view s) {
  const auto error = [&](std::string_view why) {
    return fail(Error::invalid("strconv.ParseInt: parsing " + quote(s) + ": " + std::string(why)));
  };
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return error("invalid syntax");
  // Syntax is checked over the whole text before any range check, so 99999999999x reports invalid
  // syntax, not a value out of range.
  for (const char c : digits) {
    if (!isDigit(c)) return error("invalid syntax");
  }
  // The negative side reaches one further: -2147483648 parses, 2147483648 does not.
  const std::int64_t limit = neg ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
  std::int64_t v = 0;
  for (const char c : digits) {
    v = v * 10 + (c - '0');
    // Checked after each digit, so at most 2^31 enters the next multiplication and v cannot
    // overflow, however long the text is.
    if (v > limit) return error("value out of range");
  }
  return static_cast<std::int32_t>(neg ? -v : v);
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace core
