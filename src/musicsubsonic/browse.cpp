// System and browsing endpoints.
#include <map>

#include "musiclib/library.hpp"
#include "musicsubsonic/catalog.hpp"
#include "musicsubsonic/endpoints.hpp"
#include "musicsubsonic/ids.hpp"
#include "musicweb/settings_handlers.hpp"

namespace musicsubsonic {
namespace {

using musicdb::Value;

// What the index of a folder (or of all folders) lists: the album artists and the books.
struct Shelf {
  // Stays empty when the request names the books folder.
  std::vector<ArtistRow> artists;
  // Stays empty when the request names the music folder.
  std::vector<musiclib::Audiobook> books;
};

// Loads what the requested folder needs and skips the other query. Each test excludes one folder,
// so a value that is neither constant fills both lists. An empty result tells the caller to return
// without writing; a failed query has been reported on c by then.
std::optional<Shelf> shelf(Call& c) {
  const auto f = musicFolder(c);
  if (!f) return std::nullopt;
  Shelf s;
  if (*f != kBooksFolder) {
    auto a = artists(c);
    if (!a) {
      c.failWith(a.error());
      return std::nullopt;
    }
    s.artists = std::move(*a);
  }
  if (*f != kMusicFolder) {
    auto b = c.app.lib.Audiobooks(c.req.stop);
    if (!b) {
      c.failWith(b.error());
      return std::nullopt;
    }
    s.books = std::move(*b);
  }
  return s;
}

// Reads a parameter and parses it as an id. Handlers return at once on an empty result. An
// unparsable id is answered with kNotFound, and at most 64 bytes of it are quoted in the message.
std::optional<Id> idParam(Call& c, std::string_view name = "id") {
  auto text = c.required(name);
  if (!text) return std::nullopt;
  auto id = parseId(*text);
  if (!id) c.fail(kNotFound, "Unbekannte Kennung: " + text->substr(0, 64));
  return id;
}

void notFound(Call& c, std::string_view what) { c.fail(kNotFound, std::string(what)); }

// artistAlbums returns the albums of an album artist, whole; for an artist who is nobody's
// album artist (a guest on a compilation), the albums that hold one of their tracks.
core::Result<std::vector<AlbumRow>> artistAlbums(Call& c, const std::string& name);

// An artist, an album or a book with what it holds, for the two ways of browsing.
struct ArtistPage {
  std::string name;
  std::vector<AlbumRow> albums;
};
struct AlbumPage {
  std::string title, artist;
  std::vector<Song> songs;
};
struct BookPage {
  musiclib::Audiobook book;
  std::vector<BookChapter> chapters;
};

// The id carries a hash, so the name has to be looked up first. An empty name can mean a failed
// lookup or an unknown artist; c.failed() is tested first to tell them apart, otherwise a database
// error would be answered as "not found".
std::optional<ArtistPage> artistPage(Call& c, const Id& id) {
  auto name = artistName(c, id.hash);
  if (c.failed()) return std::nullopt;
  if (!name) {
    notFound(c, "Diesen Künstler gibt es nicht.");
    return std::nullopt;
  }
  auto list = artistAlbums(c, *name);
  if (!list) {
    c.failWith(list.error());
    return std::nullopt;
  }
  return ArtistPage{std::move(*name), std::move(*list)};
}

// Resolves the hash to the pair of album title and album artist, which together identify an album
// here: two artists may each have an album of the same title. As in artistPage, a failed lookup is
// ruled out before the missing key is reported. The songs come in playing order, by disc, then
// track number, then title. An empty song list is not an error at this point.
std::optional<AlbumPage> albumPage(Call& c, const Id& id) {
  auto key = albumKey(c, id.hash);
  if (c.failed()) return std::nullopt;
  if (!key) {
    notFound(c, "Dieses Album gibt es nicht.");
    return std::nullopt;
  }
  auto list = songs(c,
                    "WHERE album=? AND album_artist=? ORDER BY disc_number,track_number,title "
                    "COLLATE NOCASE",
                    {Value(key->first), Value(key->second)});
  if (!list) {
    c.failWith(list.error());
    return std::nullopt;
  }
  return AlbumPage{std::move(key->first), std::move(key->second), std::move(*list)};
}

// The lookup has two layers: the outer result fails when the query fails, the inner one is empty
// when no book has this hash. The chapters are loaded by the book's path before the book is moved
// into the page.
std::optional<BookPage> bookPage(Call& c, const Id& id) {
  auto b = book(c, id.hash);
  if (!b) {
    c.failWith(b.error());
    return std::nullopt;
  }
  if (!*b) {
    notFound(c, "Dieses Hörbuch gibt es nicht.");
    return std::nullopt;
  }
  auto chapters = bookChapters(c, (*b)->Path);
  if (!chapters) {
    c.failWith(chapters.error());
    return std::nullopt;
  }
  return BookPage{std::move(**b), std::move(*chapters)};
}

core::Result<std::vector<AlbumRow>> artistAlbums(Call& c, const std::string& name) {
  auto own = albums(c,
                    "WHERE album_artist=? GROUP BY album,album_artist ORDER BY MAX(year),album "
                    "COLLATE NOCASE",
                    {Value(name)});
  // Returns a failed query as well as a list with entries; the second query runs for an artist
  // without albums of their own.
  if (!own || !own->empty()) return own;
  // artist=? counts as 1 or 0 per track, so the sum is the number of tracks by this artist: 2 on a
  // compilation of 12 keeps the album. A WHERE on the artist would drop the other 10 before
  // grouping, and the album would no longer be whole.
  return albums(c,
                "GROUP BY album,album_artist HAVING SUM(artist=?)>0 ORDER BY MAX(year),album "
                "COLLATE NOCASE",
                {Value(name)});
}

// Groups names under their index letters, in the order given (already sorted by name).
template <class T, class NameOf>
std::map<std::string, std::vector<const T*>> byLetter(const std::vector<T>& items, NameOf nameOf) {
  // The map holds pointers into items, so items must outlive it and must not be resized meanwhile.
  // Letters come out in the byte order of their strings.
  std::map<std::string, std::vector<const T*>> out;
  for (const auto& item : items) out[indexLetter(nameOf(item))].push_back(&item);
  return out;
}

// writeDirectory writes a folder of the folder view: its id, parent (none when empty) and name,
// then each item as a child through write.
template <class Items, class Write>
void writeDirectory(Call& c, std::string_view id, std::string_view parent, std::string_view name,
                    const Items& items, Write write) {
  c.out.begin("directory");
  c.out.attr("id", id);
  if (!parent.empty()) c.out.attr("parent", parent);
  c.out.attr("name", name);
  c.out.list("child");
  for (const auto& item : items) write(item);
  c.out.endList();
  c.out.end();
}

// writeIndexes writes the letters of an index, each with its entries (written through write)
// as "artist" elements.
template <class Letters, class Write>
void writeIndexes(Call& c, const Letters& letters, Write write) {
  // The letter is passed to write along with its entries so that a caller can add an element under
  // one particular letter, as getArtists does for the audiobooks.
  c.out.list("index");
  for (const auto& [letter, entries] : letters) {
    c.out.item();
    c.out.attr("name", letter);
    c.out.list("artist");
    write(letter, entries);
    c.out.endList();
    c.out.end();
  }
  c.out.endList();
}

}  // namespace

// Adds nothing to the answer.
void ping(Call&) {}

void getLicense(Call& c) {
  c.out.begin("license");
  c.out.attr("valid", true);
  c.out.end();
}

void getOpenSubsonicExtensions(Call& c) {
  c.out.list("openSubsonicExtensions");
  // Each extension is announced with version 1 alone.
  for (std::string_view name : {"apiKeyAuthentication", "formPost", "transcodeOffset"}) {
    c.out.item();
    c.out.attr("name", name);
    c.out.numbers("versions", {1});
    c.out.end();
  }
  c.out.endList();
}

// The two ids are the ones shelf tells apart and getUser lists as accessible, so the three must
// stay in step.
void getMusicFolders(Call& c) {
  c.out.begin("musicFolders");
  c.out.list("musicFolder");
  c.out.item();
  c.out.attr("id", kMusicFolder);
  c.out.attr("name", "Musik");
  c.out.end();
  c.out.item();
  c.out.attr("id", kBooksFolder);
  c.out.attr("name", kBooksArtistName);
  c.out.end();
  c.out.endList();
  c.out.end();
}

void getUser(Call& c) {
  // One household, one password: whoever is let in may do everything the interface offers.
  std::string name = c.value("username");
  // Without a username parameter the answer describes the caller. A given name is not looked up:
  // it is echoed, cut to 200 bytes, with the same roles as any other.
  if (name.empty()) name = c.userName();
  if (name.size() > 200) name.resize(200);
  c.out.begin("user");
  c.out.attr("username", name);
  c.out.attr("scrobblingEnabled", true);
  c.out.attr("adminRole", true);
  c.out.attr("settingsRole", false);
  c.out.attr("downloadRole", true);
  c.out.attr("uploadRole", false);
  c.out.attr("playlistRole", true);
  c.out.attr("coverArtRole", false);
  c.out.attr("commentRole", false);
  c.out.attr("podcastRole", false);
  c.out.attr("streamRole", true);
  c.out.attr("jukeboxRole", false);
  c.out.attr("shareRole", false);
  c.out.attr("videoConversionRole", false);
  c.out.numbers("folder", {kMusicFolder, kBooksFolder});
  c.out.end();
}

namespace {

// The count has two meanings: during a run it is the number of files processed so far, otherwise
// the stored tracks plus chapters, so 300 tracks and 40 chapters give 340. The query runs before
// the element is opened, so a failure leaves no half-written scanStatus.
void writeScanStatus(Call& c) {
  const auto s = c.app.scan.GetStatus();
  std::int64_t count = s.Processed;
  if (!s.Running) {
    auto st = c.app.db.queryRow(
        c.req.stop,
        "SELECT (SELECT COUNT(*) FROM tracks)+(SELECT COUNT(*) FROM audiobook_chapters)", {},
        [&count](const musicdb::Row& row) {
          count = row.int64(0);
          return core::ok();
        });
    if (!st) {
      c.failWith(st.error());
      return;
    }
  }
  c.out.begin("scanStatus");
  c.out.attr("scanning", s.Running);
  c.out.attr("count", count);
  c.out.end();
}

}  // namespace

void getScanStatus(Call& c) { writeScanStatus(c); }

void startScan(Call& c) {
  // The page's own scan start: one run at a time; a scan already running is simply reported.
  musicweb::Reply started;
  // The reply meant for the web page is dropped except for its status. Anything below 500 goes on
  // to the normal status answer, which the scanner's own state then fills.
  musicweb::scanNow(c.app, c.req, started);
  if (started.status >= 500) {
    c.fail(kGeneric, "Der Scan konnte nicht gestartet werden.");
    return;
  }
  writeScanStatus(c);
}

// Artists and books are brought into one shape, pairs of id and name, so that a single map can
// hold both and writeIndexes needs no case for either.
void getIndexes(Call& c) {
  auto found = shelf(c);
  if (!found) return;
  const auto& list = found->artists;
  const auto& books = found->books;
  c.out.begin("indexes");
  c.out.attr("lastModified", std::int64_t{0});
  c.out.attr("ignoredArticles", "");
  // Folder browsing: artists lead to their albums; with the audiobooks, each book is an entry
  // of its own that leads to its chapters.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> letters;
  // Artists are added before books, so under a shared letter all artists come first and the books
  // follow; the two are not merged by name.
  for (const auto& a : list) letters[indexLetter(a.name)].emplace_back(artistId(a.name), a.name);
  for (const auto& b : books) letters[indexLetter(b.Title)].emplace_back(bookId(b.Path), b.Title);
  writeIndexes(c, letters, [&c](const std::string&, const auto& entries) {
    for (const auto& [id, name] : entries) {
      c.out.item();
      c.out.attr("id", id);
      c.out.attr("name", name);
      c.out.end();
    }
  });
  c.out.end();
}

// Serves both trees of the folder view: artist, albums, songs, and the books entry, books,
// chapters. The kind of the id picks the level, and the ids written with the children lead one
// level down. Tracks and chapters are leaves and end in the default branch.
void getMusicDirectory(Call& c) {
  auto id = idParam(c);
  if (!id) return;
  switch (id->kind) {
    case IdKind::Artist: {
      auto a = artistPage(c, *id);
      if (!a) return;
      // An empty parent marks the top of a tree, so no parent attribute is written.
      return writeDirectory(c, artistId(a->name), "", a->name, a->albums,
                            [&c](const AlbumRow& r) { writeAlbum(c.out, "", r, false); });
    }
    case IdKind::BooksArtist: {
      auto books = c.app.lib.Audiobooks(c.req.stop);
      if (!books) return (void)c.failWith(books.error());
      return writeDirectory(c, kBooksArtistId, "", kBooksArtistName, *books,
                            [&c](const musiclib::Audiobook& b) { writeBook(c.out, "", b, false); });
    }
    case IdKind::Album: {
      auto a = albumPage(c, *id);
      if (!a) return;
      // The folder's id and its parent's are computed again from the stored title and artist, so
      // they match the ids that the level above hands out.
      return writeDirectory(c, albumId(a->title, a->artist), artistId(a->artist), a->title,
                            a->songs, [&c](const Song& s) { writeSong(c.out, "", s); });
    }
    case IdKind::Book: {
      auto b = bookPage(c, *id);
      if (!b) return;
      return writeDirectory(c, bookId(b->book.Path), kBooksArtistId, b->book.Title, b->chapters,
                            [&c](const BookChapter& ch) { writeChapter(c.out, "", ch); });
    }
    default:
      return notFound(c, "Diese Kennung ist kein Ordner.");
  }
}

// Lists the album artists by letter and, when there are books, one extra artist that stands for
// all of them; getArtist answers for its id.
void getArtists(Call& c) {
  auto found = shelf(c);
  if (!found) return;
  const auto& list = found->artists;
  const int books = static_cast<int>(found->books.size());
  c.out.begin("artists");
  c.out.attr("ignoredArticles", "");
  auto letters = byLetter(list, [](const ArtistRow& a) -> std::string_view { return a.name; });
  const std::string booksLetter = indexLetter(kBooksArtistName);
  // Creates the letter if no artist has it. Without this entry writeIndexes would never call the
  // function below for that letter, and the audiobooks would be missing from the list.
  if (books > 0) letters[booksLetter];
  writeIndexes(c, letters, [&](const std::string& letter, const auto& entries) {
    for (const auto* a : entries) writeArtist(c.out, "", *a);
    // Comes after the artists of the same letter, not in its alphabetical place among them.
    if (books > 0 && letter == booksLetter) writeBooksArtist(c.out, "", books);
  });
  c.out.end();
}

void getArtist(Call& c) {
  auto id = idParam(c);
  if (!id) return;
  // The audiobooks' artist has no row to look up, so it is handled before artistPage; its albums
  // are the books.
  if (id->kind == IdKind::BooksArtist) {
    auto books = c.app.lib.Audiobooks(c.req.stop);
    if (!books) return (void)c.failWith(books.error());
    c.out.begin("artist");
    c.out.attr("id", kBooksArtistId);
    c.out.attr("name", kBooksArtistName);
    c.out.attr("albumCount", static_cast<std::int64_t>(books->size()));
    c.out.list("album");
    for (const auto& b : *books) writeBook(c.out, "", b, true);
    c.out.endList();
    c.out.end();
    return;
  }
  if (id->kind != IdKind::Artist) return notFound(c, "Diese Kennung ist kein Künstler.");
  auto a = artistPage(c, *id);
  if (!a) return;
  c.out.begin("artist");
  c.out.attr("id", artistId(a->name));
  c.out.attr("name", a->name);
  // Taken from the list written below, so the number and the entries agree.
  c.out.attr("albumCount", static_cast<std::int64_t>(a->albums.size()));
  c.out.list("album");
  for (const auto& row : a->albums) writeAlbum(c.out, "", row, true);
  c.out.endList();
  c.out.end();
}

// A book is answered in the form of an album, with its chapters as songs, so a client needs no
// separate handling for it.
void getAlbum(Call& c) {
  auto id = idParam(c);
  if (!id) return;
  if (id->kind == IdKind::Book) {
    auto b = bookPage(c, *id);
    if (!b) return;
    // The final false leaves the element open: the songs go inside it, and the end() after the
    // list closes it.
    writeBook(c.out, "album", b->book, true, false);
    c.out.list("song");
    for (const auto& ch : b->chapters) writeChapter(c.out, "", ch);
    c.out.endList();
    c.out.end();
    return;
  }
  if (id->kind != IdKind::Album) return notFound(c, "Diese Kennung ist kein Album.");
  auto a = albumPage(c, *id);
  if (!a) return;
  // albumPage gives the songs and the names; the album's own grouped row takes a second query.
  auto rows = albums(c, "WHERE album=? AND album_artist=? GROUP BY album,album_artist",
                     {Value(a->title), Value(a->artist)});
  if (!rows) return (void)c.failWith(rows.error());
  // Catches an album without tracks, which albumPage lets through, and one whose last track was
  // removed between the two queries.
  if (rows->empty()) return notFound(c, "Dieses Album gibt es nicht.");
  writeAlbum(c.out, "album", rows->front(), true, false);
  c.out.list("song");
  for (const auto& s : a->songs) writeSong(c.out, "", s);
  c.out.endList();
  c.out.end();
}

// Tracks and chapters live in different tables, and the id's kind chooses between them. A missing
// track shows as an empty list, a missing chapter as a not-found error, so each branch has its own
// test for the same answer.
void getSong(Call& c) {
  auto id = idParam(c);
  if (!id) return;
  if (id->kind == IdKind::Track) {
    auto list = songs(c, "WHERE id=?", {Value(id->number)});
    if (!list) return (void)c.failWith(list.error());
    if (list->empty()) return notFound(c, "Diesen Titel gibt es nicht.");
    return writeSong(c.out, "song", list->front());
  }
  if (id->kind == IdKind::Chapter) {
    auto ch = chapter(c, id->number);
    if (!ch) {
      if (ch.error().isNotFound()) return notFound(c, "Dieses Kapitel gibt es nicht.");
      return (void)c.failWith(ch.error());
    }
    return writeChapter(c.out, "song", *ch);
  }
  notFound(c, "Diese Kennung ist kein Titel.");
}

void getGenres(Call& c) {
  struct Genre {
    std::string name;
    std::int64_t songs = 0;
    std::int64_t albums = 0;
  };
  // Rows are collected before any output, so a query that fails midway is reported without a
  // partial genre list. The char(0) in the query keeps title and artist apart when albums are
  // counted: "ab" by "c" and "a" by "bc" would otherwise both read "abc" and count once. Tracks
  // without a genre are left out.
  std::vector<Genre> list;
  auto st = c.app.db.query(
      c.req.stop,
      "SELECT genre,COUNT(*),COUNT(DISTINCT album||char(0)||album_artist) FROM tracks WHERE "
      "genre<>'' GROUP BY genre ORDER BY genre COLLATE NOCASE",
      {}, [&list](const musicdb::Row& row) {
        list.push_back({row.text(0), row.int64(1), row.int64(2)});
        return core::ok();
      });
  if (!st) return (void)c.failWith(st.error());
  c.out.begin("genres");
  c.out.list("genre");
  for (const auto& g : list) {
    c.out.item();
    c.out.attr("songCount", g.songs);
    c.out.attr("albumCount", g.albums);
    // The name is the element's text, while the counts are attributes.
    c.out.text(g.name);
    c.out.end();
  }
  c.out.endList();
  c.out.end();
}

}  // namespace musicsubsonic
