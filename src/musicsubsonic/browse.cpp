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

// folder reads musicFolderId: 0 for all folders, else kMusicFolder or kBooksFolder; an
// unknown folder fails with 70.
std::optional<int> folder(Call& c) {
  auto f = c.integer("musicFolderId", 0, -1, 1000);
  if (!f) return std::nullopt;
  if (*f == 0 || *f == kMusicFolder || *f == kBooksFolder) return static_cast<int>(*f);
  c.fail(kNotFound, "Diesen Musikordner gibt es nicht.");
  return std::nullopt;
}

bool wantsMusic(int f) { return f != kBooksFolder; }
bool wantsBooks(int f) { return f != kMusicFolder; }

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
core::Result<std::vector<AlbumRow>> artistAlbums(Call& c, const std::string& name) {
  auto own = albums(c,
                    "WHERE album_artist=? GROUP BY album,album_artist ORDER BY MAX(year),album "
                    "COLLATE NOCASE",
                    {Value(name)});
  if (!own || !own->empty()) return own;
  return albums(c,
                "GROUP BY album,album_artist HAVING SUM(artist=?)>0 ORDER BY MAX(year),album "
                "COLLATE NOCASE",
                {Value(name)});
}

// Groups names under their index letters, in the order given (already sorted by name).
template <class T, class NameOf>
std::map<std::string, std::vector<const T*>> byLetter(const std::vector<T>& items, NameOf nameOf) {
  std::map<std::string, std::vector<const T*>> out;
  for (const auto& item : items) out[indexLetter(nameOf(item))].push_back(&item);
  return out;
}

void writeMusicDirectoryOfAlbums(Call& c, const std::string& id, const std::string& name,
                                 const std::vector<AlbumRow>& list) {
  c.out.begin("directory");
  c.out.attr("id", id);
  c.out.attr("name", name);
  c.out.list("child");
  for (const auto& a : list) writeAlbum(c.out, "", a, false);
  c.out.endList();
  c.out.end();
}

}  // namespace

void ping(Call&) {}

void getLicense(Call& c) {
  c.out.begin("license");
  c.out.attr("valid", true);
  c.out.end();
}

void getOpenSubsonicExtensions(Call& c) {
  c.out.list("openSubsonicExtensions");
  for (std::string_view name : {"apiKeyAuthentication", "formPost", "transcodeOffset"}) {
    c.out.item();
    c.out.attr("name", name);
    c.out.numbers("versions", {1});
    c.out.end();
  }
  c.out.endList();
}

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
  musicweb::scanNow(c.app, c.req, started);
  if (started.status >= 500) {
    c.fail(kGeneric, "Der Scan konnte nicht gestartet werden.");
    return;
  }
  writeScanStatus(c);
}

void getIndexes(Call& c) {
  const auto f = folder(c);
  if (!f) return;
  std::vector<ArtistRow> list;
  if (wantsMusic(*f)) {
    auto a = artists(c);
    if (!a) return (void)c.failWith(a.error());
    list = std::move(*a);
  }
  std::vector<musiclib::Audiobook> books;
  if (wantsBooks(*f)) {
    auto b = c.app.lib.Audiobooks(c.req.stop);
    if (!b) return (void)c.failWith(b.error());
    books = std::move(*b);
  }
  c.out.begin("indexes");
  c.out.attr("lastModified", std::int64_t{0});
  c.out.attr("ignoredArticles", "");
  // Folder browsing: artists lead to their albums; with the audiobooks, each book is an entry
  // of its own that leads to its chapters.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> letters;
  for (const auto& a : list) letters[indexLetter(a.name)].emplace_back(artistId(a.name), a.name);
  for (const auto& b : books) letters[indexLetter(b.Title)].emplace_back(bookId(b.Path), b.Title);
  c.out.list("index");
  for (const auto& [letter, entries] : letters) {
    c.out.item();
    c.out.attr("name", letter);
    c.out.list("artist");
    for (const auto& [id, name] : entries) {
      c.out.item();
      c.out.attr("id", id);
      c.out.attr("name", name);
      c.out.end();
    }
    c.out.endList();
    c.out.end();
  }
  c.out.endList();
  c.out.end();
}

