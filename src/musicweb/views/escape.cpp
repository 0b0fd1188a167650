#include "musicweb/views/escape.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace musicweb::views {
namespace {

// A table of the bytes one context must replace, with their replacements.
struct EscapeTable {
  std::array<std::string_view, 256> with{};
  std::array<bool, 256> special{};
  constexpr EscapeTable(std::initializer_list<std::pair<char, std::string_view>> pairs) {
    for (const auto& [c, r] : pairs) {
      with[static_cast<unsigned char>(c)] = r;
      special[static_cast<unsigned char>(c)] = true;
    }
  }
};

constexpr EscapeTable kText{{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}};
constexpr EscapeTable kAttr{
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&#34;"}, {'\'', "&#39;"}};
constexpr EscapeTable kData{{'\'', "&#39;"}, {'&', "&amp;"}, {'<', "&lt;"}};

// appendEscaped copies s to out with the table's replacements. Runs without a special byte,
// the common case by far, are appended whole; the track list calls this a few hundred
// thousand times for one page.
void appendEscaped(std::string& out, std::string_view s, const EscapeTable& t) {
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!t.special[c]) continue;
    out.append(run, std::size_t(p - run));
    out.append(t.with[c]);
    run = p + 1;
  }
  out.append(run, std::size_t(end - run));
}

}  // namespace

void appendText(std::string& out, std::string_view s) { appendEscaped(out, s, kText); }

void appendAttr(std::string& out, std::string_view s) { appendEscaped(out, s, kAttr); }

void appendQuery(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

void appendNumber(std::string& out, std::int64_t v) {
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  (void)ec;  // 24 bytes always hold an int64
  out.append(buf.data(), end);
}

void appendScriptJson(std::string& out, std::string_view json) {
  // The encoder never leaves these raw; escaping them again here keeps the helper safe on any
  // JSON text it is given. Inside JSON these bytes can only occur within strings, where the
  // \u form means the same thing.
  std::size_t start = 0;
  for (std::size_t i = 0; i < json.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(json[i]);
    std::string_view r;
    std::size_t len = 1;
    if (c == '<') {
      r = "\\u003c";
    } else if (c == '>') {
      r = "\\u003e";
    } else if (c == '&') {
      r = "\\u0026";
    } else if (c == 0xE2 && i + 2 < json.size() &&
               static_cast<unsigned char>(json[i + 1]) == 0x80) {
      unsigned char c3 = static_cast<unsigned char>(json[i + 2]);
      if (c3 == 0xA8) r = "\\u2028";
      if (c3 == 0xA9) r = "\\u2029";
      len = 3;
    }
    if (r.empty()) continue;
    out.append(json.data() + start, i - start);
    out.append(r);
    start = i + len;
    i += len - 1;
  }
  out.append(json.data() + start, json.size() - start);
}

void appendDataJson(std::string& out, std::string_view json) { appendEscaped(out, json, kData); }

void escapeDataJsonFrom(std::string& out, std::size_t start) {
  // Almost every record needs nothing: look for each of the three bytes with memchr, which
  // goes through the text many bytes at a time, and escape from the first one found.
  const char* from = out.data() + start;
  const std::size_t n = out.size() - start;
  std::size_t i = out.size();
  for (char c : {'\'', '&', '<'}) {
    if (const void* hit = std::memchr(from, c, n)) {
      i = std::min(i, static_cast<std::size_t>(static_cast<const char*>(hit) - out.data()));
    }
  }
  if (i == out.size()) return;
  const std::string rest = out.substr(i);
  out.resize(i);
  appendDataJson(out, rest);
}

std::string text(std::string_view s) {
  std::string out;
  appendText(out, s);
  return out;
}

std::string attr(std::string_view s) {
  std::string out;
  appendAttr(out, s);
  return out;
}

std::string query(std::string_view s) {
  std::string out;
  appendQuery(out, s);
  return out;
}

}  // namespace musicweb::views
