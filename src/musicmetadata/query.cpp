/*
 * Builds the texts for a search request and its cache entry, and checks or reads values that come
 * back in a result. For a request, searchQuery first applies escape to each term, then queryEscape
 * encodes the finished query, so the backslashes added for the query syntax are themselves
 * percent-encoded for the URL. The functions share no state.
 */
#include "musicmetadata/query.hpp"

#include "core/unicode.hpp"

namespace musicmetadata {

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (char ch : s) {
    // Where char is signed, a byte above 0x7F would be negative and the shift below would index
    // outside kHex. The UTF-8 bytes C3 A9 become "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string searchQuery(std::string_view album, std::string_view artist) {
  std::string q = "releasegroup:\"" + escape(album) + "\"";
  if (!artist.empty()) q += " AND artist:\"" + escape(artist) + "\"";
  return q;
}

std::string cacheKey(std::string_view album, std::string_view artist) {
  std::string joined(album);
  // The NUL marks the border: without it "ab" with "c" and "a" with "bc" would share one key.
  joined.push_back('\0');
  joined.append(artist);
  return "musicbrainz:release-group:" + core::toLower(joined);
}

std::int64_t parseYear(std::string_view date) {
  if (date.size() < 4) return 0;
  std::string_view s = date.substr(0, 4);
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::int64_t v = 0;
  bool any = false;
  // At most four digits are read, so v stays within 9999 and cannot overflow; "-044" gives -44.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    any = true;
  }
  if (!any) return 0;
  return negative ? -v : v;
}

bool validReleaseGroupId(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace musicmetadata