void getMusicDirectory(Call& c) {
  auto id = idParam(c);
  if (!id) return;
  switch (id->kind) {
    case IdKind::Artist: {
      auto name = artistName(c, id->hash);
      if (c.failed()) return;
      if (!name) return notFound(c, "Diesen Künstler gibt es nicht.");
      auto list = artistAlbums(c, *name);
      if (!list) return (void)c.failWith(list.error());
      return writeMusicDirectoryOfAlbums(c, artistId(*name), *name, *list);
    }
    case IdKind::BooksArtist: {
      auto books = c.app.lib.Audiobooks(c.req.stop);
      if (!books) return (void)c.failWith(books.error());
      c.out.begin("directory");
      c.out.attr("id", kBooksArtistId);
      c.out.attr("name", kBooksArtistName);
      c.out.list("child");
      for (const auto& b : *books) writeBook(c.out, "", b, false);
      c.out.endList();
      c.out.end();
      return;
    }
    case IdKind::Album: {
      auto key = albumKey(c, id->hash);
      if (c.failed()) return;
      if (!key) return notFound(c, "Dieses Album gibt es nicht.");
      auto list = songs(c,
                        "WHERE album=? AND album_artist=? ORDER BY disc_number,track_number,"
                        "title COLLATE NOCASE",
                        {Value(key->first), Value(key->second)});
      if (!list) return (void)c.failWith(list.error());
      c.out.begin("directory");
      c.out.attr("id", albumId(key->first, key->second));
      c.out.attr("parent", artistId(key->second));
      c.out.attr("name", key->first);
      c.out.list("child");
      for (const auto& s : *list) writeSong(c.out, "", s);
      c.out.endList();
      c.out.end();
      return;
    }
    case IdKind::Book: {
      auto b = book(c, id->hash);
      if (!b) return (void)c.failWith(b.error());
      if (!*b) return notFound(c, "Dieses Hörbuch gibt es nicht.");
      auto chapters = bookChapters(c, (*b)->Path);
      if (!chapters) return (void)c.failWith(chapters.error());
      c.out.begin("directory");
      c.out.attr("id", bookId((*b)->Path));
      c.out.attr("parent", kBooksArtistId);
      c.out.attr("name", (*b)->Title);
      c.out.list("child");
      for (const auto& ch : *chapters) writeChapter(c.out, "", ch);
      c.out.endList();
      c.out.end();
      return;
    }
    default:
      return notFound(c, "Diese Kennung ist kein Ordner.");
  }
}

void getArtists(Call& c) {
  const auto f = folder(c);
  if (!f) return;
  std::vector<ArtistRow> list;
  if (wantsMusic(*f)) {
    auto a = artists(c);
    if (!a) return (void)c.failWith(a.error());
    list = std::move(*a);
  }
  int books = 0;
  if (wantsBooks(*f)) {
    auto b = c.app.lib.Audiobooks(c.req.stop);
    if (!b) return (void)c.failWith(b.error());
    books = static_cast<int>(b->size());
  }
  c.out.begin("artists");
  c.out.attr("ignoredArticles", "");
  auto letters = byLetter(list, [](const ArtistRow& a) -> std::string_view { return a.name; });
  const std::string booksLetter = indexLetter(kBooksArtistName);
  if (books > 0) letters[booksLetter];
  c.out.list("index");
  for (const auto& [letter, entries] : letters) {
    c.out.item();
    c.out.attr("name", letter);
    c.out.list("artist");
    for (const auto* a : entries) writeArtist(c.out, "", *a);
    if (books > 0 && letter == booksLetter) writeBooksArtist(c.out, "", books);
    c.out.endList();
    c.out.end();
  }
  c.out.endList();
  c.out.end();
}

void getArtist(Call& c) {
  auto id = idParam(c);
  if (!id) return;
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
  auto name = artistName(c, id->hash);
  if (c.failed()) return;
  if (!name) return notFound(c, "Diesen Künstler gibt es nicht.");
  auto list = artistAlbums(c, *name);
  if (!list) return (void)c.failWith(list.error());
  c.out.begin("artist");
  c.out.attr("id", artistId(*name));
  c.out.attr("name", *name);
  c.out.attr("albumCount", static_cast<std::int64_t>(list->size()));
  c.out.list("album");
  for (const auto& a : *list) writeAlbum(c.out, "", a, true);
  c.out.endList();
  c.out.end();
}

void getAlbum(Call& c) {
  auto id = idParam(c);
  if (!id) return;
  if (id->kind == IdKind::Book) {
    auto b = book(c, id->hash);
    if (!b) return (void)c.failWith(b.error());
    if (!*b) return notFound(c, "Dieses Hörbuch gibt es nicht.");
    auto chapters = bookChapters(c, (*b)->Path);
    if (!chapters) return (void)c.failWith(chapters.error());
    writeBook(c.out, "album", **b, true, false);
    c.out.list("song");
    for (const auto& ch : *chapters) writeChapter(c.out, "", ch);
    c.out.endList();
    c.out.end();
    return;
  }
  if (id->kind != IdKind::Album) return notFound(c, "Diese Kennung ist kein Album.");
  auto key = albumKey(c, id->hash);
  if (c.failed()) return;
  if (!key) return notFound(c, "Dieses Album gibt es nicht.");
  auto rows = albums(c, "WHERE album=? AND album_artist=? GROUP BY album,album_artist",
                     {Value(key->first), Value(key->second)});
  if (!rows) return (void)c.failWith(rows.error());
  if (rows->empty()) return notFound(c, "Dieses Album gibt es nicht.");
  auto list = songs(c,
                    "WHERE album=? AND album_artist=? ORDER BY disc_number,track_number,title "
                    "COLLATE NOCASE",
                    {Value(key->first), Value(key->second)});
  if (!list) return (void)c.failWith(list.error());
  writeAlbum(c.out, "album", rows->front(), true, false);
  c.out.list("song");
  for (const auto& s : *list) writeSong(c.out, "", s);
  c.out.endList();
  c.out.end();
}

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
    c.out.text(g.name);
    c.out.end();
  }
  c.out.endList();
  c.out.end();
}

}  // namespace musicsubsonic
