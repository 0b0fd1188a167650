#pragma once
// The text rules of the metadata requests: the quoted search terms, the query-component
// escaping, the cache key, the year of a release date and the release-group identifier check.
// Pure logic, no I/O.
#include <cstdint>
#include <string>
#include <string_view>

namespace musicmetadata {

// escape doubles every backslash and puts a backslash before every double quote, so the text
// can stand inside a quoted term of a search query.
std::string escape(std::string_view s);

// queryEscape escapes a text for a URL query component: a space becomes "+", letters, digits
// and "-", "_", ".", "~" stay, every other byte is written as %XX (upper-case hex).
std::string queryEscape(std::string_view s);

// searchQuery gives `releasegroup:"<album>"`, followed by ` AND artist:"<artist>"` when the
// artist is not empty; both pass through escape and keep their case.
std::string searchQuery(std::string_view album, std::string_view artist);

// cacheKey gives "musicbrainz:release-group:" + lower(album + U+0000 + artist), lower-cased
// code point by code point. The callers pass texts that are already trimmed.
std::string cacheKey(std::string_view album, std::string_view artist);

// parseYear reads the year of a release date: 0 unless the date has at least 4 bytes; then its
// first 4 bytes are read as blanks, an optional sign and digits, stopping at the first other
// character ("1997-05-21" -> 1997, "n/a" -> 0, " 12x" -> 12).
std::int64_t parseYear(std::string_view date);

// validReleaseGroupId: non-empty and made only of ASCII letters, digits and hyphens. Only such
// an identifier is ever put into a URL or a file name.
bool validReleaseGroupId(std::string_view id);

}  // namespace musicmetadata
