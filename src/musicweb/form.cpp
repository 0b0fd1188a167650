/*
 * Decodes the fields a request carries in its body and query string into a FormValues. readForm
 * picks a decoder from the method and Content-Type, counts the fields the body could hold before
 * decoding them, and appends the query's fields last. The header helpers consume text from the
 * front of a string_view passed by reference, so each starts where the one before it stopped.
 * parseMultipart instead moves one offset through the body, from delimiter to part headers to
 * content and on to the next delimiter.
 */
#include "musicweb/form.hpp"

#include <algorithm>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace musicweb {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool isOWS(char c) { return c == ' ' || c == '\t'; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && isOWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOWS(s.back())) s.remove_suffix(1);
  return s;
}

bool isTchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Reads one token at the front of s; empty when there is none.
std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTchar(s[n])) ++n;
  // The token is a view into the caller's text, not a copy, so it lasts only as long as that text.
  const std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

void skipOWS(std::string_view& s) {
  while (!s.empty() && isOWS(s.front())) s.remove_prefix(1);
}

// Reads a quoted string at the front of s (which starts with '"'), undoing backslash escapes.
std::optional<std::string> takeQuoted(std::string_view& s) {
  std::string out;
  // Starts at 1 to step over the opening quote. s is advanced only on success.
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\') {
      // The character after a backslash is taken literally, so "a\"b" yields a"b and the inner
      // quote does not end the string. A backslash as the last character has nothing to escape and
      // fails.
      if (++i == s.size()) return std::nullopt;
      c = s[i];
    }
    const auto u = static_cast<unsigned char>(c);
    // Checked after unescaping, so a backslash cannot bring in a control character. The unsigned
    // cast keeps bytes from 0x80 up out of the "below 0x20" test where char is signed.
    if ((u < 0x20 && c != '\t') || u == 0x7f) return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

std::optional<HeaderValue> parseHeaderValue(std::string_view s, bool mediaType) {
  HeaderValue hv;
  s = trimOWS(s);
  std::string_view type = takeToken(s);
  if (type.empty()) return std::nullopt;
  hv.type = lowered(type);
  if (mediaType) {
    // No blanks are skipped around the '/', so "text / plain" fails.
    if (s.empty() || s.front() != '/') return std::nullopt;
    s.remove_prefix(1);
    const std::string_view sub = takeToken(s);
    if (sub.empty()) return std::nullopt;
    hv.type += '/';
    hv.type += lowered(sub);
  }
  // Each turn reads one "; name=value". After a value only blanks, ';' or the end may follow, so
  // name="a"b fails on the next turn.
  while (true) {
    skipOWS(s);
    if (s.empty()) return hv;
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skipOWS(s);
    if (s.empty()) return hv;  // a trailing ';' is harmless
    const std::string name = lowered(takeToken(s));
    if (name.empty()) return std::nullopt;
    skipOWS(s);
    if (s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    skipOWS(s);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      auto q = takeQuoted(s);
      if (!q) return std::nullopt;
      value = std::move(*q);
    } else {
      const std::string_view tok = takeToken(s);
      // An unquoted value needs at least one character; an empty value has to be written as "".
      if (tok.empty()) return std::nullopt;
      value = std::string(tok);
    }
    // name is already lower-cased here, so "a=1; A=2" counts as a repeat.
    if (hv.param(name)) return std::nullopt;  // a repeated parameter is ambiguous
    hv.params.emplace_back(name, std::move(value));
  }
}

std::optional<std::string> decodeComponent(std::string_view s) {
  // Checks the percent escapes before decoding; a broken one such as "%4" gives nullopt instead of
  // a partly decoded string.
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return std::nullopt;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  return pct->decode(opt);
}

bool validBoundary(std::string_view b) {
  // A space is allowed inside but not at the end, where it would blend with the blanks that
  // afterDelimiter skips. The character set has no CR or LF, so the delimiter built from a
  // boundary holds just the one CRLF at its front.
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  return std::all_of(b.begin(), b.end(), [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
  });
}

core::Error malformed(std::string_view what) {
  return core::Error::invalid("multipart: " + std::string(what));
}

enum class AfterDelimiter { NextPart, Close, Bad };

