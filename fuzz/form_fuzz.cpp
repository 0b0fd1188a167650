// Fuzz target for URL-encoded forms and query strings, media types and the form reader.
//
// Input: the first byte picks what the rest is: a URL-encoded text, a Content-Type value, or
// (split at the first NUL) a Content-Type and a body for readForm with a fixed query string.
// Checked every time:
//  - a URL-encoded text gives at most one field per '&'-separated pair, and its fields,
//    percent-encoded again, read back to the very same fields;
//  - a media type that reads has a lower-case "type/subtype" and lower-case parameter names,
//    and written back (values quoted) reads back to the same type and parameters;
//  - readForm never fails but with 400 or 413, and the query string's field always follows
//    the body's fields.
// fuzz-deps: musicweb core
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "musicweb/form.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool isLowerAscii(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

void urlEncoded(std::string_view text) {
  const auto got = musicweb::parseURLEncoded(text);
  std::size_t pairs = 1;
  for (char c : text) pairs += c == '&';
  check(got.size() <= pairs);
  std::string again;
  for (const auto& [k, v] : got.fields()) {
    if (!again.empty()) again += '&';
    again += encode(k) + "=" + encode(v);
  }
  check(musicweb::parseURLEncoded(again).fields() == got.fields());
}

void mediaType(std::string_view text) {
  const auto got = musicweb::parseMediaType(text);
  if (!got) return;
  check(got->type.find('/') != std::string::npos && isLowerAscii(got->type));
  std::string again = got->type;
  for (const auto& [k, v] : got->params) {
    check(isLowerAscii(k));
    again += "; " + k + "=\"";
    for (char c : v) {
      if (c == '"' || c == '\\') again += '\\';
      again += c;
    }
    again += '"';
  }
  const auto back = musicweb::parseMediaType(again);
  check(back && back->type == got->type && back->params == got->params);
}

void readForm(std::string_view text) {
  const std::size_t nul = text.find('\0');
  musicweb::Request req;
  req.method = "POST";
  req.headers.emplace_back("Content-Type", std::string(text.substr(0, nul)));
  if (nul != std::string_view::npos) req.body = std::string(text.substr(nul + 1));
  req.rawQuery = "zz_query=1";
  const auto got = musicweb::readForm(req, true);
  if (!got) {
    check(got.error().status == 400 || got.error().status == 413);
    return;
  }
  check(got->size() >= 1 &&
        got->fields().back() == std::pair<std::string, std::string>("zz_query", "1"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      urlEncoded(text);
      break;
    case 1:
      mediaType(text);
      break;
    default:
      readForm(text);
      break;
  }
  return 0;
}
