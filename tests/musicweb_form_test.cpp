/*
 * Checks of the form parsers on literal input: URL-encoded text, the Content-Type value, multipart
 * bodies, and readForm, which chooses a body parser by method and content type and then adds the
 * fields of the query. The two body parsers treat bad input differently: the URL-encoded one drops
 * the malformed pair and reads on, while the multipart one refuses the whole body. Small helpers
 * build a multipart part or a Request in memory, so no server runs here. Limits are tested through
 * their named constants, so the cases follow when a limit changes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "musicweb/form.hpp"

namespace musicweb {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A pair is split at its first equals sign, and separators are found before escapes are decoded:
// a=b=c gives the value b=c, and a=%26%3D%3B stays one pair with the value &=;. In
// "a=%zz&b=2&c=%4" only b is left, because %zz is not hex and %4 is cut short.
TEST(URLEncoded, Table) {
  struct Case {
    const char* name;
    std::string text;
    Fields want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"simple", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"plus and escapes", "name=Road+trip%21&x=%C3%A4", {{"name", "Road trip!"}, {"x", "ä"}}},
      {"repeats kept in order", "a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"no equals sign", "flag&a=1", {{"flag", ""}, {"a", "1"}}},
      {"empty key", "=v", {{"", "v"}}},
      {"empty pairs skipped", "&&a=1&", {{"a", "1"}}},
      {"bad escape skipped", "a=%zz&b=2&c=%4", {{"b", "2"}}},
      {"semicolon skipped", "a=1;b=2&c=3", {{"c", "3"}}},
      {"escaped separators", "a=%26%3D%3B", {{"a", "&=;"}}},
      {"equals in value", "a=b=c", {{"a", "b=c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fields compare as an ordered list, so a parser that sorted or merged repeated names would
    // fail here.
    EXPECT_EQ(parseURLEncoded(c.text).fields(), c.want);
  }
}

// The type and the parameter names come back in lower case, the values as written but without
// quotes and their backslashes. Names that differ only in case therefore collide, which is why
// "x=1; X=2" is refused. A semicolon at the very end is accepted, a parameter name without a value
// is not.
TEST(MediaType, Table) {
  struct Case {
    const char* text;
    bool ok;
    std::string type;
    Fields params;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", true, "multipart/form-data", {{"boundary", "abc"}}},
      {"Multipart/Form-Data;Boundary=\"a b\\\"c\"",
       true,
       "multipart/form-data",
       {{"boundary", "a b\"c"}}},
      {"application/x-www-form-urlencoded;", true, "application/x-www-form-urlencoded", {}},
      {"text/plain; charset=utf-8 ; format=flowed",
       true,
       "text/plain",
       {{"charset", "utf-8"}, {"format", "flowed"}}},
      {"text", false, "", {}},
      {"text/", false, "", {}},
      {"a/b; x", false, "", {}},
      {"a/b; x=", false, "", {}},
      {"a/b; x=\"open", false, "", {}},
      {"a/b; x=1; X=2", false, "", {}},
      {"a/b junk", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto mt = parseMediaType(c.text);
    ASSERT_EQ(mt.has_value(), c.ok);
    // Refused rows leave type and params empty, and those are not compared.
    if (mt) {
      EXPECT_EQ(mt->type, c.type);
      EXPECT_EQ(mt->params, c.params);
    }
  }
}

// A part as a browser sends it.
std::string part(std::string_view boundary, std::string_view disposition, std::string_view value) {
  // The CRLF after the value belongs to the boundary that follows, so the parser must not return
  // it as part of the value. The caller still has to add the closing boundary.
  return "--" + std::string(boundary) + "\r\nContent-Disposition: " + std::string(disposition) +
         "\r\n\r\n" + std::string(value) + "\r\n";
}

TEST(Multipart, ReadsFieldsAndSkipsFiles) {
  // The boundary has four leading dashes of its own and the delimiter adds two, so six stand in
  // the body.
  const std::string b = "----WebKitFormBoundaryx7Z";
  const std::string body =
      "preamble to ignore\r\n" + part(b, "form-data; name=\"name\"", " Road trip ") +
      part(b, "form-data; name=\"file\"; filename=\"a.txt\"", "file text") +
      part(b, "form-data; name=\"multi\"", "line1\r\nline2") +
      part(b, "attachment; name=\"other\"", "x") + part(b, "form-data; name=\"name\"", "second") +
      "--" + b + "--\r\nepilogue";
  // Two parts yield no field: the one with a filename, and the one whose disposition is attachment
  // although it has a name.
  const auto got = parseMultipart(body, b);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->fields(),
            (Fields{{"name", " Road trip "}, {"multi", "line1\r\nline2"}, {"name", "second"}}));
  // The name occurs twice; value returns the first, with its blanks kept.
  EXPECT_EQ(got->value("name"), " Road trip ");
}

TEST(Multipart, EmptyFormAndEmptyValue) {
  // A closing boundary alone is a valid form with no fields, not an error.
  auto empty = parseMultipart("--b--\r\n", "b");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  // Of the three CRLFs in a row, the first ends the header line, the second ends the headers and
  // the third belongs to the closing boundary, which leaves an empty value.
  auto blank =
      parseMultipart("--b\r\nContent-Disposition: form-data; name=x\r\n\r\n\r\n--b--", "b");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->fields(), (Fields{{"x", ""}}));
  // Blanks after a boundary are transport padding.
  auto padded =
      parseMultipart("--b  \r\nContent-Disposition: form-data; name=x\r\n\r\nv\r\n--b--", "b");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->value("x"), "v");
}

TEST(Multipart, RejectsMalformedBodies) {
  // This ends only its own line, so a case adds another CRLF to finish the headers; "headers never
  // end" leaves that out.
  const std::string cd = "Content-Disposition: form-data; name=x\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::string boundary;
  };
  // The last three bodies are each a proper closing boundary for the boundary given, so only the
  // check of the boundary itself can refuse them. The long one has 71 characters, one more than
  // multipart allows.
  const Case cases[] = {
      {"no boundary at all", "just text", "b"},
      {"no closing boundary", "--b\r\n" + cd + "\r\nvalue", "b"},
      {"closing boundary missing after a part", "--b\r\n" + cd + "\r\nvalue\r\n--b\r\n", "b"},
      {"boundary text inside a part", "--b\r\n" + cd + "\r\nv\r\n--bb\r\n--b--", "b"},
      {"boundary line without CRLF", "--bjunk\r\n" + cd + "\r\nv\r\n--b--", "b"},
      {"bare LF line ends",
       "--b\n" + std::string("Content-Disposition: form-data; name=x\n\nv\n--b--"), "b"},
      {"headers never end", "--b\r\n" + cd + "v\r\n--b--", "b"},
      {"header without colon", "--b\r\nnonsense\r\n\r\nv\r\n--b--", "b"},
      {"folded header", "--b\r\n" + cd + " folded\r\n\r\nv\r\n--b--", "b"},
      {"bad disposition", "--b\r\nContent-Disposition: form-data; name=\"x\r\n\r\nv\r\n--b--", "b"},
      {"repeated disposition", "--b\r\n" + cd + cd + "\r\nv\r\n--b--", "b"},
      {"empty boundary", "----\r\n", ""},
      {"boundary too long", "--" + std::string(71, 'a') + "--", std::string(71, 'a')},
      {"boundary with bad character", "--a\"b--", "a\"b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parseMultipart(c.body, c.boundary);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().isInvalid());
    EXPECT_TRUE(got.error().message().starts_with("multipart: ")) << got.error().message();
  }
}

TEST(Multipart, BoundsPartsAndHeaders) {
  std::string many;
  // The loop includes the limit, so it makes one part too many. These parts have no headers and
  // thus no name: the limit counts parts, not fields.
  for (std::size_t i = 0; i <= kMaxMultipartParts; ++i) many += "--b\r\n\r\nx\r\n";
  many += "--b--";
  const auto tooMany = parseMultipart(many, "b");
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "multipart: too many parts");

  // The padding alone is as long as the limit, so the header name takes it over.
  const std::string hugeHeader =
      "--b\r\nX-Pad: " + std::string(kMaxPartHeaderBytes, 'a') + "\r\n\r\nv\r\n--b--";
  const auto big = parseMultipart(hugeHeader, "b");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "multipart: part headers too large");

  std::string headers = "--b\r\n";
  for (std::size_t i = 0; i <= kMaxPartHeaders; ++i) headers += "X-A: 1\r\n";
  headers += "\r\nv\r\n--b--";
  EXPECT_FALSE(parseMultipart(headers, "b"));
}

// The query is given without its question mark, as rawQuery holds it.
Request post(std::string contentType, std::string body, std::string query = "") {
  Request r;
  r.method = "POST";
  r.headers = {{"Content-Type", std::move(contentType)}};
  r.body = std::move(body);
  r.rawQuery = std::move(query);
  return r;
}

TEST(ReadForm, BodyBeforeQueryFirstValueWins) {
  // The fields line up as a=body, a=again, a=query, and value takes the first.
  auto got = readForm(
      post("application/x-www-form-urlencoded", "a=body&b=%zz&a=again", "a=query&b=q&c=3"), false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value("a"), "body");
  EXPECT_EQ(got->value("b"), "q");  // the malformed body pair does not count
  EXPECT_EQ(got->value("c"), "3");
  EXPECT_FALSE(got->get("d"));
}

TEST(ReadForm, MultipartOnlyWhereAllowed) {
  const std::string body =
      "--xyz\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nmix\r\n--xyz--\r\n";
  const auto withMultipart = readForm(post("multipart/form-data; boundary=xyz", body), true);
  ASSERT_TRUE(withMultipart);
  EXPECT_EQ(withMultipart->value("name"), "mix");
  // With multipart not allowed, the body is passed over without an error and the query is still
  // read.
  const auto without = readForm(post("multipart/form-data; boundary=xyz", body, "name=q"), false);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->value("name"), "q");
}

TEST(ReadForm, Errors) {
  const auto noBoundary = readForm(post("multipart/form-data", "--x--"), true);
  ASSERT_FALSE(noBoundary);
  EXPECT_EQ(noBoundary.error().status, 400);
  const auto broken = readForm(post("multipart/form-data; boundary=x", "--x\r\n"), true);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 400);
  // One byte over the limit and a single field, so it is the size that is refused.
  const auto tooBig = readForm(
      post("application/x-www-form-urlencoded", std::string(kMaxFormBody + 1, 'a')), false);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().status, 413);
  // At most kMaxFormFields fields, URL-encoded or multipart; empty pairs do not count.
  auto fields = [](std::size_t n, std::string_view one) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += one;
    return out;
  };
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n";
  const struct {
    std::string type;
    std::string body;
    bool refused;
  } counts[] = {
      {"application/x-www-form-urlencoded", fields(kMaxFormFields, "a=&"), false},
      {"application/x-www-form-urlencoded", fields(kMaxFormFields, "a=&") + "&&&&", false},
      {"application/x-www-form-urlencoded", fields(kMaxFormFields + 1, "a=&"), true},
      {"application/x-www-form-urlencoded", fields(kMaxFormFields, "&a") + "&b", true},
      {"multipart/form-data; boundary=b", fields(kMaxFormFields, part) + "--b--\r\n", false},
      {"multipart/form-data; boundary=b", fields(kMaxFormFields + 1, part) + "--b--\r\n", true},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.body.size()));
    const auto got = readForm(post(c.type, c.body), true);
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().status, 413);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->size(), kMaxFormFields);
    }
  }
  // Bodies of other types, or of other methods, are not forms; the query still counts.
  auto json = readForm(post("application/json", "{\"a\":1}", "a=2"), true);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->value("a"), "2");
  // A GET with a form body: a=1 is ignored and the query's a=2 counts.
  Request get = post("application/x-www-form-urlencoded", "a=1", "a=2");
  get.method = "GET";
  EXPECT_EQ(readForm(get, false)->value("a"), "2");
}

}  // namespace
}  // namespace musicweb