// A delimiter is followed either by "--" (the closing delimiter) or by optional blanks and
// CRLF; anything else means the boundary text turned up inside a part.
AfterDelimiter afterDelimiter(std::string_view body, std::size_t& pos) {
  // Expects pos just past a delimiter, so at most body.size(), which substr accepts. If the body
  // ends there, the short pieces match neither "--" nor CRLF and the result is Bad.
  if (body.substr(pos, 2) == "--") {
    pos += 2;
    return AfterDelimiter::Close;
  }
  while (pos < body.size() && isOWS(body[pos])) ++pos;
  if (body.substr(pos, 2) != "\r\n") return AfterDelimiter::Bad;
  pos += 2;
  return AfterDelimiter::NextPart;
}

}  // namespace

void FormValues::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// The view points into fields_; a later add may reallocate the vector and leave it dangling.
std::optional<std::string_view> FormValues::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::string FormValues::value(std::string_view name) const {
  return std::string(get(name).value_or(""));
}

// Compares exactly, while parsing stores names in lower case, so callers must ask in lower case.
std::optional<std::string_view> HeaderValue::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

FormValues parseURLEncoded(std::string_view text) {
  FormValues out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    // With no '&' left, amp is npos and substr takes the whole rest.
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // A ';' used to be a second separator; taking it as either is how parameters get
    // smuggled past proxies, so such a pair is refused.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays data. Only the first '='
    // splits: "a=b=c" gives the key "a" and the value "b=c".
    const std::size_t eq = pair.find('=');
    auto key = decodeComponent(pair.substr(0, eq));
    auto value =
        decodeComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    out.add(std::move(*key), std::move(*value));
  }
  return out;
}

std::optional<HeaderValue> parseMediaType(std::string_view text) {
  return parseHeaderValue(text, true);
}

std::optional<HeaderValue> parseDisposition(std::string_view text) {
  return parseHeaderValue(text, false);
}

core::Result<FormValues> parseMultipart(std::string_view body, std::string_view boundary) {
  if (!validBoundary(boundary)) return core::fail(malformed("invalid boundary"));
  const std::string delimiter = "\r\n--" + std::string(boundary);
  // Skips the CRLF: for the boundary "x" the delimiter is "\r\n--x" and this is "--x". It is a
  // view into delimiter, which must outlive it.
  const std::string_view dashBoundary = std::string_view(delimiter).substr(2);

  std::size_t pos = 0;
  // A delimiter at the very start of the body has no CRLF before it, so the full delimiter would
  // not match there.
  if (body.starts_with(dashBoundary)) {
    pos = dashBoundary.size();
  } else {
    const std::size_t first = body.find(delimiter);  // after a preamble
    if (first == std::string_view::npos) return core::fail(malformed("no boundary found"));
    pos = first + delimiter.size();
  }

  FormValues out;
  std::size_t parts = 0;
  for (auto next = afterDelimiter(body, pos); next != AfterDelimiter::Close;
       next = afterDelimiter(body, pos)) {
    if (next == AfterDelimiter::Bad) return core::fail(malformed("malformed boundary line"));
    // The 1000th part is still read; the 1001st fails.
    if (++parts > kMaxMultipartParts) return core::fail(malformed("too many parts"));

    // Part headers, up to the empty line.
    const std::size_t headerStart = pos;
    std::size_t headerCount = 0;
    std::optional<HeaderValue> disposition;
    while (true) {
      // Header bytes this part may still use: 300 bytes in, 16384 - 300 = 16084. The inner min
      // keeps the unsigned subtraction from wrapping, since pos can pass the limit by the two
      // bytes of a CRLF.
      const std::size_t budget =
          kMaxPartHeaderBytes - std::min(kMaxPartHeaderBytes, pos - headerStart);
      // The search window ends two bytes past the budget, so a CRLF right at the limit is found.
      // With the budget at 0 it still finds the empty line that ends the headers.
      const std::size_t eol =
          body.substr(0, std::min(body.size(), pos + budget + 2)).find("\r\n", pos);
      if (eol == std::string_view::npos) {
        return core::fail(malformed(body.size() - headerStart > kMaxPartHeaderBytes
                                        ? "part headers too large"
                                        : "unexpected end of part headers"));
      }
      const std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      if (++headerCount > kMaxPartHeaders) return core::fail(malformed("too many part headers"));
      if (isOWS(line.front())) return core::fail(malformed("folded part header"));
      // The line stops before the first CRLF, so a CR or LF found here stands alone. The explicit
      // length 3 is needed to include the NUL in the set.
      if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return core::fail(malformed("stray line break in part header"));
      }
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return core::fail(malformed("malformed part header"));
      std::string_view name = line.substr(0, colon);
      // The token reaches the colon only if the name holds nothing but token characters, so "Name
      // : x" fails on the blank.
      if (takeToken(name).size() != colon) return core::fail(malformed("malformed part header"));
      if (equalsNoCase(line.substr(0, colon), "Content-Disposition")) {
        if (disposition) return core::fail(malformed("repeated Content-Disposition"));
        disposition = parseDisposition(line.substr(colon + 1));
        if (!disposition) return core::fail(malformed("malformed Content-Disposition"));
      }
    }

    // The content runs up to the next delimiter, which must be there.
    const std::size_t end = body.find(delimiter, pos);
    if (end == std::string_view::npos) return core::fail(malformed("missing closing boundary"));
    const std::string_view content = body.substr(pos, end - pos);
    // Leaves pos just past the delimiter, where the loop's next afterDelimiter call expects it.
    pos = end + delimiter.size();

    if (disposition && disposition->type == "form-data" && !disposition->param("filename") &&
        !disposition->param("filename*")) {
      if (const auto name = disposition->param("name"); name && !name->empty()) {
        out.add(std::string(*name), std::string(content));
      }
    }
  }
  return out;  // whatever follows the closing delimiter is an epilogue and ignored
}

