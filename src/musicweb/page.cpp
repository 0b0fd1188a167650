#include "musicweb/page.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/memory.hpp"
#include "core/unicode.hpp"
#include "musiclib/library.hpp"
#include "musicweb/access_handlers.hpp"
#include "musicweb/app.hpp"
#include "musicweb/form.hpp"
#include "musicweb/respond.hpp"
#include "musicweb/settings_check.hpp"
#include "musicweb/views/views.hpp"

namespace musicweb {
namespace {

// playlistParam reads the "playlist" parameter: a signed decimal id, the nearest 64-bit limit
// when it is out of range, and 0 when it is not a number at all.
std::int64_t playlistParam(std::string_view s) {
  if (auto id = parseID(s)) return *id;
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // Only digits, yet not parsed: beyond the range.
  return negative ? std::numeric_limits<std::int64_t>::min()
                  : std::numeric_limits<std::int64_t>::max();
}

bool scanning(App& app) { return app.scan.Running(); }

core::Status audiobooksPage(App& app, const Request& req, const FormValues& q, page& p) {
  p.Book = q.value("book");
  // The grid can be searched by book and chapter titles; a book page shows its book's title,
  // so it reads the whole list.
  if (p.Book.empty()) p.Search = q.value("q");
  auto books = app.lib.Audiobooks(req.stop, p.Search);
  if (!books) return core::fail(books.error());
  p.Audiobooks = std::move(*books);
  if (!p.Book.empty()) {
    auto chapters = app.lib.AudiobookChapters(req.stop, p.Book);
    if (!chapters) return core::fail(chapters.error());
    p.Chapters = std::move(*chapters);
  } else if (p.Search.empty()) {
    auto resumes = app.lib.ContinueListening(req.stop);
    if (!resumes) return core::fail(resumes.error());
    p.Resumes = std::move(*resumes);
  }
  p.Title = "Hörbücher";
  return core::ok();
}

core::Status playlistsPage(App& app, const Request& req, const FormValues& q, page& p) {
  auto lists = app.lib.Playlists(req.stop);
  if (!lists) return core::fail(lists.error());
  p.Playlists = std::move(*lists);
  p.PlaylistID = playlistParam(q.value("playlist"));
  if (p.PlaylistID > 0) {
    auto tracks = app.lib.PlaylistTracks(req.stop, p.PlaylistID);
    if (!tracks) return core::fail(tracks.error());
    p.Tracks = std::move(*tracks);
  }
  p.Title = "Playlisten";
  return core::ok();
}

// artistsPage fills the artist view: the albums, from which the view lists the album artists
// with their album counts, or with "artist" given only that artist's albums with their covers.
// No track list is read for the list of artists.
core::Status artistsPage(App& app, const Request& req, const FormValues& q, page& p) {
  p.Artist = q.value("artist");
  if (auto stats = app.lib.Stats(req.stop)) p.Stats = *stats;
  auto albums = app.lib.Albums(req.stop);
  if (!albums) return core::fail(albums.error());
  p.Albums = std::move(*albums);
  if (!p.Artist.empty()) {
    std::erase_if(p.Albums, [&](const musiclib::Album& a) { return a.Artist != p.Artist; });
    if (!p.Albums.empty()) {
      if (auto all = app.lib.List(req.stop, "", "", "")) {
        p.AlbumCovers = albumCoverIDs(p.Albums, *all);
      }
    }
  }
  p.Title = "Künstler";
  return core::ok();
}

core::Status libraryPage(App& app, const Request& req, const FormValues& q, page& p) {
  p.Search = q.value("q");
  p.Artist = q.value("artist");
  p.Album = q.value("album");
  // An album is the pair of album title and album artist everywhere else (the grid groups by
  // it, the online lookup updates by it), so with an album named the artist is the album
  // artist: a compilation's card must open its tracks although their own artists differ.
  const bool byAlbum = !p.Album.empty();
  // The statistics come first: without filters their track count is the list's size (a
  // failure leaves them zero and the list sized as it goes). A filtered list is left to grow:
  // sizing an album's dozen tracks for the whole library would touch memory for nothing.
  if (auto stats = app.lib.Stats(req.stop)) p.Stats = *stats;
  const bool whole = p.Search.empty() && p.Artist.empty() && p.Album.empty();
  const auto expected = whole ? static_cast<std::size_t>(std::max(p.Stats.Tracks, 0)) : 0;
  auto tracks =
      app.lib.List(req.stop, p.Search, byAlbum ? std::string_view() : p.Artist, p.Album, expected);
  if (!tracks) return core::fail(tracks.error());
  p.Tracks = std::move(*tracks);
  if (byAlbum && !p.Artist.empty()) {
    std::erase_if(p.Tracks, [&](const musiclib::Track& t) { return t.AlbumArtist != p.Artist; });
  }
  if (auto albums = app.lib.Albums(req.stop)) p.Albums = std::move(*albums);
  // The album grid's search box filters the albums by title or album artist, matched as the
  // track search matches.
  if (p.View == "albums" && !byAlbum && !p.Search.empty()) {
    const std::string needle = core::foldCase(p.Search);
    std::string scratch;
    std::erase_if(p.Albums, [&](const musiclib::Album& a) {
      return !core::containsFolded(a.Title, needle, scratch) &&
             !core::containsFolded(a.Artist, needle, scratch);
    });
  }
  p.Scanning = scanning(app);
  p.Title = "Bibliothek";
  // The grid's images need a track that has a cover; the unfiltered track list already holds
  // one for every album, so only a filtered grid page reads the list once more.
  if (p.View == "albums" && !byAlbum && !p.Albums.empty()) {
    if (p.Search.empty() && p.Artist.empty()) {
      p.AlbumCovers = albumCoverIDs(p.Albums, p.Tracks);
    } else if (auto all = app.lib.List(req.stop, "", "", "")) {
      p.AlbumCovers = albumCoverIDs(p.Albums, *all);
    }
  }
  return core::ok();
}

}  // namespace

std::vector<std::int64_t> albumCoverIDs(const std::vector<musiclib::Album>& albums,
                                        const std::vector<musiclib::Track>& tracks) {
  std::vector<std::int64_t> ids;
  ids.reserve(albums.size());
  // Albums are keyed as the query groups them: album title and album artist, byte for byte,
  // joined by a NUL (which no tag value holds).
  std::unordered_map<std::string, std::size_t> index;
  std::string key;
  auto keyOf = [&key](std::string_view album, std::string_view artist) -> const std::string& {
    key.assign(album);
    key.push_back('\0');
    key.append(artist);
    return key;
  };
  for (std::size_t i = 0; i < albums.size(); ++i) {
    ids.push_back(albums[i].ID);
    if (!albums[i].Cover.empty()) index.emplace(keyOf(albums[i].Title, albums[i].Artist), i);
  }
  if (index.empty()) return ids;
  std::vector<bool> found(albums.size(), false);
  for (const musiclib::Track& t : tracks) {
    if (t.Cover.empty()) continue;
    auto it = index.find(keyOf(t.Album, t.AlbumArtist));
    if (it == index.end()) continue;
    std::size_t i = it->second;
    if (!found[i] || t.ID < ids[i]) ids[i] = t.ID;
    found[i] = true;
  }
  return ids;
}

core::Result<page> homePage(App& app, const Request& req) {
  const FormValues q = parseURLEncoded(req.rawQuery);
  page p;
  p.View = q.value("view");
  if (p.View.empty()) p.View = "albums";
  core::Status st;
  if (p.View == "audiobooks") {
    st = audiobooksPage(app, req, q, p);
  } else if (p.View == "playlists") {
    st = playlistsPage(app, req, q, p);
  } else if (p.View == "artists") {
    st = artistsPage(app, req, q, p);
  } else {
    st = libraryPage(app, req, q, p);
  }
  if (!st) return core::fail(st.error());
  fillAccess(app, p, false);
  return p;
}

page settingsPage(App& app, const Request& req) {
  page p;
  p.Scanning = scanning(app);
  p.Title = "Einstellungen";
  p.View = "settings";
  p.Saved = parseURLEncoded(req.rawQuery).value("saved") == "1";
  {
    std::lock_guard lock(app.cfgMu);
    p.Config = app.cfg.Clone();
    p.ConfigPath = app.configPath;
  }
  std::error_code ec;
  if (auto abs = std::filesystem::absolute(p.ConfigPath, ec); !ec) p.ConfigPath = abs.string();
  // Looked up on every showing, so a tool installed or removed since is reported at once.
  p.FFmpegProblem = toolProblem("ffmpeg", p.Config.FFmpegPath);
  p.FFprobeProblem = toolProblem("ffprobe", p.Config.FFprobePath);
  fillAccess(app, p, true);
  return p;
}

// A page over the whole library briefly needs tens of megabytes for its records (and, without
// a stream to send it through, for its text). The large blocks are unmapped when freed (main
// sets that policy, see core/memory.hpp), the pieces of a streamed page among them; the small
// ones left free afterwards are handed back once such a page is done.
namespace {

constexpr std::size_t kTrimAfterRows = 2000;

}  // namespace

void home(App& app, Request& req, Reply& rep) {
  std::size_t rows = 0;
  {
    auto p = homePage(app, req);
    if (!p) return writeError(rep, 500, p.error().message());
    render(rep, *p);
    rows = p->Tracks.size();
  }
  if (rows >= kTrimAfterRows) core::releaseFreeMemory();
}

void settings(App& app, Request& req, Reply& rep) { render(rep, settingsPage(app, req)); }

namespace {

// expectedSize guesses the page's length from what the view shows: a track row with its record
// takes about 800 bytes, a card about 300. Reserving that much up front keeps a page of the
// whole library from being copied a dozen times while it grows, without holding on to room for
// rows that the view does not show.
std::size_t expectedSize(const page& p) {
  std::size_t n = 32768;
  if (p.View == "audiobooks") return n + p.Audiobooks.size() * 300 + p.Chapters.size() * 800;
  if (p.View == "playlists") return n + p.Playlists.size() * 300 + p.Tracks.size() * 800;
  if (p.View == "settings") return n;
  if (p.View == "artists") return n + p.Albums.size() * 300;
  if (p.View == "albums" && p.Album.empty()) return n + p.Albums.size() * 300;
  return n + p.Tracks.size() * 800;
}

// A piece of a streamed page: about 1,400 track rows. A piece is sent once it has reached
// kPieceBytes at the end of a block of rows, so its buffer is given room for one block more.
// The room is above the size from which blocks are mapped on their own (core/memory.hpp):
// the few buffers a page cycles through are unmapped when it is done, instead of staying with
// the worker's heap.
constexpr std::size_t kPieceBytes = 1024 * 1024;
constexpr std::size_t kPieceRoom = kPieceBytes + 128 * 1024;

}  // namespace

std::string renderPage(const page& p) {
  std::string out;
  out.reserve(expectedSize(p));
  core::adviseHugePages(out.data(), out.capacity());
  views::document(out, p);
  return out;
}

void render(Reply& rep, const page& p) {
  rep.setHeader("Content-Type", "text/html; charset=utf-8");
  rep.status = 200;
  rep.file.reset();
  rep.pieces.clear();
  if (rep.stream == nullptr) {
    rep.body = renderPage(p);
    return;
  }
  // With the server's stream at hand, a long page goes out in pieces of kPieceBytes while the
  // rest is written: the client reads the first rows while later ones are rendered, and the
  // whole text never has to be held. A page shorter than one piece goes out in one reply.
  std::string out;
  out.reserve(std::min(expectedSize(p), kPieceRoom));
  const views::Flush flush = [&rep](std::string& text) {
    if (text.size() < kPieceBytes) return true;
    const bool reading = rep.stream->send(rep, text);
    text.reserve(kPieceRoom);
    return reading;
  };
  views::document(out, p, flush);
  rep.body = std::move(out);
}

}  // namespace musicweb
