// Album lists, random songs, search and the starred lists.
#include <algorithm>
#include <random>

#include "core/unicode.hpp"
#include "musiclib/library.hpp"
#include "musicsubsonic/catalog.hpp"
#include "musicsubsonic/endpoints.hpp"
#include "musicsubsonic/ids.hpp"

namespace musicsubsonic {
namespace {

using musicdb::Value;

// Bounds of a page. Apps that sync a whole library page through search3 with large counts;
// a page stays within a few megabytes of reply.
constexpr std::int64_t kMaxListSize = 500;
constexpr std::int64_t kMaxSearchCount = 5000;
// With offsets held to this ceiling, sums such as offset + count stay far below the 64-bit limit.
constexpr std::int64_t kMaxOffset = 1'000'000'000;

// The album list types and the GROUP BY tails that answer them (fixed texts; the year range
// and genre are bound parameters).
struct ListQuery {
  // The SQL from GROUP BY on. Its placeholders have to stand in the order in which runList binds
  // them: the text or the two numbers first, then size and offset.
  std::string tail;
  std::vector<std::string> texts;  // bound before the limit and offset
  std::vector<std::int64_t> numbers;
  bool books = false;  // books follow the music albums
};

// The type is compared with fixed words and picks a fixed text, so nothing from the request
// becomes part of the SQL. The result is empty for an unknown type or an unusable parameter, and
// the caller then returns without writing a list. Only random and the two alphabetical types set
// books.
std::optional<ListQuery> listQuery(Call& c, const std::string& type) {
  constexpr std::string_view group = "GROUP BY album,album_artist ";
  ListQuery q;
  if (type == "newest") {
    q.tail = std::string(group) + "ORDER BY MAX(added_at) DESC,album COLLATE NOCASE";
  } else if (type == "recent") {
    // MAX skips NULL, so it is NULL only for an album none of whose tracks has been played. One
    // played track is enough to list the album.
    q.tail = std::string(group) +
             "HAVING MAX(last_played) IS NOT NULL ORDER BY MAX(last_played) DESC";
  } else if (type == "frequent") {
    q.tail = std::string(group) + "HAVING SUM(play_count)>0 ORDER BY SUM(play_count) DESC";
  } else if (type == "random") {
    q.tail = std::string(group) + "ORDER BY random()";
    q.books = true;
  } else if (type == "alphabeticalByName") {
    q.tail = std::string(group) + "ORDER BY album COLLATE NOCASE,album_artist COLLATE NOCASE";
    q.books = true;
  } else if (type == "alphabeticalByArtist") {
    q.tail = std::string(group) + "ORDER BY album_artist COLLATE NOCASE,album COLLATE NOCASE";
    q.books = true;
  } else if (type == "starred") {
    // The lowest mark is 1 only if every track of the album is a favourite: marks of 1, 1 and 0
    // give 0 and leave the album out. Starring an album sets all its tracks, so it then meets this
    // test.
    q.tail = std::string(group) + "HAVING MIN(favorite)=1 ORDER BY album COLLATE NOCASE";
  } else if (type == "byYear") {
    auto from = c.integer("fromYear", 0, 0, 9999);
    auto to = c.integer("toYear", 9999, 0, 9999);
    if (!from || !to) return std::nullopt;
    // The defaults 0 and 9999 look like values an app could have sent, so whether the parameters
    // are there at all is tested separately.
    if (!c.param("fromYear") || !c.param("toYear")) {
      c.fail(kMissing, "Für byYear fehlen fromYear und toYear.");
      return std::nullopt;
    }
    // A fromYear later than toYear asks for falling order. BETWEEN matches nothing if its first
    // bound is the larger, hence min and max below: 2000 and 1990 become BETWEEN 1990 AND 2000
    // with DESC. The latest year among an album's tracks decides.
    const bool down = *from > *to;
    q.tail = std::string(group) + "HAVING MAX(year) BETWEEN ? AND ? ORDER BY MAX(year)" +
             (down ? " DESC" : "") + ",album COLLATE NOCASE";
    q.numbers = {std::min(*from, *to), std::max(*from, *to)};
  } else if (type == "byGenre") {
    auto genre = c.required("genre");
    if (!genre) return std::nullopt;
    // A comparison in SQLite yields 1 or 0, so the sum counts the tracks of that genre; a single
    // one brings in the whole album.
    q.tail = std::string(group) + "HAVING SUM(genre=?)>0 ORDER BY album COLLATE NOCASE";
    q.texts = {*genre};
  } else if (type == "highest") {
    // Ratings are not kept: the list of the best rated is empty.
    q.tail = std::string(group) + "HAVING 0";
  } else {
    c.fail(kGeneric, "Unbekannter Listentyp.");
    return std::nullopt;
  }
  // Added to every tail here, which is why size and offset are the last two values bound.
  q.tail += " LIMIT ? OFFSET ?";
  return q;
}

// A query carries a text, two numbers or neither, but not both kinds, so three bindings cover all
// types. For byYear the values are low year, high year, size, offset. A new type with other
// parameters needs its own branch here.
core::Result<std::vector<AlbumRow>> runList(Call& c, const ListQuery& q, std::int64_t size,
                                            std::int64_t offset) {
  if (!q.texts.empty()) {
    return albums(c, q.tail, {Value(std::string_view(q.texts[0])), Value(size), Value(offset)});
  }
  if (!q.numbers.empty()) {
    return albums(c, q.tail, {Value(q.numbers[0]), Value(q.numbers[1]), Value(size), Value(offset)});
  }
  return albums(c, q.tail, {Value(size), Value(offset)});
}

// Meant for a SELECT COUNT(*), which gives exactly one row even over an empty table. To count
// albums the callers wrap the GROUP BY in a subquery; without it there would be one count per
// group instead of the number of groups.
core::Result<std::int64_t> count(Call& c, std::string_view sql,
                                 std::initializer_list<Value> params) {
  std::int64_t n = 0;
  auto st = c.app.db.queryRow(c.req.stop, sql, params, [&n](const musicdb::Row& row) {
    n = row.int64(0);
    return core::ok();
  });
  if (!st) return core::fail(st.error());
  return n;
}

// Books in title order, or shuffled, the page [offset, offset+size).
std::vector<musiclib::Audiobook> bookPage(std::vector<musiclib::Audiobook> all, bool shuffled,
                                          std::int64_t offset, std::int64_t size) {
  if (shuffled) std::shuffle(all.begin(), all.end(), std::random_device{});
  std::vector<musiclib::Audiobook> out;
  // An offset at or beyond the end gives an empty page. The entries can be moved out because the
  // vector is this function's own parameter.
  for (std::int64_t i = offset; i < static_cast<std::int64_t>(all.size()) &&
                                static_cast<std::int64_t>(out.size()) < size;
       ++i) {
    out.push_back(std::move(all[static_cast<std::size_t>(i)]));
  }
  return out;
}

// Music albums and books form one sequence with the music first. The database cuts the music page,
// and whatever room it leaves is filled from the books. All lookups are done before c.out.begin,
// so a failing one is reported before any part of the list is written.
void albumList(Call& c, bool id3) {
  auto type = c.required("type");
  if (!type) return;
  auto size = c.integer("size", 10, 0, kMaxListSize);
  auto offset = c.integer("offset", 0, 0, kMaxOffset);
  auto f = musicFolder(c);
  if (!size || !offset || !f) return;
  auto q = listQuery(c, *type);
  if (!q) return;
  std::vector<AlbumRow> music;
  std::int64_t musicTotal = 0;
  if (*f != kBooksFolder) {
    auto rows = runList(c, *q, *size, *offset);
    if (!rows) return (void)c.failWith(rows.error());
    music = std::move(*rows);
    // The number of music albums matters only if books are to fill the page. A full music page
    // leaves no room for them, so the extra query is spared.
    if (q->books && static_cast<std::int64_t>(music.size()) < *size) {
      auto n = count(c, "SELECT COUNT(*) FROM (SELECT 1 FROM tracks GROUP BY album,album_artist)", {});
      if (!n) return (void)c.failWith(n.error());
      musicTotal = *n;
    }
  }
  std::vector<musiclib::Audiobook> books;
  const auto left = *size - static_cast<std::int64_t>(music.size());
  if (*f != kMusicFolder && q->books && left > 0) {
    auto all = c.app.lib.Audiobooks(c.req.stop);
    if (!all) return (void)c.failWith(all.error());
    // Turns the offset in the joint sequence into one among the books. With 12 music albums and
    // size 10, offset 10 brings 2 albums and 8 books from max(0, 10-12) = 0; offset 20 brings no
    // album and goes on at book 20-12 = 8. With the books folder alone musicTotal stays 0 and the
    // offset counts books directly.
    books = bookPage(std::move(*all), *type == "random", std::max<std::int64_t>(0, *offset - musicTotal), left);
  }
  c.out.begin(id3 ? "albumList2" : "albumList");
  c.out.list("album");
  for (const auto& a : music) writeAlbum(c.out, "", a, id3);
  for (const auto& b : books) writeBook(c.out, "", b, id3);
  c.out.endList();
  c.out.end();
}

// The search text as apps send it: "" and a lone * or "" (two quotes) mean everything.
std::string searchText(Call& c) {
  // Trimming comes first so that the quotes are found at the very ends. The size test keeps a lone
  // quote from counting as both of them. Quotes go before stars, so a quoted abc* ends up as abc.
  // The text is folded last, as search passes it to containsFolded as the needle.
  std::string q(core::trimSpace(c.value("query")));
  if (q.size() >= 2 && q.front() == '"' && q.back() == '"') q = q.substr(1, q.size() - 2);
  while (!q.empty() && q.back() == '*') q.pop_back();
  if (q.size() > 1000) q.resize(1000);
  return core::foldCase(q);
}

struct Page {
  std::int64_t count = 0;
  std::int64_t offset = 0;
};

// Reads one section's count and offset. A section is 20 entries long unless the app says
// otherwise, and a count of 0 makes search skip that section's own queries.
std::optional<Page> page(Call& c, std::string_view countName, std::string_view offsetName) {
  auto n = c.integer(countName, 20, 0, kMaxSearchCount);
  auto o = c.integer(offsetName, 0, 0, kMaxOffset);
  if (!n || !o) return std::nullopt;
  return Page{*n, *o};
}

// Artists, albums and songs are paged independently of each other, and each section puts the
// audiobook side after the music, with the same offset arithmetic as albumList. Nothing is written
// until all three sections are gathered, so an error in the last one still leaves no half-written
// result.
void search(Call& c, bool id3) {
  const std::string q = searchText(c);
  auto ap = page(c, "artistCount", "artistOffset");
  auto lp = page(c, "albumCount", "albumOffset");
  auto sp = page(c, "songCount", "songOffset");
  auto f = musicFolder(c);
  if (!ap || !lp || !sp || !f) return;
  const bool music = *f != kBooksFolder;
  const bool booksToo = *f != kMusicFolder;
  // Built on a view of q, which is const and lives to the end of the function; keep it so while
  // needle is in use.
  const Value needle{std::string_view(q)};
  std::string scratch;

  // Artists: album artists, then the audiobooks' artist.
  std::vector<ArtistRow> artistList;
  bool booksArtist = false;
  int bookCount = 0;
  std::vector<musiclib::Audiobook> books;
  if (booksToo) {
    auto all = c.app.lib.Audiobooks(c.req.stop, q);
    if (!all) return (void)c.failWith(all.error());
    books = std::move(*all);
    bookCount = static_cast<int>(books.size());
  }
  if (ap->count > 0) {
    std::vector<ArtistRow> matching;
    if (music) {
      auto all = artists(c);
      if (!all) return (void)c.failWith(all.error());
      for (auto& a : *all) {
        if (q.empty() || core::containsFolded(a.name, q, scratch)) matching.push_back(std::move(a));
      }
    }
    booksArtist = booksToo && bookCount > 0 &&
                  (q.empty() || core::containsFolded(kBooksArtistName, q, scratch));
    // The audiobooks' artist takes one slot behind the matching names. The loop pushes nothing for
    // that slot; it is only counted.
    const auto total = static_cast<std::int64_t>(matching.size()) + (booksArtist ? 1 : 0);
    for (std::int64_t i = ap->offset; i < total && static_cast<std::int64_t>(artistList.size()) < ap->count; ++i) {
      if (i < static_cast<std::int64_t>(matching.size())) {
        artistList.push_back(std::move(matching[static_cast<std::size_t>(i)]));
      }
    }
    // Keeps the books' artist only if its slot, at index matching.size(), lies in the page. With
    // 25 matches and a page of 20, offset 20 covers 20 to 39 and so includes slot 25, while offset
    // 0 ends at 19 and offset 26 starts behind it. Without the two tests it would turn up on every
    // page.
    booksArtist = booksArtist && ap->offset + ap->count > static_cast<std::int64_t>(matching.size()) &&
                  ap->offset <= static_cast<std::int64_t>(matching.size());
  }

  // Albums: album groups by title or album artist, then the books.
  std::vector<AlbumRow> albumList;
  std::vector<musiclib::Audiobook> bookList;
  if (lp->count > 0) {
    std::int64_t musicTotal = 0;
    if (music) {
      auto rows = q.empty()
                      ? albums(c,
                               "GROUP BY album,album_artist ORDER BY album COLLATE NOCASE,"
                               "album_artist COLLATE NOCASE LIMIT ? OFFSET ?",
                               {Value(lp->count), Value(lp->offset)})
                      : albums(c,
                               "WHERE qd_contains(album,?) OR qd_contains(album_artist,?) GROUP BY "
                               "album,album_artist ORDER BY album COLLATE NOCASE,album_artist "
                               "COLLATE NOCASE LIMIT ? OFFSET ?",
                               {needle, needle, Value(lp->count), Value(lp->offset)});
      if (!rows) return (void)c.failWith(rows.error());
      albumList = std::move(*rows);
      // The count has to use the same WHERE as the page query above. If the two drift apart,
      // musicTotal is off and paging repeats or skips books at the seam between music and books.
      if (static_cast<std::int64_t>(albumList.size()) < lp->count && booksToo) {
        auto n = q.empty() ? count(c, "SELECT COUNT(*) FROM (SELECT 1 FROM tracks GROUP BY album,album_artist)", {})
                           : count(c,
                                   "SELECT COUNT(*) FROM (SELECT 1 FROM tracks WHERE "
                                   "qd_contains(album,?) OR qd_contains(album_artist,?) GROUP BY "
                                   "album,album_artist)",
                                   {needle, needle});
        if (!n) return (void)c.failWith(n.error());
        musicTotal = *n;
      }
    }
    const auto left = lp->count - static_cast<std::int64_t>(albumList.size());
    if (booksToo && left > 0) {
      bookList = bookPage(books, false, std::max<std::int64_t>(0, lp->offset - musicTotal), left);
    }
  }

  // Songs: tracks by title, artist or album in id order (stable while paging), then chapters.
  std::vector<Song> songList;
  std::vector<BookChapter> chapterList;
  if (sp->count > 0) {
    std::int64_t musicTotal = 0;
    if (music) {
      // The same two-step as for the albums: a page of tracks, then a count with the same
      // condition if the page is short and chapters may follow.
      auto rows = q.empty() ? songs(c, "ORDER BY id LIMIT ? OFFSET ?", {Value(sp->count), Value(sp->offset)})
                            : songs(c,
                                    "WHERE qd_contains(title,?) OR qd_contains(artist,?) OR "
                                    "qd_contains(album,?) ORDER BY id LIMIT ? OFFSET ?",
                                    {needle, needle, needle, Value(sp->count), Value(sp->offset)});
      if (!rows) return (void)c.failWith(rows.error());
      songList = std::move(*rows);
      if (static_cast<std::int64_t>(songList.size()) < sp->count && booksToo) {
        auto n = q.empty() ? count(c, "SELECT COUNT(*) FROM tracks", {})
                           : count(c,
                                   "SELECT COUNT(*) FROM tracks WHERE qd_contains(title,?) OR "
                                   "qd_contains(artist,?) OR qd_contains(album,?)",
                                   {needle, needle, needle});
        if (!n) return (void)c.failWith(n.error());
        musicTotal = *n;
      }
    }
    const auto left = sp->count - static_cast<std::int64_t>(songList.size());
    if (booksToo && left > 0) {
      std::vector<std::int64_t> ids;
      // With 30 matching tracks, a songOffset of 40 skips the first 10 chapters; an offset of 25
      // still lies among the tracks, so the chapters start at 0.
      const std::int64_t skip = std::max<std::int64_t>(0, sp->offset - musicTotal);
      auto st = c.app.db.query(
          c.req.stop,
          "SELECT id FROM audiobook_chapters WHERE qd_contains(title,?) OR "
          "qd_contains(book_title,?) ORDER BY id LIMIT ? OFFSET ?",
          {needle, needle, Value(left), Value(skip)}, [&ids](const musicdb::Row& row) {
            ids.push_back(row.int64(0));
            return core::ok();
          });
      if (!st) return (void)c.failWith(st.error());
      // The chapters are loaded once the id query has returned, not from inside its row callback.
      // An id for which chapter gives nothing is left out, so the page can be shorter than asked.
      for (auto id : ids) {
        auto ch = chapter(c, id);
        if (ch) chapterList.push_back(std::move(*ch));
      }
    }
  }

  c.out.begin(id3 ? "searchResult3" : "searchResult2");
  c.out.list("artist");
  for (const auto& a : artistList) writeArtist(c.out, "", a);
  if (booksArtist) writeBooksArtist(c.out, "", bookCount);
  c.out.endList();
  c.out.list("album");
  for (const auto& a : albumList) writeAlbum(c.out, "", a, id3);
  for (const auto& b : bookList) writeBook(c.out, "", b, id3);
  c.out.endList();
  c.out.list("song");
  for (const auto& s : songList) writeSong(c.out, "", s);
  for (const auto& ch : chapterList) writeChapter(c.out, "", ch);
  c.out.endList();
  c.out.end();
}

// Lists the albums whose tracks are all favourites, and every favourite track by itself, so the
// tracks of a starred album appear in both lists. The artist list is written empty because artists
// can't be marked. Unstarring one track takes its album out here.
void starred(Call& c, bool id3) {
  auto albumRows = albums(c, "GROUP BY album,album_artist HAVING MIN(favorite)=1 ORDER BY album COLLATE NOCASE", {});
  if (!albumRows) return (void)c.failWith(albumRows.error());
  auto songRows = songs(c,
                        "WHERE favorite=1 ORDER BY album_artist COLLATE NOCASE,album COLLATE "
                        "NOCASE,disc_number,track_number",
                        {});
  if (!songRows) return (void)c.failWith(songRows.error());
  c.out.begin(id3 ? "starred2" : "starred");
  c.out.list("artist");
  c.out.endList();
  c.out.list("album");
  for (const auto& a : *albumRows) writeAlbum(c.out, "", a, id3);
  c.out.endList();
  c.out.list("song");
  for (const auto& s : *songRows) writeSong(c.out, "", s);
  c.out.endList();
  c.out.end();
}

}  // namespace

// The two names share one implementation; the flag picks the name of the reply's outer element and
// is handed on to the album and book writers.
void getAlbumList(Call& c) { albumList(c, false); }
void getAlbumList2(Call& c) { albumList(c, true); }

// Draws from the tracks only, so the books folder gives an empty list and not an error. An empty
// genre means no filter; otherwise it has to equal the track's genre.
void getRandomSongs(Call& c) {
  auto size = c.integer("size", 10, 0, kMaxListSize);
  auto from = c.integer("fromYear", 0, 0, 9999);
  auto to = c.integer("toYear", 9999, 0, 9999);
  auto f = musicFolder(c);
  if (!size || !from || !to || !f) return;
  const std::string genre = c.value("genre");
  std::vector<Song> list;
  if (*f != kBooksFolder) {
    // The rows are shuffled before LIMIT cuts them, so one reply holds no track twice, and fewer
    // than size if not enough of them match.
    auto rows = genre.empty()
                    ? songs(c, "WHERE year BETWEEN ? AND ? ORDER BY random() LIMIT ?",
                            {Value(*from), Value(*to), Value(*size)})
                    : songs(c, "WHERE year BETWEEN ? AND ? AND genre=? ORDER BY random() LIMIT ?",
                            {Value(*from), Value(*to), Value(std::string_view(genre)), Value(*size)});
    if (!rows) return (void)c.failWith(rows.error());
    list = std::move(*rows);
  }
  c.out.begin("randomSongs");
  c.out.list("song");
  for (const auto& s : list) writeSong(c.out, "", s);
  c.out.endList();
  c.out.end();
}

// As with the album lists, the flag selects the reply's element name and the form of albums and
// books.
void search2(Call& c) { search(c, false); }
void search3(Call& c) { search(c, true); }
void getStarred(Call& c) { starred(c, false); }
void getStarred2(Call& c) { starred(c, true); }

}  // namespace musicsubsonic
