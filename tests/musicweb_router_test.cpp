/*
 * Checks the path from a request target to a handler, the helpers that handlers use to fill a
 * Reply, and the decoding of JSON request bodies into typed fields. Router tests register small
 * handlers and look at the body they leave behind. Reply tests compare exact bytes, including
 * escapes and the final newline. Decoding tests bind member names to the fields of a local struct
 * and check both the values and the refusals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "musicweb/json_request.hpp"
#include "musicweb/respond.hpp"
#include "musicweb/router.hpp"

namespace musicweb {
namespace {

// The query, the fragment and any scheme and host are cut off, and an empty remainder becomes a
// single slash. Percent escapes stay as they are: decoding %2F this early would turn one segment
// into two.
TEST(Router, RawPathOfTargets) {
  static constexpr struct {
    const char* target;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"/a/b?x=1", "/a/b"},
      {"/a%2Fb?x", "/a%2Fb"},
      {"/a#frag", "/a"},
      {"http://host:8080/api/scan?x", "/api/scan"},
      {"http://host", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(rawPath(c.target), c.want);
  }
}

// Method and pattern together identify a route, so GET and POST on /x coexist while a second GET
// throws. A pattern without its leading slash is refused with the same exception type.
TEST(Router, SameRouteTwiceIsAFault) {
  Router r;
  r.get("/x", [](Request&, Reply&) {});
  r.post("/x", [](Request&, Reply&) {});
  EXPECT_THROW(r.get("/x", [](Request&, Reply&) {}), std::invalid_argument);
  EXPECT_THROW(r.get("x", [](Request&, Reply&) {}), std::invalid_argument);
}

TEST(Router, ParameterRouteStillServesOtherMethods) {
  // The static route wins for GET; a method only the parameter route has still reaches it.
  Router r;
  r.get("/api/playlists/new", [](Request&, Reply& w) { w.body = "static"; });
  // The segment in braces matches whatever text stands there and is handed over by name, so a path
  // ending in /7 gives the handler the string 7.
  r.del("/api/playlists/{id}",
        [](Request& q, Reply& w) { w.body = "param " + std::string(q.param("id")); });
  Request q;
  q.method = "GET";
  q.target = "/api/playlists/new";
  Reply w;
  r.serve(q, w);
  EXPECT_EQ(w.body, "static");
  // A fresh request and reply keep the first handler's body from leaking into the second check.
  Request d;
  d.method = "DELETE";
  d.target = "/api/playlists/7";
  Reply dw;
  r.serve(d, dw);
  EXPECT_EQ(dw.body, "param 7");
}

// The whole text must be one decimal number with at most one sign, and leading zeros are fine.
// Both ends of the 64-bit range are accepted and the next value on either side is refused rather
// than wrapped or clamped.
TEST(Respond, ParseID) {
  static constexpr struct {
    const char* in;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"+42", true, 42},
      {"-42", true, -42},
      {"007", true, 7},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"abc", false, 0},
      {"1a", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
      {"--1", false, 0},
      {"١", false, 0},  // Arabic-Indic digit one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseID(c.in);
    // This has to be an ASSERT: it leaves the test before the dereference below could touch an
    // empty optional.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_FALSE(parseID(std::string(500, '9')).has_value());
}

// Fractions are cut, not rounded, so 3599.99 stays 59:59 and does not roll over into an hour.
// Hours appear only when needed, and then minutes are padded: 3725 = 1 * 3600 + 2 * 60 + 5 gives
// 1:02:05. For -61 both parts carry the sign, because division and remainder truncate toward zero.
TEST(Respond, Duration) {
  static constexpr struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0:00"},         {59.9, "0:59"},
      {61, "1:01"},        {3599.99, "59:59"},
      {3600, "1:00:00"},   {3725, "1:02:05"},
      {36000, "10:00:00"}, {-0.5, "0:00"},
      {600, "10:00"},      {359999, "99:59:59"},
      {-61, "-1:-1"},      {1e300, "2562047788015215:30:07"},  // the largest count of seconds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(duration(c.in), c.want);
  }
  // Values no clock can show do not crash.
  EXPECT_FALSE(duration(std::nan("")).empty());
  // Starting from a non-empty string shows that the text is added at the end and does not replace
  // what was there.
  std::string out = "x";
  appendDuration(out, 3725);
  EXPECT_EQ(out, "x1:02:05");
}

// Escaping follows query rules, where a space becomes a plus sign. Non-ASCII text is escaped byte
// by byte, so the two UTF-8 bytes of ö become %C3%B6.
TEST(Respond, UrlQuery) {
  EXPECT_EQ(urlquery("AC/DC & Friends?"), "AC%2FDC+%26+Friends%3F");
  EXPECT_EQ(urlquery("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(urlquery("Motörhead"), "Mot%C3%B6rhead");
}

TEST(Respond, ErrorReply) {
  // The reply is first filled as if audio were about to be sent, since an error can arise after a
  // handler has begun. The old length of 99 would contradict the 14-byte error text, and a
  // leftover file or piece would compete with it.
  Reply w;
  w.setHeader("Content-Length", "99");
  w.setHeader("Content-Type", "audio/mpeg");
  // The descriptor inside is empty, but the pointer is not null, so the last check proves that it
  // was reset.
  w.file = std::make_shared<core::UniqueFd>();
  w.pieces.push_back({"x", 0, 10});
  writeError(w, 416, "invalid range");
  EXPECT_EQ(w.status, 416);
  EXPECT_EQ(w.body, "invalid range\n");
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.header("Content-Length"), "");
  EXPECT_TRUE(w.pieces.empty());
  EXPECT_FALSE(w.file);
}

TEST(Respond, JsonReplies) {
  Reply w;
  writeJSON(w, [](core::JsonWriter& j) {
    j.beginObject();
    j.field("ok", true);
    j.field("title", "</script>");
    j.endObject();
  });
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"ok\":true,\"title\":\"\\u003c/script\\u003e\"}\n");

  Reply conflict;
  writeJSONStatus(conflict, 409, [](core::JsonWriter& j) {
    j.beginObject();
    j.field("error", "busy");
    j.endObject();
  });
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, "{\"error\":\"busy\"}\n");

  // A value JSON cannot carry: the reply keeps its type and status but has no body.
  Reply bad;
  writeJSON(bad, [](core::JsonWriter& j) { j.number(std::nan("")); });
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body, "");
  EXPECT_EQ(json([](core::JsonWriter& j) { j.number(INFINITY); }), "");
  EXPECT_EQ(json([](core::JsonWriter& j) { j.string("a<b"); }), "\"a\\u003cb\"");
}

// Decoding target with one field for each kind of value under test. The defaults are zero so that
// a member that was absent or null can be told from one that was stored.
struct Progress {
  double position = 0;
  bool completed = false;
  std::int64_t id = 0;
  // Narrower than id on purpose: 2147483648 fits in 64 bits but is one past the largest 32-bit
  // value and must be refused.
  std::int32_t small = 0;
  std::string name;

  core::Status decode(std::string_view body, std::size_t limit = 4096) {
    // The type of each pointer selects what the member accepts: 10 is fine for the double, while
    // 1.5 and even 1e3 are refused for an integer.
    return decodeJSON(body, limit,
                      {{"position", &position},
                       {"completed", &completed},
                       {"id", &id},
                       {"small", &small},
                       {"name", &name}});
  }
};

// Only the first JSON value counts, so text after it is harmless, but an empty or cut-off one is
// an error. In the invalid UTF-8 row the literal is split after \xff because the hex escape would
// otherwise swallow the following b.
TEST(JsonRequest, Decodes) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    double position;
    bool completed;
    std::int64_t id;
    std::string text;
  } cases[] = {
      {"all members", R"({"position":12.5,"completed":true,"id":7,"name":"x"})", true, 12.5, true,
       7, "x"},
      {"keys without regard to case", R"({"POSITION":3,"Completed":true})", true, 3, true, 0, ""},
      {"unknown members ignored", R"({"other":[1,{"a":2}],"position":1})", true, 1, false, 0, ""},
      {"missing members stay zero", "{}", true, 0, false, 0, ""},
      {"null member leaves field", R"({"position":null})", true, 0, false, 0, ""},
      {"null body sets nothing", "null", true, 0, false, 0, ""},
      {"only the first value is read", R"({"position":2} {"position":3} garbage)", true, 2, false,
       0, ""},
      {"white space around", " \n {\"id\": -5} \n", true, 0, false, -5, ""},
      {"integer into float field", R"({"position":10})", true, 10, false, 0, ""},
      {"largest id", R"({"id":9223372036854775807})", true, 0, false, 9223372036854775807, ""},
      {"invalid UTF-8 becomes U+FFFD",
       "{\"name\":\"a\xff"
       "b\"}",
       true, 0, false, 0,
       "a\xEF\xBF\xBD"
       "b"},
      {"empty body", "", false, 0, false, 0, ""},
      {"only white space", "   ", false, 0, false, 0, ""},
      {"cut off", R"({"position":1)", false, 0, false, 0, ""},
      {"not JSON", "position=1", false, 0, false, 0, ""},
      {"array instead of object", "[1,2]", false, 0, false, 0, ""},
      {"string into number", R"({"position":"1"})", false, 0, false, 0, ""},
      {"number into bool", R"({"completed":1})", false, 0, false, 0, ""},
      {"fraction into integer", R"({"id":1.5})", false, 0, false, 0, ""},
      {"exponent into integer", R"({"id":1e3})", false, 0, false, 0, ""},
      {"integer beyond 64 bits", R"({"id":9223372036854775808})", false, 0, false, 0, ""},
      {"integer beyond 32 bits", R"({"small":2147483648})", false, 0, false, 0, ""},
      {"number into string", R"({"name":5})", false, 0, false, 0, ""},
      {"object into number", R"({"position":{}})", false, 0, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each row keeps values from an earlier row out of the default checks.
    Progress p;
    auto st = p.decode(c.body);
    // The error may be read only when there is one, hence the condition in the message.
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    // What a failed decode leaves in the fields is not specified here, so they are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(p.position, c.position);
    EXPECT_EQ(p.completed, c.completed);
    EXPECT_EQ(p.id, c.id);
    EXPECT_EQ(p.name, c.text);
  }
}

TEST(JsonRequest, ByteLimit) {
  Progress p;
  // These are 17 bytes, so a limit of 16 loses just the closing brace.
  std::string body = R"({"position":1.25})";
  EXPECT_TRUE(p.decode(body, body.size()).has_value());
  EXPECT_EQ(p.position, 1.25);
  // One byte short cuts the value off.
  EXPECT_FALSE(p.decode(body, body.size() - 1).has_value());
  // Whatever follows the first value within or beyond the limit is never looked at.
  EXPECT_TRUE(p.decode(body + std::string(10000, 'x'), body.size() + 2).has_value());
  // A bare value that is not an object is refused even when complete.
  Progress q;
  EXPECT_FALSE(q.decode("12345", 3).has_value());
  // Deep nesting in an ignored member fails cleanly rather than exhausting the stack.
  std::string deep = "{\"x\":" + std::string(100000, '[') + "}";
  // Passing the full size replaces the default limit of 4096, so the decoder really meets all
  // 100000 brackets instead of a short cut-off prefix.
  EXPECT_FALSE(q.decode(deep, deep.size()).has_value());
}

}  // namespace
}  // namespace musicweb
