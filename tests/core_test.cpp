// Text helpers: the quoted form and its reader, durations, strict integers and the Unicode
// helpers underneath.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace {

using namespace std::string_literals;

TEST(Quote, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Some literals are split in two because a \x escape takes every hex digit that follows: written
  // in one piece, \xa0 would swallow the b after it. The s suffix on "\0" keeps the NUL, which a
  // plain C string would drop.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\music)", R"("C:\\music")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1f"s + "\0"s, R"("\x01\x1f\x00")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xc3\x9f", "\"caf\xc3\xa9 \xc3\x9f\""},  // letters as they are
      {"e\xcc\x81", "\"e\xcc\x81\""},                        // combining mark
      {"\xf0\x9f\x8e\xb5", "\"\xf0\x9f\x8e\xb5\""},          // emoji (symbol)
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},                        // no-break space
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xe2\x80\x8b", R"("\u200b")"},          // format character
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // tag character
      {"\xff"
       "a\xc3",
       R"("\xffa\xc3")"},                     // invalid bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(core::quote(c.in), c.want);
    // Everything quote writes reads back to the same bytes.
    auto back = core::unquoteLiteral(c.want);
    // Must be fatal, since the next line dereferences the result.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.in);
  }
}

// Three forms are read. Double quotes take escapes, and octal and \x escapes yield raw bytes: \101
// is 64 + 1 = 65, an A, and \377 is the single byte 0xff, not the two bytes of U+00FF. Backquotes
// keep backslashes as they are but drop carriage returns. Single quotes hold exactly one
// character, which may be several bytes long or an escape.
TEST(UnquoteLiteral, Valid) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("a b")", "a b"},
      {R"("\101\060\377")", "A0\xff"},
      {R"("\x41\xFF")", "A\xff"},
      {R"("\u00e9\U0001F3B5")", "\xc3\xa9\xf0\x9f\x8e\xb5"},
      {R"("it\'s")", "it's"},
      {R"("tab	raw")", "tab\traw"},
      {"`C:\\raw\\\"path\"`", "C:\\raw\\\"path\""},
      {"`two\r\nlines`", "two\nlines"},
      {"``", ""},
      {"'x'", "x"},
      {"'\xc3\xa9'", "\xc3\xa9"},
      {R"('\n')", "\n"},
      {R"('\'')", "'"},
      {R"('"')", "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = core::unquoteLiteral(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(UnquoteLiteral, Invalid) {
  const std::string cases[] = {
      "",
      "\"",
      "abc",
      R"("abc)",
      R"(abc")",
      R"("a"b")",
      "\"line\nbreak\"",
      R"("\q")",
      R"("\x4")",
      R"("\xg0")",
      R"("\400")",
      R"("\18")",
      R"("\ud800")",
      R"("\U00110000")",
      R"("\u12")",
      R"("trailing\")",
      "`a`b`",
      "''",
      "'ab'",
      "'\xff'",
      "'''",
      "\"mixed'",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto got = core::unquoteLiteral(c);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().isInvalid());
  }
}

// Quotes are needed for empty text, any kind of space, an equals sign, a double quote, controls
// and invalid UTF-8. A backslash alone does not call for them, so C:\x stays bare although quote()
// would double its backslash.
TEST(NeedsQuoting, Table) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {"scan", false},
      {"load config", true},
      {"a=b", true},
      {"say\"", true},
      {"tab\t", true},
      {"\x7f", true},
      {"C:\\x", false},
      {"/music/caf\xc3\xa9", false},
      {"a\xc2\xa0", true},
      {"\xe3\x80\x80", true},
      {"\xc2\x85", true},
      {"\xff", true},
      {"\xf0\x9f\x8e\xb5", false},
  };
  for (const auto& c : cases) {
    // Traced in quoted form so that control and invalid bytes stay readable in a failure message.
    SCOPED_TRACE(core::quote(c.in));
    EXPECT_EQ(core::needsQuoting(c.in), c.want);
  }
}