namespace {

// urlEncodedPairs and multipartParts count the fields a body could yield, without decoding any:
// the non-empty pairs of a URL-encoded body, the parts between the delimiters of a multipart one.
std::size_t urlEncodedPairs(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    // In "a=1&&b=2" the second '&' is found at 0 and not counted, giving 2. Pairs that
    // parseURLEncoded later skips as malformed do count, so this is an upper bound.
    if (amp != 0) ++n;
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return n;
}

std::size_t multipartParts(std::string_view body, std::string_view boundary) {
  // Leaves out the leading CRLF so that a delimiter opening the body counts too. Three matches
  // mean two parts; the same text inside a part's content raises the count.
  const std::string delimiter = "--" + std::string(boundary);
  std::size_t n = 0;
  for (std::size_t at = body.find(delimiter); at != std::string_view::npos;
       at = body.find(delimiter, at + delimiter.size())) {
    ++n;
  }
  return n > 0 ? n - 1 : 0;  // the closing delimiter ends the last part
}

}  // namespace

std::expected<FormValues, FormError> readForm(const Request& req, bool allowMultipart) {
  FormValues out;
  if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    const auto type = parseMediaType(req.header("Content-Type"));
    const bool urlEncoded = type && type->type == "application/x-www-form-urlencoded";
    const bool multipart = type && allowMultipart && type->type == "multipart/form-data";
    // The size limit applies only to the bodies decoded here; another type is left unread and
    // passes.
    if ((urlEncoded || multipart) && req.body.size() > kMaxFormBody) {
      return std::unexpected(FormError{413, "request body too large"});
    }
    // A view into type's parameters, so type must stay alive until parseMultipart is done. Without
    // a boundary the count below is 0 and the request fails with 400 further down.
    const auto boundary = multipart ? type->param("boundary") : std::nullopt;
    const std::size_t fields = urlEncoded ? urlEncodedPairs(req.body)
                               : boundary ? multipartParts(req.body, *boundary)
                                          : 0;
    if (fields > kMaxFormFields) {
      return std::unexpected(FormError{413, "too many form fields"});
    }
    if (urlEncoded) {
      out = parseURLEncoded(req.body);
    } else if (multipart) {
      if (!boundary) return std::unexpected(FormError{400, "multipart: missing boundary"});
      auto parsed = parseMultipart(req.body, *boundary);
      if (!parsed) return std::unexpected(FormError{400, parsed.error().message()});
      out = std::move(*parsed);
    }
  }
  // Query fields come after the body's, so FormValues::get prefers the body when both have a name.
  // The field limit above does not count them.
  const FormValues query = parseURLEncoded(req.rawQuery);
  for (const auto& [k, v] : query.fields()) out.add(k, v);
  return out;
}

}  // namespace musicweb
