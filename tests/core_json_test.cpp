/*
 * Pins the exact bytes of the JSON that the core helpers and JsonWriter produce. The number and
 * string tests call the free functions directly; the writer tests issue begin, key, value and end
 * calls in document order and compare the whole buffer through str(). A rejected number turns ok()
 * false for good while the text stays well-formed, so a caller has to check ok() and not just the
 * text.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace {

using core::JsonWriter;

// Nonzero magnitudes from 1e-6 to just below 1e21 are written as plain digits, others with an
// exponent: 1e-6 gives 0.000001 but 1e-7 stays 1e-7. The last row's literal, 2^53 + 1, has no
// double of its own and is already rounded to 9007199254740992 when the function gets it.
TEST(JsonNumber, ShortestFormWithoutTrailingFraction) {
  static const struct {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {180.0, "180"},
      {213.4666, "213.4666"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-9.99e-7, "-9.99e-7"},
      {1.25e-10, "1.25e-10"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1e21, "-1e+21"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(core::appendJsonNumber(out, c.in));
    EXPECT_EQ(out, c.want);
    // Whatever the form, the text must read back to the very same value.
    double back = 0;
    const auto res = std::from_chars(out.data(), out.data() + out.size(), back);
    // from_chars stops at the first character it cannot use, so the end pointer shows that the
    // whole text is one number.
    ASSERT_EQ(res.ptr, out.data() + out.size());
    // -0.0 == 0.0 holds, so the equality check below would miss a lost minus sign.
    EXPECT_EQ(std::signbit(back), std::signbit(c.in));
    EXPECT_EQ(back, c.in);
  }
}

TEST(JsonNumber, NonFiniteValuesAreAnEncodingFailure) {
  for (double v :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_FALSE(core::appendJsonNumber(out, v));
    // A refused value leaves the buffer as it was, with no partial number in it.
    EXPECT_EQ(out, "");

    JsonWriter w;
    w.beginArray();
    w.integer(1);
    EXPECT_FALSE(w.number(v));
    w.endArray();
    // endArray succeeds in closing the array but does not clear the earlier failure.
    EXPECT_FALSE(w.ok());
    EXPECT_NE(w.error(), "");
    // The text stays well-formed even though the caller must not send it.
    EXPECT_EQ(w.str(), "[1,null]");
  }
}

TEST(JsonString, Escapes) {
  static const struct {
    const char* name;
    // A std::string with an explicit length, because the control row begins with a NUL byte that
    // would end a plain C string at once.
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "Abba – Gold", "\"Abba – Gold\""},
      {"empty", "", "\"\""},
      {"html", "<script>a&b</script>", R"("\u003cscript\u003ea\u0026b\u003c/script\u003e")"},
      {"quote and backslash", "say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"letter escapes", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other controls", std::string("\x00\x01\x08\x0c\x1b\x1f", 6),
       R"("\u0000\u0001\u0008\u000c\u001b\u001f")"},
      {"DEL kept", "\x7f", "\"\x7f\""},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"other non-ASCII kept", "\u00e4\u00df\u20ac\U0001F3B5", "\"\u00e4\u00df\u20ac\U0001F3B5\""},
      {"slash kept", "AC/DC", "\"AC/DC\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::jsonString(c.in), c.want);
  }
}

TEST(JsonString, InvalidUtf8BecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  static const struct {
    const char* name;
    std::string in;
    int replacements;  // each invalid byte the decoder rejects yields one U+FFFD
    std::string rest;  // the valid text around them, in order
  } cases[] = {
      {"lone continuation", "a\x80z", 1, "az"},  {"latin-1 byte", "caf\xe9!", 1, "caf!"},
      {"truncated at end", "x\xe2\x82", 2, "x"}, {"overlong slash", "\xc0\xaf", 2, ""},
      {"surrogate", "\xed\xa0\x80", 3, ""},      {"beyond U+10FFFF", "\xf4\x90\x80\x80", 4, ""},
      {"invalid lead", "\xff\xfe", 2, ""},       {"broken then valid", "\xe2\x28\xa1", 2, "("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = core::jsonString(c.in);
    std::string rest = out;
    int n = 0;
    // Cuts out and counts each U+FFFD until only the valid text and its quotes remain. For
    // \xe2\x28\xa1 that gives n = 2 and leaves "(".
    for (std::size_t p; (p = rest.find(r)) != std::string::npos;) {
      rest.erase(p, r.size());
      ++n;
    }
    EXPECT_EQ(n, c.replacements) << out;
    EXPECT_EQ(rest, "\"" + c.rest + "\"");
  }
  // The exact placement for one mixed case.
  EXPECT_EQ(core::jsonString("a\x80\xe2\x82z"), "\"a" + r + r + r + "z\"");
}

TEST(JsonWriter, CommasNestingAndEmptyContainers) {
  JsonWriter w;
  w.beginObject();
  w.key("ok");
  w.boolean(true);
  w.key("list");
  w.beginArray();
  w.endArray();
  w.key("obj");
  w.beginObject();
  w.endObject();
  w.key("nested");
  w.beginArray();
  w.beginObject();
  // The minimum is built by subtraction because 9223372036854775808 does not fit a signed long
  // long before the minus applies.
  w.field("a", std::int64_t{-9223372036854775807LL - 1});
  w.endObject();
  w.string("x");
  w.null();
  w.number(2.5);
  w.unsignedInteger(18446744073709551615ULL);
  // Raw text goes in unescaped but still counts as an element, so a comma precedes it.
  w.raw("{\"r\":1}");
  w.endArray();
  w.field("s", "t");
  w.endObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.str(),
            R"({"ok":true,"list":[],"obj":{},"nested":[{"a":-9223372036854775808},"x",null,2.5,)"
            R"(18446744073709551615,{"r":1}],"s":"t"})");
  // Taking the text also resets the separator state, which is why the 3 below gets no comma.
  const std::string taken = w.take();
  EXPECT_EQ(taken.front(), '{');
  EXPECT_EQ(w.str(), "");
  w.integer(3);  // a fresh top-level value after take()
  EXPECT_EQ(w.str(), "3");
}

// A writer over a caller's buffer appends after what is there and leaves it in place.
TEST(JsonWriter, AppendsToTheCallersBuffer) {
  std::string page = "<b data='";
  {
    JsonWriter w(page);
    w.beginObject();
    w.field("t", "a<b");
    w.field("d", 0.5);
    w.endObject();
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(&w.str(), &page);
  }
  EXPECT_EQ(page, R"(<b data='{"t":"a\u003cb","d":0.5})");
}

TEST(JsonWriter, MapsInByteOrderOfTheirKeys) {
  // Bytes compare as unsigned, so B (0x42) precedes a (0x61) and the key starting with 0xc3 comes
  // last.
  std::map<std::string, std::string> m{
      {"b", "2"}, {"B", "1"}, {"a", "3"}, {"\xc3\xa4", "4"}, {"ok", "<"}};
  JsonWriter w;
  core::writeMap(w, m);
  EXPECT_EQ(w.str(), "{\"B\":\"1\",\"a\":\"3\",\"b\":\"2\",\"ok\":\"\\u003c\",\"\xc3\xa4\":\"4\"}");

  std::map<std::string, bool> flags{{"ok", true}, {"error", false}};
  JsonWriter w2;
  core::writeMap(w2, flags, [](JsonWriter& jw, bool v) { jw.boolean(v); });
  EXPECT_EQ(w2.str(), R"({"error":false,"ok":true})");

  JsonWriter w3;
  core::writeArray(w3, std::vector<int>{}, [](JsonWriter& jw, int v) { jw.integer(v); });
  // Top-level values follow each other without a separator; commas belong inside containers.
  core::writeArray(w3, std::vector<int>{1, 2}, [](JsonWriter& jw, int v) { jw.integer(v); });
  EXPECT_EQ(w3.str(), "[][1,2]");
}

}  // namespace
