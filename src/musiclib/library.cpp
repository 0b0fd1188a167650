/*
 * Reads and updates tracks, albums, audiobooks and playlists through SQL and turns result rows
 * into plain records. Queries pass each row to a callback that fills one record by column
 * position; the first failed read becomes the method's error, and the records gathered so far are
 * dropped. Track lists are ordered by SQL, while the chapters of a book are sorted in memory by
 * natural keys, and ContinueListening builds on that order. Moving a playlist track reads and
 * rewrites the order inside one transaction.
 */
#include "musiclib/library.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "core/memory.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "musiclib/scan.hpp"

namespace musiclib {

namespace {

using musicdb::Row;
using musicdb::Value;

// kGet, kListSelect and kPlaylistTracks feed the same scan, which receives columns by position.
// Their column lists must stay identical, so a new column goes into all three and into scan.
constexpr std::string_view kGet =
    "SELECT id,path,filename,title,artist,album_artist,album,genre,year,track_number,"
    "disc_number,duration,codec,bitrate,sample_rate,channels,container,size,cover,favorite,"
    "play_count,playback_position FROM tracks WHERE id=?";
constexpr std::string_view kListSelect =
    "SELECT id,path,filename,title,artist,album_artist,album,genre,year,track_number,"
    "disc_number,duration,codec,bitrate,sample_rate,channels,container,size,cover,favorite,"
    "play_count,playback_position FROM tracks WHERE ";
constexpr std::string_view kListOrder =
    " ORDER BY album_artist COLLATE NOCASE,album COLLATE NOCASE,disc_number,track_number,"
    "title COLLATE NOCASE";
// Grouping compares bytes while the order ignores case: "ABBA" and "Abba" stay two groups but sort
// as equals. MAX(cover) prefers a filled cover to an empty one, since '' sorts before other text,
// and MAX(year) likewise prefers a known year to the default 0.
constexpr std::string_view kAlbums =
    "SELECT MIN(id),album,album_artist,MAX(cover),MAX(year),COUNT(*),SUM(duration) FROM tracks "
    "GROUP BY album,album_artist ORDER BY album_artist COLLATE NOCASE,album COLLATE NOCASE";
// The char(0) between the two names keeps different pairs apart: artist "ab" with album "c" and
// artist "a" with album "bc" would both read "abc" without it. SUM over no rows is NULL, so
// COALESCE turns an empty library's duration into 0.
constexpr std::string_view kStats =
    "SELECT COUNT(*),COUNT(DISTINCT artist),COUNT(DISTINCT album_artist||char(0)||album),"
    "COALESCE(SUM(duration),0) FROM tracks";
// The play count is raised inside the statement instead of being read and written back, so two
// reports for one track cannot overwrite each other's increment.
constexpr std::string_view kPlayed =
    "UPDATE tracks SET playback_position=?,play_count=play_count+?,last_played=? WHERE id=?";
constexpr std::string_view kAudiobooks =
    "SELECT MIN(id),book_path,book_title,MAX(cover),COUNT(*),SUM(duration),SUM(completed) FROM "
    "audiobook_chapters GROUP BY book_path,book_title ORDER BY book_title COLLATE NOCASE";
// The search chooses book paths in the subquery, not rows of the outer query. A book of 12
// chapters with one matching chapter title therefore still reports 12 chapters and its full
// duration, not the figures of the single match.
constexpr std::string_view kAudiobooksMatching =
    "SELECT MIN(id),book_path,book_title,MAX(cover),COUNT(*),SUM(duration),SUM(completed) FROM "
    "audiobook_chapters WHERE book_path IN (SELECT book_path FROM audiobook_chapters WHERE "
    "qd_contains(book_title,?) OR qd_contains(title,?)) GROUP BY book_path,book_title ORDER BY "
    "book_title COLLATE NOCASE";
// There is no ORDER BY because AudiobookChapters sorts the rows itself: SQL text order would put
// "10.mp3" before "2.mp3".
constexpr std::string_view kAudiobookChapters =
    "SELECT id,path,filename,book_path,book_title,title,duration,container,cover,"
    "playback_position,completed FROM audiobook_chapters WHERE book_path=?";
constexpr std::string_view kAudiobookChapter =
    "SELECT id,path,filename,book_path,book_title,title,duration,container,cover,"
    "playback_position,completed FROM audiobook_chapters WHERE id=?";
constexpr std::string_view kChapterMarks =
    "SELECT m.chapter_id,m.start,m.title FROM chapter_marks m JOIN audiobook_chapters c ON "
    "c.id=m.chapter_id WHERE c.book_path=? ORDER BY m.chapter_id,m.position";
// A book qualifies when at least one chapter has a listening report and not all are completed.
// With 10 chapters, 9 completed gives 9<10 and keeps the book; 10 completed drops it. The book
// heard most recently comes first.
constexpr std::string_view kStartedBooks =
    "SELECT book_path FROM audiobook_chapters GROUP BY book_path HAVING MAX(last_played) IS "
    "NOT NULL AND SUM(completed)<COUNT(*) ORDER BY MAX(last_played) DESC LIMIT ?";
// Reports are stamped in whole seconds, so two chapters can carry the same last_played; the higher
// id then decides, which keeps the answer stable.
constexpr std::string_view kResumeChapter =
    "SELECT id FROM audiobook_chapters WHERE book_path=? AND completed=0 AND last_played IS NOT "
    "NULL ORDER BY last_played DESC,id DESC LIMIT 1";
// The LEFT JOINs keep playlists without tracks. COUNT(t.track_id) skips the NULL of such a row and
// gives 0, where COUNT(*) would give 1.
constexpr std::string_view kPlaylists =
    "SELECT p.id,p.name,COUNT(t.track_id),COALESCE(SUM(m.duration),0) FROM playlists p LEFT "
    "JOIN playlist_tracks t ON t.playlist_id=p.id LEFT JOIN tracks m ON m.id=t.track_id GROUP "
    "BY p.id,p.name ORDER BY p.name COLLATE NOCASE";
constexpr std::string_view kPlaylistTracks =
    "SELECT id,path,filename,title,artist,album_artist,album,genre,year,track_number,"
    "disc_number,duration,codec,bitrate,sample_rate,channels,container,size,cover,favorite,"
    "play_count,playback_position FROM playlist_tracks p JOIN tracks t ON t.id=p.track_id "
    "WHERE p.playlist_id=? ORDER BY p.position";
constexpr std::string_view kCreatePlaylist = "INSERT INTO playlists(name,created_at) VALUES(?,?)";

// The three parts of List's condition, in the order they are added.
// qd_contains (musicdb/functions.hpp) matches the folded search text in the folded column:
// every letter without regard to case, "ß" as "ss", and "%" and "_" as themselves.
constexpr std::string_view kSearchCond =
    "(qd_contains(title,?) OR qd_contains(artist,?) OR qd_contains(album,?) OR "
    "qd_contains(genre,?))";
// The artist and album filters compare the exact stored text, case included, unlike the folded
// search above.
constexpr std::string_view kArtistCond = "artist=?";
constexpr std::string_view kAlbumCond = "album=?";

// Reads the columns in the order shared by kAudiobookChapters and kAudiobookChapter. It stops at
// the first column that fails, leaving c partly filled, so callers drop c on an error. Marks is
// not touched here.
core::Status scanChapter(const Row& row, Chapter& c) {
  core::Status st;
  if (!(st = readInt64(row, 0, "id", c.ID))) return st;
  if (!(st = readText(row, 1, "path", c.Path))) return st;
  if (!(st = readText(row, 2, "filename", c.Filename))) return st;
  if (!(st = readText(row, 3, "book_path", c.BookPath))) return st;
  if (!(st = readText(row, 4, "book_title", c.BookTitle))) return st;
  if (!(st = readText(row, 5, "title", c.Title))) return st;
  if (!(st = readReal(row, 6, "duration", c.Duration))) return st;
  if (!(st = readText(row, 7, "container", c.Container))) return st;
  if (!(st = readText(row, 8, "cover", c.Cover))) return st;
  if (!(st = readReal(row, 9, "playback_position", c.PlaybackPosition))) return st;
  return readBool(row, 10, "completed", c.Completed);
}

// reserveRecords makes room for n records in one block. The whole library can be tens of
// megabytes of records; the block is backed by huge pages where the system has them.
void reserveRecords(std::vector<Track>& out, std::size_t n) {
  out.reserve(n);
  // The advice applies to the block just reserved, so it has to follow reserve and be given again
  // for each new block. The length uses capacity, which may be larger than n.
  core::adviseHugePages(out.data(), out.capacity() * sizeof(Track));
}

// trackCollector appends each scanned row to out, growing it by doubling.
musicdb::RowFn trackCollector(std::vector<Track>& out) {
  // The callback keeps a reference to out, so the vector must outlive it and must not be handed
  // away while the query runs.
  return [&out](const Row& row) -> core::Status {
    // Growth is done by hand because emplace_back on a full vector would move to a new block
    // without the huge page advice. Starting empty, the capacity goes 64, 128, 256; after a
    // reserve for expected rows it doubles from there.
    if (out.size() == out.capacity())
      reserveRecords(out, std::max<std::size_t>(64, out.size() * 2));
    Track& t = out.emplace_back();
    // The record is filled in place to save a move. A failed scan removes it again, so out holds
    // only complete tracks.
    if (auto st = scan(row, t); !st) {
      out.pop_back();
      return st;
    }
    return core::ok();
  };
}

// chapterKey prepares a chapter's place in its book for sorting: its path relative to the
// book folder, cut at each "/" (a ripped book keeps its discs in CD1/, CD2/, ...). A path
// outside the book folder counts as its file name alone.
std::vector<NaturalKey> chapterKey(const Chapter& c) {
  std::string_view rel = c.Filename;
  const std::string_view path = c.Path;
  // The "/" right after the folder name is required: for the book "/b/Dune", the path "/b/Dune
  // 2/01.mp3" also starts with the same text but lies elsewhere. The size check comes first, so
  // the index stays inside path.
  if (!c.BookPath.empty() && path.size() > c.BookPath.size() && path.starts_with(c.BookPath) &&
      path[c.BookPath.size()] == '/') {
    rel = path.substr(c.BookPath.size() + 1);
  }
  std::vector<NaturalKey> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = rel.find('/', start);
    // "CD1/02.mp3" gives the parts "CD1" and "02.mp3". For the last part slash is npos, and the
    // huge count that results is cut by substr to the end of the text. At least one part is always
    // added.
    parts.push_back(naturalKey(rel.substr(start, slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// chapterKeyLess compares two chapter keys part by part in natural order; the first part that
// differs decides, and a path that is a prefix of the other comes first. Within one folder it
// is naturalKeyLess of the file names.
bool chapterKeyLess(const std::vector<NaturalKey>& a, const std::vector<NaturalKey>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Both directions are tested, because "not less" alone could mean equal or greater. Parts that
    // are equal in natural order leave the decision to the next one.
    if (naturalKeyLess(a[i], b[i])) return true;
    if (naturalKeyLess(b[i], a[i])) return false;
  }
  return a.size() < b.size();
}

}  // namespace

core::Result<Track> Service::Get(std::stop_token stop, std::int64_t id) {
  Track t;
  auto st = db_.queryRow(stop, kGet, {Value(id)}, [&t](const Row& row) { return scan(row, t); });
  if (!st) return core::fail(st.error());
  return t;
}

// Lists the tracks that meet all the given filters; an empty filter is left out. Conditions are
// added in the order search, artist, album, and the values bound below must follow the same order,
// since the parameters have no names.
core::Result<std::vector<Track>> Service::List(std::stop_token stop, std::string_view search,
                                               std::string_view artist, std::string_view album,
                                               std::size_t expectedRows) {
  // The statement text is built from fixed pieces only; every user-given text is a bound
  // parameter.
  std::string sql(kListSelect);
  // A condition that is always true lets each filter begin with " AND " and keeps the WHERE valid
  // when there is none.
  sql += "1=1";
  if (!search.empty()) (sql += " AND ") += kSearchCond;
  if (!artist.empty()) (sql += " AND ") += kArtistCond;
  if (!album.empty()) (sql += " AND ") += kAlbumCond;
  sql += kListOrder;

  // The search text is folded once here; the function folds each column as it goes.
  const std::string pattern = core::foldCase(search);
  // p only views pattern, so pattern has to live until the query has finished.
  const Value p(std::string_view{pattern});
  const Value ar(artist);
  const Value al(album);

  std::vector<Track> out;
  // Address space only: the pages are touched as rows arrive.
  if (expectedRows > 0) reserveRecords(out, expectedRows);
  const auto fn = trackCollector(out);
  core::Status st;
  // The parameter list has to be spelled out per combination of filters.
  const int mask = (search.empty() ? 0 : 1) | (artist.empty() ? 0 : 2) | (album.empty() ? 0 : 4);
  switch (mask) {
    case 0:
      st = db_.query(stop, sql, {}, fn);
      break;
    case 1:
      st = db_.query(stop, sql, {p, p, p, p}, fn);
      break;
    case 2:
      st = db_.query(stop, sql, {ar}, fn);
      break;
    case 3:
      st = db_.query(stop, sql, {p, p, p, p, ar}, fn);
      break;
    case 4:
      st = db_.query(stop, sql, {al}, fn);
      break;
    case 5:
      st = db_.query(stop, sql, {p, p, p, p, al}, fn);
      break;
    case 6:
      st = db_.query(stop, sql, {ar, al}, fn);
      break;
    default:
      st = db_.query(stop, sql, {p, p, p, p, ar, al}, fn);
      break;
  }
  if (!st) return core::fail(st.error());
  return out;
}

core::Result<std::vector<Album>> Service::Albums(std::stop_token stop) {
  std::vector<Album> out;
  auto st = db_.query(stop, kAlbums, {}, [&out](const Row& row) -> core::Status {
    Album a;
    core::Status s;
    if (!(s = readInt64(row, 0, "MIN(id)", a.ID))) return s;
    if (!(s = readText(row, 1, "album", a.Title))) return s;
    if (!(s = readText(row, 2, "album_artist", a.Artist))) return s;
    if (!(s = readText(row, 3, "MAX(cover)", a.Cover))) return s;
    if (!(s = readInt32(row, 4, "MAX(year)", a.Year))) return s;
    if (!(s = readInt32(row, 5, "COUNT(*)", a.Tracks))) return s;
    if (!(s = readReal(row, 6, "SUM(duration)", a.Duration))) return s;
    out.push_back(std::move(a));
    return core::ok();
  });
  if (!st) return core::fail(st.error());
  return out;
}

core::Result<musiclib::Stats> Service::Stats(std::stop_token stop) {
  musiclib::Stats s;
  auto st = db_.queryRow(stop, kStats, {}, [&s](const Row& row) -> core::Status {
    core::Status r;
    if (!(r = readInt32(row, 0, "COUNT(*)", s.Tracks))) return r;
    if (!(r = readInt32(row, 1, "COUNT(DISTINCT artist)", s.Artists))) return r;
    if (!(r = readInt32(row, 2, "COUNT(DISTINCT album_artist||char(0)||album)", s.Albums)))
      return r;
    return readReal(row, 3, "COALESCE(SUM(duration),0)", s.Duration);
  });
  if (!st) return core::fail(st.error());
  return s;
}

// Stores a listening report: the position to resume from, the play count and the time of the
// report. The change count is not looked at, so an id without a track also returns ok.
core::Status Service::Played(std::stop_token stop, std::int64_t id, double position,
                             bool completed) {
  // A finished track starts from the beginning next time and counts as one more play.
  const double stored = completed ? 0.0 : position;
  const std::int64_t increment = completed ? 1 : 0;
  auto r =
      db_.exec(stop, kPlayed, {Value(stored), Value(increment), Value(core::unixNow()), Value(id)});
  if (!r) return core::fail(r.error());
  return core::ok();
}

core::Result<std::vector<Audiobook>> Service::Audiobooks(std::stop_token stop,
                                                        std::string_view search) {
  std::vector<Audiobook> out;
  const std::string folded = core::foldCase(search);
  const Value f(std::string_view{folded});
  const auto fn = [&out](const Row& row) -> core::Status {
    Audiobook b;
    core::Status s;
    if (!(s = readInt64(row, 0, "MIN(id)", b.ID))) return s;
    if (!(s = readText(row, 1, "book_path", b.Path))) return s;
    if (!(s = readText(row, 2, "book_title", b.Title))) return s;
    if (!(s = readText(row, 3, "MAX(cover)", b.Cover))) return s;
    if (!(s = readInt32(row, 4, "COUNT(*)", b.Chapters))) return s;
    if (!(s = readReal(row, 5, "SUM(duration)", b.Duration))) return s;
    if (!(s = readInt32(row, 6, "SUM(completed)", b.Completed))) return s;
    out.push_back(std::move(b));
    return core::ok();
  };
  // An empty search takes the plain query, which gives the same books without calling qd_contains
  // for every chapter. Otherwise the folded text is bound twice, for the book title and for the
  // chapter title.
  auto st = search.empty() ? db_.query(stop, kAudiobooks, {}, fn)
                           : db_.query(stop, kAudiobooksMatching, {f, f}, fn);
  if (!st) return core::fail(st.error());
  return out;
}

// Loads the chapters of one book, sorts them in natural order by their path inside the book, then
// attaches the chapter marks. An unknown book path gives an empty list, not an error.
core::Result<std::vector<Chapter>> Service::AudiobookChapters(std::stop_token stop,
                                                              std::string_view bookPath) {
  std::vector<Chapter> rows;
  auto st = db_.query(stop, kAudiobookChapters, {Value(bookPath)},
                      [&rows](const Row& row) -> core::Status {
                        Chapter c;
                        if (auto s = scanChapter(row, c); !s) return s;
                        rows.push_back(std::move(c));
                        return core::ok();
                      });
  if (!st) return core::fail(st.error());

  // Each path is cut into its parts, lower-cased and cut into runs once, not once per
  // comparison. The order is made on indexes so the chapters themselves are moved only once.
  std::vector<std::vector<NaturalKey>> keys;
  keys.reserve(rows.size());
  for (const auto& c : rows) keys.push_back(chapterKey(c));
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // keys[i] belongs to rows[i], so rows must keep its order until sorting is done. If rows 0, 1, 2
  // are "10", "2", "1", order becomes 2, 1, 0. Chapters with equal keys stay in the order the
  // query returned them.
  stableSort(order, [&keys](std::size_t a, std::size_t b) {
    return chapterKeyLess(keys[a], keys[b]);
  });
  std::vector<Chapter> out;
  out.reserve(rows.size());
  for (std::size_t i : order) out.push_back(std::move(rows[i]));

  // Marks belong to few chapters (books that are one file); one query finds all of the book's.
  std::unordered_map<std::int64_t, Chapter*> byID;
  // The map points into out, so out must not grow or be reordered from here until the marks are
  // attached.
  for (Chapter& c : out) byID.emplace(c.ID, &c);
  st = db_.query(stop, kChapterMarks, {Value(bookPath)}, [&byID](const Row& row) -> core::Status {
    ChapterMark m;
    std::int64_t id = 0;
    core::Status s;
    if (!(s = readInt64(row, 0, "chapter_id", id))) return s;
    if (!(s = readReal(row, 1, "start", m.Start))) return s;
    if (!(s = readText(row, 2, "title", m.Title))) return s;
    // Rows arrive by position within each chapter, so appending keeps the marks in order. A mark
    // whose chapter is not in the list is skipped.
    if (auto it = byID.find(id); it != byID.end()) it->second->Marks.push_back(std::move(m));
    return core::ok();
  });
  if (!st) return core::fail(st.error());
  return out;
}

// Builds one resume entry per started book, the most recently heard first: where to go on, how
// much is left and which cover to show. The limit applies to the books found first; those skipped
// below are not replaced, so the result may be shorter.
core::Result<std::vector<Resume>> Service::ContinueListening(std::stop_token stop,
                                                             std::size_t limit) {
  std::vector<std::string> books;
  auto st = db_.query(stop, kStartedBooks, {Value(static_cast<std::int64_t>(limit))},
                      [&books](const Row& row) -> core::Status {
                        std::string b;
                        if (auto s = readText(row, 0, "book_path", b); !s) return s;
                        books.push_back(std::move(b));
                        return core::ok();
                      });
  if (!st) return core::fail(st.error());
  std::vector<Resume> out;
  for (const std::string& book : books) {
    auto chapters = AudiobookChapters(stop, book);
    if (!chapters) return core::fail(chapters.error());
    // The chapters are read by a later query than the book list, so a book may have lost its
    // chapters in between.
    if (chapters->empty()) continue;
    std::int64_t latest = 0;
    st = db_.queryRow(stop, kResumeChapter, {Value(book)}, [&latest](const Row& row) {
      return readInt64(row, 0, "id", latest);
    });
    // Finding no row is normal here: each chapter with a report may be completed while others were
    // never started. latest then stays 0 and the loop below takes the first chapter not completed.
    if (!st && !st.error().isNotFound()) return core::fail(st.error());
    Resume r;
    r.BookPath = book;
    r.Chapters = static_cast<std::int32_t>(chapters->size());
    int at = -1;
    for (std::size_t i = 0; i < chapters->size(); ++i) {
      const Chapter& c = (*chapters)[i];
      // Later chapters overwrite earlier ones, so the last filled cover in chapter order is shown.
      if (!c.Cover.empty()) r.Cover = c.Cover;
      if (c.Completed) continue;
      // A chapter of 600 seconds stopped at 200 adds 400. A position beyond the known duration, as
      // with duration 0, adds nothing instead of lowering the total.
      r.Left += std::max(0.0, c.Duration - c.PlaybackPosition);
      // Take chapters 5 (completed), 6 and 7. With latest 7, at becomes 2, although chapter 6 is
      // still open and counts towards Left. With latest 0, at becomes 1, the first open chapter,
      // and at<0 keeps later ones from replacing it.
      if (c.ID == latest || (at < 0 && latest == 0)) at = static_cast<int>(i);
    }
    if (at < 0) {
      // The chapter last reported was finished since: the first one not completed.
      for (std::size_t i = 0; i < chapters->size() && at < 0; ++i) {
        if (!(*chapters)[i].Completed) at = static_cast<int>(i);
      }
    }
    // Every chapter was completed by the time the list was read, so there is nothing to resume.
    if (at < 0) continue;
    r.Index = at;
    // The move empties the chapter inside the list, so it comes after the totals are taken, and
    // the book title is read from r.At, not from the list.
    r.At = std::move((*chapters)[static_cast<std::size_t>(at)]);
    r.BookTitle = r.At.BookTitle;
    out.push_back(std::move(r));
  }
  return out;
}

// Returns one chapter by id without its chapter marks; only AudiobookChapters fills those.
core::Result<Chapter> Service::AudiobookChapter(std::stop_token stop, std::int64_t id) {
  Chapter c;
  auto st = db_.queryRow(stop, kAudiobookChapter, {Value(id)},
                         [&c](const Row& row) { return scanChapter(row, c); });
  if (!st) return core::fail(st.error());
  return c;
}

core::Result<std::vector<Playlist>> Service::Playlists(std::stop_token stop) {
  std::vector<Playlist> out;
  auto st = db_.query(stop, kPlaylists, {}, [&out](const Row& row) -> core::Status {
    Playlist p;
    core::Status s;
    if (!(s = readInt64(row, 0, "id", p.ID))) return s;
    if (!(s = readText(row, 1, "name", p.Name))) return s;
    if (!(s = readInt32(row, 2, "COUNT(t.track_id)", p.Tracks))) return s;
    if (!(s = readReal(row, 3, "COALESCE(SUM(m.duration),0)", p.Duration))) return s;
    out.push_back(std::move(p));
    return core::ok();
  });
  if (!st) return core::fail(st.error());
  return out;
}

core::Result<std::vector<Track>> Service::PlaylistTracks(std::stop_token stop,
                                                         std::int64_t playlistId) {
  std::vector<Track> out;
  auto st = db_.query(stop, kPlaylistTracks, {Value(playlistId)}, trackCollector(out));
  if (!st) return core::fail(st.error());
  return out;
}

// Trims a playlist name and checks its length, for both creating and renaming. The result is a
// view into the caller's text and must not outlive it. Surrounding spaces are removed first, so
// they do not count towards the limit.
core::Result<std::string_view> playlistName(std::string_view name) {
  const std::string_view trimmed = core::trimSpace(name);
  if (trimmed.empty()) return core::fail(core::Error::invalid("playlist name is required"));
  // Characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
  std::size_t chars = 0;
  // "Für" is the four bytes 46 C3 BC 72. Only BC has the top bits 10 and is left out, which gives
  // 3 characters.
  for (unsigned char c : trimmed) chars += (c & 0xC0) != 0x80;
  if (chars > kMaxPlaylistName) {
    return core::fail(core::Error::invalid("playlist name is too long"));
  }
  return trimmed;
}

core::Result<std::int64_t> Service::CreatePlaylist(std::stop_token stop, std::string_view name) {
  const auto checked = playlistName(name);
  if (!checked) return core::fail(checked.error());
  auto r = db_.exec(stop, kCreatePlaylist, {Value(*checked), Value(core::unixNow())});
  if (!r) return core::fail(r.error());
  // id is an INTEGER PRIMARY KEY, which in SQLite is the row id itself, so the last inserted row
  // id is the new playlist's id. Names need not be unique: creating the same name twice makes two
  // playlists.
  return r->lastInsertId;
}

core::Status Service::RenamePlaylist(std::stop_token stop, std::int64_t playlistId,
                                     std::string_view name) {
  const auto checked = playlistName(name);
  if (!checked) return core::fail(checked.error());
  auto r = db_.exec(stop, "UPDATE playlists SET name=? WHERE id=?",
                    {Value(*checked), Value(playlistId)});
  if (!r) return core::fail(r.error());
  // SQLite counts the rows the WHERE matched, even when the value stays the same. Renaming a
  // playlist to its present name therefore succeeds, and 0 means the id does not exist.
  if (r->changes == 0) return core::fail(core::Error::notFound("playlist not found"));
  return core::ok();
}

// Moves a track to a place counted from 0 by rebuilding the playlist's whole order. Reading and
// renumbering share one transaction, so no other write can change the order between the two.
core::Status Service::MovePlaylistTrack(std::stop_token stop, std::int64_t playlistId,
                                        std::int64_t trackId, std::int64_t position) {
  if (position < 0) return core::fail(core::Error::invalid("invalid position"));
  return db_.transaction(stop, [&](musicdb::Database::Tx& tx) -> core::Status {
    std::vector<std::int64_t> order;
    auto st = tx.query(
        "SELECT track_id FROM playlist_tracks WHERE playlist_id=? ORDER BY position",
        {Value(playlistId)}, [&](const musicdb::Row& row) -> core::Status {
          order.push_back(row.int64(0));
          return core::ok();
        });
    if (!st) return st;
    auto at = std::find(order.begin(), order.end(), trackId);
    // This returns before any row is written, so an unknown playlist or track leaves every place
    // as it was.
    if (at == order.end()) return core::fail(core::Error::notFound("track not in playlist"));
    order.erase(at);
    // The size is taken after the removal, so it is the last valid place. In A B C D, moving A to
    // 2 leaves B C D and inserts before D: B C A D. Position 99 becomes 3 and puts A at the end.
    const auto to = static_cast<std::size_t>(
        std::min<std::int64_t>(position, static_cast<std::int64_t>(order.size())));
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(to), trackId);
    // The places are renumbered from 0, which also mends gaps that removals left.
    for (std::size_t i = 0; i < order.size(); ++i) {
      // The index on playlist and position is not unique, so two tracks may share a place for a
      // moment while the rows are renumbered one by one.
      auto r = tx.exec("UPDATE playlist_tracks SET position=? WHERE playlist_id=? AND track_id=?",
                       {Value(static_cast<std::int64_t>(i)), Value(playlistId), Value(order[i])});
      if (!r) return core::fail(r.error());
    }
    return core::ok();
  });
}

}  // namespace musiclib