// Below one second the largest unit that gives at least 1 is used, with a fraction that has no
// trailing zeros: 1500 ns is 1.5µs. From one second on the form is hours, minutes and seconds, and
// the units below the leading one are kept even at zero, as in 1h0m0s. 5405.5 s splits into 3600 +
// 1800 + 5.5, hence 1h30m5.5s. The last row matters because the minimum has no positive
// counterpart in 64 bits, so plain negation would overflow.
TEST(Duration, Format) {
  constexpr std::int64_t ms = 1'000'000;
  constexpr std::int64_t s = 1000 * ms;
  struct Case {
    std::int64_t ns;
    std::string want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {500 * ms, "500ms"},
      {1500 * 1000, "1.5ms"},
      {1'000'001, "1.000001ms"},
      {s, "1s"},
      {5500 * ms, "5.5s"},
      {60 * s, "1m0s"},
      {1800 * s, "30m0s"},
      {3600 * s, "1h0m0s"},
      {5405 * s + 500 * ms, "1h30m5.5s"},
      {45 * 60 * s, "45m0s"},
      {-2 * s, "-2s"},
      {-1500 * 1000, "-1.5ms"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(core::formatDuration(c.ns), c.want);
  }
}

// Only a bare zero may go without a unit. The micro prefix is accepted as u, as the micro sign (c2
// b5) and as the Greek mu (ce bc), though formatDuration writes just the micro sign. Fractions are
// cut, not rounded: the long row of threes times 3600 s falls just short of 1200 s and ends at
// 1'199'999'999'999 ns. The limits are not symmetric, as a minus sign allows a magnitude one
// higher than a plus.
TEST(Duration, Parse) {
  constexpr std::int64_t us = 1000;
  constexpr std::int64_t ms = 1000 * us;
  constexpr std::int64_t s = 1000 * ms;
  constexpr std::int64_t m = 60 * s;
  constexpr std::int64_t h = 60 * m;
  struct Case {
    std::string in;
    std::int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"30m0s", 30 * m},
      {"1h30m", 90 * m},
      {"1.5h", 90 * m},
      {"45m", 45 * m},
      {"1h30m5.5s", h + 30 * m + 5 * s + 500 * ms},
      {"500ms", 500 * ms},
      {"1.5ms", 1500 * us},
      {"10ns", 10},
      {"3us", 3 * us},
      {"3\xc2\xb5s", 3 * us},
      {"3\xce\xbcs", 3 * us},
      {".5s", 500 * ms},
      {"1.s", s},
      {"-2s", -2 * s},
      {"+5m", 5 * m},
      {"1.0000000001s", s},  // below a nanosecond is cut off
      {"0.3333333333333333333333h", 1'199'999'999'999},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = core::parseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Every written duration reads back to the same value.
  for (const std::int64_t v : {std::int64_t{1}, 1500 * us, 5405 * s + 500 * ms, -7 * h,
                               std::numeric_limits<std::int64_t>::min()}) {
    // The minimum is the hard case here: its text has to be read as a magnitude of 2^63 before the
    // sign is applied.
    SCOPED_TRACE(v);
    EXPECT_EQ(core::parseDuration(core::formatDuration(v)).value(), v);
  }
}

// The message tells the causes apart. A number with nothing after it lacks a unit, and this
// includes 00, which is not the bare zero. An unknown unit is reported with all the text up to the
// next number, so "1 h" names " h" with its space. Overflow has no wording of its own: 2562047h48m
// passes the maximum of 2562047h47m16.854775807s and is simply invalid. The input is shown in
// quoted form, so its own quotes appear escaped.
TEST(Duration, ParseErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"3d", R"(time: unknown unit "d" in duration "3d")"},
      {"1 h", R"(time: unknown unit " h" in duration "1 h")"},
      {"5H", R"(time: unknown unit "H" in duration "5H")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"\"45m\"", R"(time: invalid duration "\"45m\"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = core::parseDuration(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().isInvalid());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Syntax and range errors are kept apart. Digits are decimal even after leading zeros, so 007 is
// 7, and 0x10 or 1_000 is bad syntax. A number too long for 64 bits is still out of range and must
// not wrap into a valid result. The last row is a non-ASCII digit, which is refused.
TEST(ParseInt32, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::int32_t want;
    std::string error;
  };
  const Case cases[] = {
      {"0", true, 0, ""},
      {"480", true, 480, ""},
      {"+7", true, 7, ""},
      {"-12", true, -12, ""},
      {"007", true, 7, ""},
      {"2147483647", true, 2147483647, ""},
      {"-2147483648", true, std::numeric_limits<std::int32_t>::min(), ""},
      {"2147483648", false, 0, R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"-2147483649", false, 0, R"(strconv.ParseInt: parsing "-2147483649": value out of range)"},
      {"99999999999999999999999", false, 0,
       R"(strconv.ParseInt: parsing "99999999999999999999999": value out of range)"},
      {"", false, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"+", false, 0, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"\"4\"", false, 0, R"(strconv.ParseInt: parsing "\"4\"": invalid syntax)"},
      {" 4", false, 0, R"(strconv.ParseInt: parsing " 4": invalid syntax)"},
      {"4.0", false, 0, R"(strconv.ParseInt: parsing "4.0": invalid syntax)"},
      {"1_000", false, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", false, 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"\xd9\xa3", false, 0, "strconv.ParseInt: parsing \"\xd9\xa3\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = core::parseInt32(c.in);
    // Stops the row on a mismatch, because the branches below read either the value or the error
    // according to c.ok.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(got.error().isInvalid());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// An invalid sequence yields U+FFFD with size 1, whatever its length, so a caller that advances by
// size moves on one byte and tries again. Size 0 occurs only for empty input; a loop that does not
// check for the end first would stand still there.
TEST(Unicode, DecodeRune) {
  struct Case {
    std::string in;
    char32_t cp;
    std::size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"", U'\uFFFD', 0, false},
      {"A", U'A', 1, true},
      {"\xc3\xa9", U'\u00e9', 2, true},
      {"\xe2\x82\xac", U'\u20ac', 3, true},
      {"\xf4\x8f\xbf\xbf", U'\U0010FFFF', 4, true},
      {"\xf4\x90\x80\x80", U'\uFFFD', 1, false},  // beyond U+10FFFF
      {"\xed\xa0\x80", U'\uFFFD', 1, false},      // surrogate
      {"\xc1\xbf", U'\uFFFD', 1, false},          // overlong two-byte
      {"\xe0\x80\xaf", U'\uFFFD', 1, false},      // overlong three-byte
      {"\xf0\x80\x80\xaf", U'\uFFFD', 1, false},  // overlong four-byte
      {"\xe2\x82", U'\uFFFD', 1, false},          // truncated
      {"\x80", U'\uFFFD', 1, false},              // lone continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::quote(c.in));
    const core::Rune r = core::decodeRune(c.in, 0);
    EXPECT_EQ(r.cp, c.cp);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.valid, c.valid);
    // Empty text is valid UTF-8 although there is no character to decode, hence the extra
    // condition. Comparing with c.valid works because each valid row holds a single character.
    EXPECT_EQ(core::validUtf8(c.in), c.valid || c.in.empty());
  }
  // The pairs sit on both sides of each change in encoded length: U+007F takes one byte and U+0080
  // two, U+07FF two and U+0800 three, U+FFFF three and U+10000 four.
  for (const char32_t cp : {U'\0', U'\u007f', U'\u0080', U'\u07ff', U'\u0800', U'\uffff',
                            U'\U00010000', U'\U0010FFFF'}) {
    std::string enc;
    core::appendRune(enc, cp);
    const core::Rune r = core::decodeRune(enc, 0);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.cp, cp);
    EXPECT_EQ(r.size, enc.size());
  }
}

TEST(Unicode, ClassesCaseAndTrim) {
  for (const char32_t cp :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
        U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    // The cast makes the trace show the code point as a number.
    SCOPED_TRACE(static_cast<std::uint32_t>(cp));
    EXPECT_TRUE(core::isSpace(cp));
  }
  // These look or sound like spaces but are not: zero width space, byte order mark, Mongolian
  // vowel separator and an ASCII separator control.
  for (const char32_t cp : {U'a', U'\u200b', U'\ufeff', U'\u180e', U'\u001c'}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(cp));
    EXPECT_FALSE(core::isSpace(cp));
  }
  EXPECT_TRUE(core::isPrintable(U' '));
  EXPECT_TRUE(core::isPrintable(U'\u00e9'));
  EXPECT_TRUE(core::isPrintable(U'\u0301'));
  EXPECT_TRUE(core::isPrintable(U'\u20ac'));
  EXPECT_FALSE(core::isPrintable(U'\u00a0'));
  EXPECT_FALSE(core::isPrintable(U'\u00ad'));  // soft hyphen is a format character
  EXPECT_FALSE(core::isPrintable(U'\ue000'));  // private use
  EXPECT_FALSE(core::isPrintable(U'\U0010FFFF'));

  // Letters beyond ASCII change case too, while the invalid 0xff passes through and does not stop
  // the letters after it from being lowered.
  EXPECT_EQ(core::toLower("\xc3\x84PFEL \xc3\x9c"
                          "BER \xce\xa3"
                          "A \xff X"),
            "\xc3\xa4pfel \xc3\xbc"
            "ber \xcf\x83"
            "a \xff x");
  // Multi-byte spaces are removed at both ends, so trimming from the back has to step over whole
  // characters: first the newline, then the three bytes of U+3000.
  EXPECT_EQ(core::trimSpace("\xc2\xa0\t  mitte \xe3\x80\x80\n"), "mitte");
  EXPECT_EQ(core::trimSpace(" \xef\xbb\xbf x"), "\xef\xbb\xbf x");  // a BOM is no space
  EXPECT_EQ(core::trimSpace(" \xff "), "\xff");
  EXPECT_EQ(core::trimSpace("\xc2 "), "\xc2");  // a truncated sequence is kept
  EXPECT_EQ(core::trimSpace(" \xe3\x80\x80 "), "");
}

