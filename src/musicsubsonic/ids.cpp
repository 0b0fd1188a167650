/*
 * Builds ids as a two-letter prefix, a dash and either a row number or a shortened hash, and reads
 * such text back into a kind with its number or hash. A hash can't be turned back into names, so
 * parseId hands out just the digits and the caller has to look for the entry that yields them.
 * Builders and parser have to agree on the prefixes and on kHashDigits; the functions share no
 * other state.
 */
#include "musicsubsonic/ids.hpp"

#include <charconv>

#include "musicaccess/crypto.hpp"

namespace musicsubsonic {
namespace {

constexpr std::size_t kHashDigits = 16;

// The digit test keeps out a minus sign, which from_chars would accept. The largest 64-bit value,
// 9223372036854775807, has 19 digits; 9999999999999999999 passes the length test and is refused by
// from_chars as out of range. Leading zeros are allowed: "007" gives 7.
std::optional<std::int64_t> positive(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 1) return std::nullopt;
  return v;
}

bool hexDigits(std::string_view s) {
  if (s.size() != kHashDigits) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string keyHash(std::string_view key) {
  return musicaccess::sha256Hex(key).substr(0, kHashDigits);
}

std::string trackId(std::int64_t id) { return "tr-" + std::to_string(id); }
std::string chapterId(std::int64_t id) { return "ch-" + std::to_string(id); }
std::string playlistId(std::int64_t id) { return "pl-" + std::to_string(id); }

std::string albumId(std::string_view album, std::string_view albumArtist) {
  // The NUL keeps ("a b", "c") apart from ("a", "b c"); no tag value holds one.
  std::string key(album);
  key.push_back('\0');
  key.append(albumArtist);
  return "al-" + keyHash(key);
}

std::string artistId(std::string_view name) { return "ar-" + keyHash(name); }
std::string bookId(std::string_view bookPath) { return "bk-" + keyHash(bookPath); }

std::optional<Id> parseId(std::string_view text) {
  // Has to come before the prefixes: as an "ar" id the text would go to hashed, which refuses the
  // 11 letters after the dash.
  if (text == kBooksArtistId) return Id{IdKind::BooksArtist, 0, {}};
  // The length test guards text[2] and leaves at least one character after the dash.
  if (text.size() < 4 || text[2] != '-') return std::nullopt;
  const std::string_view prefix = text.substr(0, 2);
  const std::string_view rest = text.substr(3);
  auto numbered = [&](IdKind k) -> std::optional<Id> {
    auto n = positive(rest);
    if (!n) return std::nullopt;
    return Id{k, *n, {}};
  };
  auto hashed = [&](IdKind k) -> std::optional<Id> {
    if (!hexDigits(rest)) return std::nullopt;
    return Id{k, 0, std::string(rest)};
  };
  if (prefix == "tr") return numbered(IdKind::Track);
  if (prefix == "ch") return numbered(IdKind::Chapter);
  if (prefix == "pl") return numbered(IdKind::Playlist);
  if (prefix == "al") return hashed(IdKind::Album);
  if (prefix == "ar") return hashed(IdKind::Artist);
  if (prefix == "bk") return hashed(IdKind::Book);
  return std::nullopt;
}

}  // namespace musicsubsonic