// The search's folding: every letter's case, "ß" and "ẞ" as "ss", invalid bytes kept.
TEST(Unicode, FoldCaseForSearch) {
  // Folding can change the byte length, as U+1E9E takes three bytes and its "ss" two, so positions
  // in folded text do not carry over to the original.
  static const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"ABC xyz 100%_", "abc xyz 100%_"},
      {"\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc", "\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc"},
      {"Stra\u00dfe", "strasse"},
      {"STRA\u1e9eE", "strasse"},
      {"\u0394\u03a3", "\u03b4\u03c3"},
      {"a\xff" "b\xc3", "a\xff" "b\xc3"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(core::foldCase(c.in), c.want);
  }
  // One buffer serves all three calls, so what an earlier call left in it must not affect a later
  // one.
  std::string scratch;
  // The text is passed as it is and folded inside; the search term has to be folded by the caller.
  EXPECT_TRUE(core::containsFolded("Gr\u00fc\u00dfe aus K\u00d6LN", core::foldCase("GR\u00dcSSE"), scratch));
  EXPECT_TRUE(core::containsFolded("x", "", scratch));
  // The underscore is an ordinary character here, not a wildcard for one letter.
  EXPECT_FALSE(core::containsFolded("Waterloo", core::foldCase("W_terloo"), scratch));
}

}  // namespace
