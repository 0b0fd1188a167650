// The page: the escaping helpers, the page model that home and settings build for each view
// over a real database, and the rendered document (hostile values, card links that must lead
// back to what they name, the compilation album card).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "musicdb/database.hpp"
#include "musiclib/library.hpp"
#include "musicscanner/scanner.hpp"
#include "musicweb/app.hpp"
#include "musicweb/assets.hpp"
#include "musicweb/form.hpp"
#include "musicweb/page.hpp"
#include "musicweb/views/escape.hpp"
#include "musicweb/views/views.hpp"
#include "support/support.hpp"

namespace {

using musicdb::Value;
using namespace musicweb;

// Counts matches that do not overlap, since the search goes on behind each hit. needle must not be
// empty: an empty one is found at the same place again and the loop would not end.
std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos;
       at = hay.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// unescapeAttr undoes the character references the page writes into attribute values.
std::string unescapeAttr(std::string_view s) {
  std::string out;
  static constexpr std::pair<std::string_view, char> refs[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
  // One pass from left to right that never looks at its own output: &amp;lt; becomes &lt; and not
  // <. Repeated replacing would decode twice and hide an escaping error.
  for (std::size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (const auto& [ref, c] : refs) {
      // substr is cut at the end of s, so a reference broken off there just does not match and is
      // copied as it is.
      if (s.substr(i, ref.size()) == ref) {
        out.push_back(c);
        i += ref.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(s[i++]);
  }
  return out;
}

// attrAfter returns the raw value of the first attribute that starts right after marker, up to
// the closing quote.
std::string attrAfter(std::string_view html, std::string_view marker, char quote = '"') {
  std::size_t at = html.find(marker);
  if (at == std::string_view::npos) return {};
  at += marker.size();
  // The marker may end inside the value, as with artist=Various below; the rest up to the quote is
  // returned. Without a closing quote that is the rest of the page.
  std::size_t end = html.find(quote, at);
  return std::string(html.substr(at, end - at));
}

TEST(Escape, Contexts) {
  using namespace musicweb::views;
  struct Case {
    const char* name;
    std::string (*fn)(std::string_view);
    std::string in;
    std::string want;
  };
  // Quotes pass through text unchanged but are replaced by attr, where they could end the value.
  // In a query a blank becomes +, so a real plus has to become %2B. Other characters are encoded
  // byte by byte: ö is C3 B6 in UTF-8 and gives %C3%B6.
  const Case cases[] = {
      {"text plain", text, "Abba – Waterloo", "Abba – Waterloo"},
      {"text markup", text, "<b>&\"'", "&lt;b&gt;&amp;\"'"},
      {"attr quotes", attr, "a\"b'c<d>&", "a&#34;b&#39;c&lt;d&gt;&amp;"},
      {"query blank and ampersand", query, "Tom & Jerry/1", "Tom+%26+Jerry%2F1"},
      {"query unreserved kept", query, "a-b_c.d~e", "a-b_c.d~e"},
      {"query utf-8 bytes", query, "Hörbuch", "H%C3%B6rbuch"},
      {"query quotes and plus", query, "'\"+#?=", "%27%22%2B%23%3F%3D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fn(c.in), c.want);
  }

  std::string out;
  appendNumber(out, -4);
  out += ',';
  // This is 2^53 + 1, the first whole number a double cannot hold; a detour through floating point
  // would change the last digit.
  appendNumber(out, 9007199254740993);
  EXPECT_EQ(out, "-4,9007199254740993");

  out.clear();
  // U+2028 and U+2029 are escaped along with <, > and &. The euro sign also starts with the byte
  // E2 and has to stay, so looking at the first byte alone is not enough.
  appendScriptJson(out, "{\"a\":\"</script>&\xE2\x80\xA8\xE2\x80\xA9\xE2\x82\xAC\"}");
  EXPECT_EQ(out, "{\"a\":\"\\u003c/script\\u003e\\u0026\\u2028\\u2029\xE2\x82\xAC\"}");

  // The data attribute is single-quoted: only what can end or confuse it is replaced.
  out.clear();
  appendDataJson(out, "{\"t\":\"it's <a> & \\\"b\\\"\"}");
  EXPECT_EQ(out, "{\"t\":\"it&#39;s &lt;a> &amp; \\\"b\\\"\"}");
}

// A hostile track survives the trip through the data attribute byte for byte.
TEST(Escape, TrackRecordRoundTripsThroughDataAttribute) {
  musiclib::Track t;
  t.ID = 7;
  t.Title = "</script><script>alert(1)</script>";
  t.Artist = "Guns N' Roses & \"Friends\"";
  // The literal is split because b is a hex digit: written together, \xA8b would be read as one
  // escape. The three bytes are U+2028, a line separator.
  t.Album =
      "a\xE2\x80\xA8"
      "b";
  std::string attrText;
  attrText = "x";  // appended after what is already there
  views::appendDataRecord(attrText, t);
  ASSERT_EQ(attrText[0], 'x');
  attrText.erase(0, 1);
  EXPECT_EQ(attrText.find('\''), std::string::npos);
  EXPECT_EQ(attrText.find('<'), std::string::npos);
  // Unescaping must give exactly the plain record, which is what a browser hands to the script.
  EXPECT_EQ(unescapeAttr(attrText), views::recordJSON(t));
}

// Holds the columns the page tests vary. fill() sets them by position, so a new field put in the
// middle would shift the values behind it.
struct TrackRow {
  std::int64_t id;
  std::string title;
  std::string artist;
  std::string albumArtist;
  std::string album;
  std::string cover;
  bool favorite;
};

// Builds the application without a server: database, library service, scanner, then App, each from
// objects made before it. Tests look either at the page model from model() or at the rendered
// reply from get(), both for a query string under the root path.
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = musicdb::Open(dir_.join("data/library.db"));
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
    lib_ = std::make_unique<musiclib::Service>(*db_);
    cfg_ = config::defaults();
    // These folders need not exist, because nothing here starts a scan. They appear in the
    // settings page, where the blanks and the quoted ffprobe path put the escaping to the test.
    cfg_.Libraries = {"/srv/music", "/home/me/Musik mit Leerzeichen"};
    cfg_.AudiobookLibraries = {"/srv/books"};
    cfg_.ListenAddress = "127.0.0.1:9999";
    cfg_.FFmpegPath = "/opt/ff/ffmpeg";
    cfg_.FFprobePath = "/opt/ff/ffprobe \"quoted\"";
    scanner_ = std::make_unique<musicscanner::Scanner>(*db_, cfg_, logging::discardLogger());
    app_ = std::make_unique<App>(*lib_, *db_, *scanner_, cfg_, dir_.join("config.toml"),
                                 logging::discardLogger(), Options{});
  }

  void exec(std::string_view sql, std::initializer_list<Value> params = {}) {
    auto r = db_->exec({}, sql, params);
    ASSERT_TRUE(r.has_value()) << r.error().message() << "\n" << sql;
  }

  // Derives the path from the id, so each id gives a different file. Each track lasts 61 seconds,
  // which makes two of them 2:02 in the totals.
  void addTrack(const TrackRow& t) {
    const std::string path = "/srv/music/" + std::to_string(t.id) + ".mp3";
    exec(
        "INSERT INTO tracks(id,path,filename,title,artist,album_artist,album,cover,favorite,"
        "duration,size,modified_at,added_at) VALUES(?,?,?,?,?,?,?,?,?,61,1,1,1)",
        {Value(t.id), Value(std::string_view(path)), Value(std::string_view("x.mp3")),
         Value(std::string_view(t.title)), Value(std::string_view(t.artist)),
         Value(std::string_view(t.albumArtist)), Value(std::string_view(t.album)),
         Value(std::string_view(t.cover)), Value(std::int64_t{t.favorite ? 1 : 0})});
  }

  // The file name is also the chapter title. 3725 seconds are 1 hour, 2 minutes and 5 seconds,
  // shown as 1:02:05.
  void addChapter(std::int64_t id, std::string_view book, std::string_view title,
                  std::string_view file) {
    const std::string path = std::string(book) + "/" + std::string(file);
    exec(
        "INSERT INTO audiobook_chapters(id,path,filename,book_path,book_title,title,duration,"
        "size,modified_at) VALUES(?,?,?,?,?,?,3725,1,1)",
        {Value(id), Value(std::string_view(path)), Value(file), Value(book), Value(title),
         Value(file)});
  }

  // A small library: one band album (track 1 without a cover), a compilation whose tracks
  // carry their own artists, a hostile title, two books and a playlist.
  void fill() {
    addTrack({1, "Intro", "Band", "Band", "Debut", "", false});
    addTrack({2, "Song", "Band", "Band", "Debut", "/covers/2.jpg", true});
    addTrack({3, "Eins", "Anna", "Various Artists", "Hits 2020", "", false});
    addTrack({4, "Zwei", "Bert", "Various Artists", "Hits 2020", "/covers/4.jpg", false});
    addTrack({5, "Drei", "Anna", "Anna", "Solo", "", true});
    addTrack({6, "</script><script>alert(1)</script>", "Evil \"Quote\" & 'Co'", "Evil",
              "<b>Bold</b>", "", false});
    // Chapter 10 gets the smaller id, and as text it would also sort before chapter 2. Only a
    // numeric reading of the names puts 2 first.
    addChapter(10, kBook, "Mein \"Buch\"", "Kapitel 10.mp3");
    addChapter(11, kBook, "Mein \"Buch\"", "Kapitel 2.mp3");
    addChapter(12, "/srv/books/Other", "Other", "01.mp3");
    exec("INSERT INTO playlists(id,name,created_at) VALUES(1,'Road trip',1)");
    // Positions run against the ids: track 5 comes first, then track 2.
    exec("INSERT INTO playlist_tracks(playlist_id,track_id,position) VALUES(1,5,0),(1,2,1)");
  }

  // Stops before rendering, so a test can count rows and see a failed query as an error. query
  // must already be URL-encoded.
  core::Result<page> model(std::string query) {
    Request req;
    req.method = "GET";
    req.path = "/";
    req.rawQuery = std::move(query);
    req.target = "/?" + req.rawQuery;
    return homePage(*app_, req);
  }

  // No stream is attached, so the complete page ends up in rep.body.
  Reply get(std::string query, bool navigationHeader = false) {
    Request req;
    req.method = "GET";
    req.path = "/";
    req.rawQuery = std::move(query);
    req.target = "/?" + req.rawQuery;
    if (navigationHeader) req.headers.emplace_back("X-Requested-With", "QuaverDeck");
    Reply rep;
    home(*app_, req, rep);
    return rep;
  }

  // Combines blanks, both kinds of quotes, an ampersand and a plus, each with a special meaning in
  // an attribute or a query string.
  static constexpr std::string_view kBook = "/srv/books/Tom & Jerry's \"Best\" + Co";

  // Members are destroyed in reverse order: App goes before the objects it was built from, and the
  // database before the folder that holds its file.
  testsupport::TempDir dir_;
  std::unique_ptr<musicdb::Database> db_;
  std::unique_ptr<musiclib::Service> lib_;
  config::Config cfg_;
  std::unique_ptr<musicscanner::Scanner> scanner_;
  std::unique_ptr<App> app_;
};

TEST_F(PageTest, ModelPerView) {
  fill();
  struct Case {
    const char* query;
    std::string view;
    std::string title;
    std::size_t tracks;
    std::size_t albums;
    std::size_t chapters;
    std::int64_t playlistID;
    int statsTracks;
  };
  // The view name is kept as given; Audiobooks with a capital is not the book view and gets the
  // music model. The favourites model still holds all 6 tracks, as the choice is made in
  // rendering. Anna has tracks 3 and 5 by track artist. A playlist id that is no number becomes 0,
  // while one beyond 64 bits is held at the nearest limit. Stats stay 0 in the book and playlist
  // views although the library has tracks.
  const Case cases[] = {
      {"", "albums", "Bibliothek", 6, 4, 0, 0, 6},
      {"view=tracks", "tracks", "Bibliothek", 6, 4, 0, 0, 6},
      {"view=favorites", "favorites", "Bibliothek", 6, 4, 0, 0, 6},
      {"view=Audiobooks", "Audiobooks", "Bibliothek", 6, 4, 0, 0, 6},
      {"view=nonsense&q=song", "nonsense", "Bibliothek", 1, 4, 0, 0, 6},
      {"view=tracks&artist=Anna", "tracks", "Bibliothek", 2, 4, 0, 0, 6},
      {"view=tracks&q=zwei&q=eins", "tracks", "Bibliothek", 1, 4, 0, 0, 6},
      {"view=audiobooks", "audiobooks", "Hörbücher", 0, 0, 0, 0, 0},
      {"view=audiobooks&book=%2Fnowhere", "audiobooks", "Hörbücher", 0, 0, 0, 0, 0},
      {"view=audiobooks&book=%2Fsrv%2Fbooks%2FOther", "audiobooks", "Hörbücher", 0, 0, 1, 0, 0},
      {"view=playlists", "playlists", "Playlisten", 0, 0, 0, 0, 0},
      {"view=playlists&playlist=1", "playlists", "Playlisten", 2, 0, 0, 1, 0},
      {"view=playlists&playlist=abc", "playlists", "Playlisten", 0, 0, 0, 0, 0},
      {"view=playlists&playlist=-4", "playlists", "Playlisten", 0, 0, 0, -4, 0},
      {"view=playlists&playlist=99999999999999999999", "playlists", "Playlisten", 0, 0, 0,
       INT64_MAX, 0},
      {"view=playlists&playlist=-99999999999999999999", "playlists", "Playlisten", 0, 0, 0,
       INT64_MIN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto p = model(c.query);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->View, c.view);
    EXPECT_EQ(p->Title, c.title);
    EXPECT_EQ(p->Tracks.size(), c.tracks);
    EXPECT_EQ(p->Albums.size(), c.albums);
    EXPECT_EQ(p->Chapters.size(), c.chapters);
    EXPECT_EQ(p->PlaylistID, c.playlistID);
    EXPECT_EQ(p->Stats.Tracks, c.statsTracks);
    EXPECT_FALSE(p->Scanning);
  }

  // An unknown book is no error: its path is kept, the chapter list is empty and both books are
  // still listed. The playlist from fill() is not loaded for this view.
  auto books = model("view=audiobooks&book=%2Fnowhere");
  ASSERT_TRUE(books.has_value());
  EXPECT_EQ(books->Book, "/nowhere");
  EXPECT_EQ(books->Audiobooks.size(), 2u);
  EXPECT_TRUE(books->Playlists.empty());
  // The book grid searches book and chapter titles; a book page ignores the search.
  auto found = model("view=audiobooks&q=KAPITEL+2");
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->Audiobooks.size(), 1u);
  EXPECT_EQ(found->Audiobooks[0].Title, "Mein \"Buch\"");
  auto inBook = model("view=audiobooks&q=nothing&book=%2Fsrv%2Fbooks%2FOther");
  ASSERT_TRUE(inBook.has_value());
  EXPECT_EQ(inBook->Audiobooks.size(), 2u);
  EXPECT_EQ(inBook->Chapters.size(), 1u);

  // Search, artist and album are kept as given, blanks included.
  auto lib = model("view=tracks&q=+ei+&artist=Anna");
  ASSERT_TRUE(lib.has_value());
  EXPECT_EQ(lib->Search, " ei ");
  EXPECT_EQ(lib->Artist, "Anna");
}

// With an album named, the artist is the album artist: a compilation opens with all of its
// tracks, and its card shows the cover of a track that has one.
TEST_F(PageTest, CompilationAlbumCard) {
  fill();
  auto grid = get("");
  ASSERT_EQ(grid.status, 200);
  // The marker ends in the middle of the address, so link holds the rest of it. It is compared in
  // its escaped form, with + for the blank.
  const std::string link =
      attrAfter(grid.body, "<a class=\"card\" href=\"/?view=tracks&amp;artist=Various");
  EXPECT_EQ(link, "+Artists&amp;album=Hits+2020");
  // Cover addresses carry a version of the cover file, so a replaced cover is fetched anew.
  EXPECT_NE(grid.body.find("<img src=\"/cover/4?v="), std::string::npos);
  EXPECT_NE(grid.body.find("<img src=\"/cover/2?v="), std::string::npos) << "not the smallest id";
  // Tracks 1 and 3 have no cover. The question mark keeps the search from matching longer ids such
  // as 10.
  EXPECT_EQ(grid.body.find("/cover/1?"), std::string::npos);
  EXPECT_EQ(grid.body.find("/cover/3?"), std::string::npos);

  auto album = model("view=tracks&artist=Various+Artists&album=Hits+2020");
  ASSERT_TRUE(album.has_value());
  ASSERT_EQ(album->Tracks.size(), 2u);
  EXPECT_EQ(album->Tracks[0].Artist, "Anna");
  EXPECT_EQ(album->Tracks[1].Artist, "Bert");
  // The album artist must match exactly: Anna's own album "Solo" is not a compilation track.
  auto wrong = model("view=tracks&artist=Anna&album=Hits+2020");
  ASSERT_TRUE(wrong.has_value());
  EXPECT_TRUE(wrong->Tracks.empty());
  // Without an album the artist stays the track artist.
  auto byArtist = model("view=tracks&artist=Various+Artists");
  ASSERT_TRUE(byArtist.has_value());
  EXPECT_TRUE(byArtist->Tracks.empty());

  // The grid's search filters the albums by title or album artist, in any case, and a
  // searched grid still names covered tracks.
  auto searched = get("q=VARIOUS");
  EXPECT_NE(searched.body.find("<img src=\"/cover/4?v="), std::string::npos);
  EXPECT_EQ(searched.body.find("/cover/2?"), std::string::npos);
  EXPECT_EQ(count(searched.body, "<a class=\"card\""), 1u);
  auto byTitle = model("q=deb");
  ASSERT_TRUE(byTitle.has_value());
  ASSERT_EQ(byTitle->Albums.size(), 1u);
  EXPECT_EQ(byTitle->Albums[0].Title, "Debut");
  // %25 decodes to a single percent sign, which SQL LIKE would take as matching any text. No card
  // may appear, so the sign has to be searched for literally.
  auto none = get("q=%25");
  EXPECT_EQ(count(none.body, "<a class=\"card\""), 0u);
  EXPECT_NE(none.body.find("<p class=\"empty\">Keine Treffer für „%“</p>"), std::string::npos);

  auto page = get("view=tracks&artist=Various+Artists&album=Hits+2020");
  EXPECT_NE(page.body.find("<h1>Hits 2020</h1><p class=\"album-meta\"><a "
                           "href=\"/?view=artists&amp;artist=Various+Artists\">Various Artists</a>"
                           "</p><p class=\"album-facts\">2 Titel · "),
            std::string::npos);
  EXPECT_EQ(count(page.body, "<div class=\"track\">"), 2u);
  EXPECT_EQ(count(page.body, "onclick=\"playAll()\">Alle abspielen</button>"), 1u);
}

TEST_F(PageTest, AlbumPageShowsNumbersDiscsAndFacts) {
  fill();
  // Debut becomes a double album: track 1 on the first disc, track 2 on the second.
  exec("UPDATE tracks SET disc_number=1,track_number=1,year=1999 WHERE id=1");
  exec("UPDATE tracks SET disc_number=2,track_number=1,year=1999 WHERE id=2");
  auto rep = get("view=tracks&artist=Band&album=Debut");
  ASSERT_EQ(rep.status, 200);
  const std::string& html = rep.body;
  // find() returns npos, the largest value, for missing text. In the order checks below a missing
  // left-hand text therefore fails too.
  const auto at = [&](const std::string& s) { return html.find(s); };
  EXPECT_NE(at("<img src=\"/cover/2?v="), std::string::npos);  // the first track with a cover
  // Two tracks of 61 seconds make 122 seconds, 2:02. Both carry the year 1999, and the heading
  // names it once.
  EXPECT_NE(at("Band</a> · <span class=\"year\">1999</span></p><p class=\"album-facts\">2 Titel · 2:02</p>"),
            std::string::npos);
  EXPECT_NE(at(">Alle abspielen</button>"), std::string::npos);
  EXPECT_NE(at("onclick=\"playShuffled()\">"), std::string::npos);
  EXPECT_NE(at("function setupMetadataPanel"), std::string::npos);  // its panel's script
  EXPECT_EQ(at("function setupSettingsPage"), std::string::npos);
  ASSERT_NE(at("<h2 class=\"disc\">CD 1</h2>"), std::string::npos);
  EXPECT_LT(at("<h2 class=\"disc\">CD 1</h2>"), at("<b>Intro</b>"));
  EXPECT_LT(at("<b>Intro</b>"), at("<h2 class=\"disc\">CD 2</h2>"));
  EXPECT_LT(at("<h2 class=\"disc\">CD 2</h2>"), at("<b>Song</b>"));
  // The number is the one on the disc: both tracks are number 1, where a running count would give
  // 1 and 2.
  EXPECT_EQ(count(html, "<div class=\"track\"><i class=\"no\">1</i>"), 2u);

  // One disc: no headings.
  exec("UPDATE tracks SET disc_number=1 WHERE id=2");
  EXPECT_EQ(get("view=tracks&artist=Band&album=Debut").body.find("class=\"disc\""),
            std::string::npos);
}

TEST_F(PageTest, HostileValuesStayInert) {
  fill();
  // Decodes to </script>, which finds only track 6, whose title holds it.
  auto rep = get("view=tracks&q=%3C%2Fscript%3E");
  ASSERT_EQ(rep.status, 200);
  const std::string& html = rep.body;
  // Only the page's own script elements exist, and the title never appears raw.
  std::size_t scripts = 0;
  // The settings page's scripts and the metadata panel's come with their own pages only.
  for (const char* name : {"library.js", "views.js", "app.js"}) {
    if (findAsset(name) != nullptr) ++scripts;
  }
  // One element for each asset found and one more. The matching count of closing tags shows that
  // no value opened a script or ended one early.
  EXPECT_EQ(count(html, "<script"), scripts + 1);
  EXPECT_EQ(count(html, "</script>"), scripts + 1);
  EXPECT_EQ(html.find("function setupSettingsPage"), std::string::npos);
  EXPECT_EQ(html.find("function setupMetadataPanel"), std::string::npos);
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_NE(html.find("<b>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</b>"),
            std::string::npos);
  EXPECT_NE(html.find("<span>&lt;b&gt;Bold&lt;/b&gt;</span>"), std::string::npos);
  EXPECT_NE(html.find("value=\"&lt;/script&gt;\""), std::string::npos);

  // The play button's record reads back as the track's JSON.
  const std::string data = attrAfter(html, "<button data-track='", '\'');
  ASSERT_FALSE(data.empty());
  auto p = model("view=tracks&q=%3C%2Fscript%3E");
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->Tracks.size(), 1u);
  EXPECT_EQ(unescapeAttr(data), views::recordJSON(p->Tracks[0]));
}

// A book path with blanks, quotes, '&' and '+' goes out in the card link and comes back as the
// same book.
TEST_F(PageTest, BookLinkRoundTrips) {
  fill();
  auto grid = get("view=audiobooks");
  ASSERT_EQ(grid.status, 200);
  EXPECT_NE(grid.body.find("<h1>Hörbücher</h1>"), std::string::npos);
  // Decodes in the order a browser does: first the character references, then, in the next steps,
  // the URL encoding. The marker ends after the question mark, so href is a plain query string
  // that model() and get() accept.
  const std::string href = unescapeAttr(attrAfter(grid.body, "<a class=\"card\" href=\"/?"));
  ASSERT_FALSE(href.empty());
  EXPECT_EQ(href.find('"'), std::string::npos);
  EXPECT_EQ(parseURLEncoded(href).value("book"), kBook);

  auto book = model(href);
  ASSERT_TRUE(book.has_value());
  EXPECT_EQ(book->Book, kBook);
  ASSERT_EQ(book->Chapters.size(), 2u);
  // Id 11 comes before id 10: the chapters follow the number in the name.
  EXPECT_EQ(book->Chapters[0].Filename, "Kapitel 2.mp3");

  auto rep = get(href);
  EXPECT_NE(rep.body.find("<h1>Mein \"Buch\"</h1>"), std::string::npos);
  EXPECT_EQ(count(rep.body, "data-chapter='"), 2u);
  EXPECT_NE(rep.body.find("<span>1:02:05</span>"), std::string::npos);
  EXPECT_NE(rep.body.find("← Alle Hörbücher"), std::string::npos);
  // The chapter queue is also handed to the script at a full load.
  EXPECT_NE(rep.body.find("var QD_PAGE={\"chapters\":[{\"id\":11,"), std::string::npos);
}

TEST_F(PageTest, ViewsShowWhatTheyShould) {
  fill();
  struct Case {
    const char* query;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // An absent text would show up if a view listed too much: favorite(1,this) on the favourites
  // page would mean that a track not marked as favourite was listed. removeFromPlaylist(1,5) names
  // the playlist and then the track. Playlist 42 does not exist and still gives 200, with an empty
  // heading and the notice for an empty list.
  const Case cases[] = {
      {"",
       {"<h1>Alben</h1>", "6 Titel · 4 Künstler · 4 Alben", "<section class=\"grid\">",
        "Various Artists · 2 Titel", "name=\"view\" value=\"albums\""},
       {"<div class=\"track\">"}},
      {"view=tracks", {"<h1>Alle Titel</h1>", "onclick=\"favorite(2,this)\""}, {"class=\"grid\""}},
      {"view=favorites",
       {"<h1>Favoriten</h1>", "<button class=\"fav on\" onclick=\"favorite(2,this)\">"},
       {"favorite(1,this)", "Keine passenden Titel"}},
      {"view=tracks&q=nothing-matches", {"Keine Treffer für „nothing-matches“"}, {}},
      {"view=tracks&q=%3Ci%3E", {"Keine Treffer für „&lt;i&gt;“"}, {}},
      {"view=tracks&album=Nothing", {"Keine passenden Titel gefunden."}, {}},
      {"view=artists",
       {"<h1>Künstler</h1>", "href=\"/?view=artists&amp;artist=Various+Artists\"",
        "Various Artists</b><small>1 Album</small>"},
       {"<div class=\"track\">", "class=\"grid\""}},
      {"view=artists&artist=Various+Artists",
       {"<h1>Various Artists</h1>", "← Alle Künstler", "<section class=\"grid\">",
        "Hits 2020</b>"},
       {"Debut</b>"}},
      {"view=artists&artist=Nobody", {"Keine Alben dieses Künstlers gefunden."}, {}},
      {"view=playlists",
       {"<h1>Playlisten</h1>", "id=\"create-playlist\"", "Road trip</b><small>2 Titel · 2:02",
        "href=\"/?view=playlists&amp;playlist=1\""},
       {"Noch keine Playlisten"}},
      {"view=playlists&playlist=1",
       {"<h1>Road trip</h1>", "deletePlaylist(1)", "removeFromPlaylist(1,5)", "Anna · Solo",
        "← Alle Playlisten"},
       {"id=\"create-playlist\"", "<div class=\"track\">"}},
      {"view=playlists&playlist=42", {"<h1></h1>", "Diese Playlist ist noch leer."}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto rep = get(c.query);
    ASSERT_EQ(rep.status, 200);
    for (const auto& s : c.present) EXPECT_NE(rep.body.find(s), std::string::npos) << s;
    for (const auto& s : c.absent) EXPECT_EQ(rep.body.find(s), std::string::npos) << s;
  }
}

TEST_F(PageTest, EmptyLibraryNotices) {
  EXPECT_NE(get("").body.find("Noch keine Musik gefunden."), std::string::npos);
  // The way to the folder field is one tap.
  EXPECT_NE(get("").body.find("<a class=\"button\" href=\"/settings#library\">"), std::string::npos);
  EXPECT_NE(get("view=artists").body.find("href=\"/settings#library\""), std::string::npos);
  EXPECT_NE(get("view=audiobooks").body.find("Noch keine Hörbücher gefunden."), std::string::npos);
  EXPECT_NE(get("view=playlists").body.find("Noch keine Playlisten vorhanden."), std::string::npos);
}

TEST_F(PageTest, DocumentFrame) {
  auto rep = get("");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.header("Content-Type"), "text/html; charset=utf-8");
  const std::string& html = rep.body;
  for (const char* s :
       {"<html lang=\"de\">", "<meta charset=\"utf-8\">",
        "content=\"width=device-width, initial-scale=1\"", "<title>Bibliothek · quaverdeck</title>",
        "<main>", "id=\"nowTitle\">Nichts läuft<", "id=\"nowArtist\">Wähle einen Titel<",
        "<audio id=\"audio\" preload=\"metadata\"", "id=\"player-volume\"", "value=\"0.8\"",
        ">Scannen</button>", "href=\"/settings\">Einstellungen</a>"}) {
    EXPECT_NE(html.find(s), std::string::npos) << s;
  }
  EXPECT_EQ(count(html, "<main>"), 1u);
  // The assets are inlined whole, and neither can close the element it sits in.
  for (const char* name : {"app.css", "app.js"}) {
    const Asset* a = findAsset(name);
    ASSERT_NE(a, nullptr) << name;
    EXPECT_NE(html.find(a->bytes), std::string::npos) << name;
    // Stricter than one element needs: an asset may not contain </ at all, not even in a string or
    // a comment.
    EXPECT_EQ(a->bytes.find("</"), std::string_view::npos) << name;
  }
}

TEST_F(PageTest, NavigationHeaderGetsTheSameBytes) {
  fill();
  for (const char* q : {"", "view=tracks", "view=audiobooks", "view=playlists&playlist=1"}) {
    SCOPED_TRACE(q);
    // The reply does not depend on the header, so a script that sets it reads the same document as
    // a full load.
    EXPECT_EQ(get(q).body, get(q, true).body);
  }
}

// A stream that keeps what it is sent, or refuses from the first piece on.
class CollectingStream : public BodyStream {
 public:
  explicit CollectingStream(bool refuse = false) : refuse_(refuse) {}
  // Takes the text over and clears it, because a moved-from string has no specified content and
  // the caller may go on filling it. A refused piece is kept as well, so pieces has one entry
  // after the first refusal. The status is noted at the first piece only.
  bool send(const Reply& rep, std::string& text) override {
    if (pieces.empty()) status = rep.status;
    pieces.push_back(std::move(text));
    text.clear();
    return !refuse_;
  }
  std::vector<std::string> pieces;
  int status = 0;

 private:
  bool refuse_;
};

TEST_F(PageTest, LongPagesGoOutInPieces) {
  fill();
  // 8,000 more tracks, all of them in the playlist too: pages of a few megabytes.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i+1 FROM n WHERE i<8099) "
      "INSERT INTO tracks(id,path,filename,title,artist,album_artist,album,duration,size,"
      "modified_at,added_at) SELECT i,'/srv/music/'||i||'.mp3','x.mp3','Titel '||i,'Band',"
      "'Band','Debut',61,1,1,1 FROM n");
  // The first statement made ids 100 to 8099, so these positions all lie behind 0 and 1 from
  // fill().
  exec(
      "INSERT INTO playlist_tracks(playlist_id,track_id,position) SELECT 1,id,id FROM tracks "
      "WHERE id>=100");
  for (const char* q : {"view=tracks", "view=playlists&playlist=1"}) {
    SCOPED_TRACE(q);
    auto p = model(q);
    ASSERT_TRUE(p.has_value());
    const std::string whole = renderPage(*p);

    CollectingStream stream;
    Reply rep;
    rep.stream = &stream;
    render(rep, *p);
    EXPECT_GE(stream.pieces.size(), 2u);
    EXPECT_EQ(stream.status, 200);
    std::string joined;
    for (const auto& piece : stream.pieces) joined += piece;
    // What was not handed to the stream stays in rep.body and belongs at the end.
    joined += rep.body;
    // EXPECT_TRUE keeps a mismatch from printing both texts of several megabytes, as EXPECT_EQ
    // would.
    EXPECT_TRUE(joined == whole);

    // Nobody reads any more: the list stops at the refused piece.
    CollectingStream refusing(true);
    Reply cut;
    cut.stream = &refusing;
    render(cut, *p);
    EXPECT_EQ(refusing.pieces.size(), 1u);
    // The page may still be finished after the refusal, but at less than half its size the list
    // itself must have stopped.
    EXPECT_LT(refusing.pieces[0].size() + cut.body.size(), whole.size() / 2);
  }
}

TEST_F(PageTest, FailingQueryAnswers500) {
  fill();
  // Closing the database under the application makes the next query fail. The error text reaches
  // the body as plain text, recognised by the word closed.
  ASSERT_TRUE(db_->close().has_value());
  for (const char* q : {"", "view=audiobooks", "view=playlists"}) {
    SCOPED_TRACE(q);
    auto rep = get(q);
    EXPECT_EQ(rep.status, 500);
    EXPECT_EQ(rep.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(rep.body.find("closed"), std::string::npos) << rep.body;
  }
}

TEST_F(PageTest, SettingsShowsTheCurrentConfiguration) {
  {
    // cfgMu guards cfg. The block releases it before settings() runs, which would wait for ever if
    // it took the same mutex.
    std::lock_guard lock(app_->cfgMu);
    // Differs from the address set in SetUp(), so the page must read the application's own cfg and
    // not the starting value.
    app_->cfg.ListenAddress = "0.0.0.0:8123";  // a saved change since start
  }
  Request req;
  req.method = "GET";
  req.path = "/settings";
  Reply rep;
  settings(*app_, req, rep);
  ASSERT_EQ(rep.status, 200);
  const std::string& html = rep.body;
  // The line feed after the textarea tag is dropped by HTML parsers, so the first folder starts on
  // the first line. The ffprobe path has its quotes replaced in the value attribute but not in the
  // message, which is text.
  for (const char* s :
       {"<title>Einstellungen · quaverdeck</title>", "data-tab=\"library\"", "data-tab=\"ffmpeg\"",
        "data-tab=\"scan\"", "data-panel=\"ffmpeg\" hidden", "data-panel=\"scan\" hidden",
        "<form method=\"post\" action=\"/settings\">",
        "name=\"libraries\" rows=\"4\">\n/srv/music\n/home/me/Musik mit Leerzeichen\n</textarea>",
        "name=\"audiobook_libraries\" rows=\"4\">\n/srv/books\n</textarea>",
        "name=\"listen_address\" value=\"0.0.0.0:8123\"",
        "readonly data-setting=\"ffprobe_path\" value=\"/opt/ff/ffprobe &#34;quoted&#34;\"",
        "ffprobe nicht gefunden: /opt/ff/ffprobe \"quoted\"", "id=\"settings-scan\"",
        "id=\"scan-title\">Bereit<", "Noch kein Scan gestartet.", "id=\"install-ffmpeg\""}) {
    EXPECT_NE(html.find(s), std::string::npos) << s;
  }
  // The tool paths are shown, never sent back.
  EXPECT_EQ(html.find("name=\"ffprobe_path\""), std::string::npos);
  EXPECT_EQ(html.find("name=\"ffmpeg_path\""), std::string::npos);
  // No scan was started, so neither label of a running scan may appear.
  EXPECT_EQ(html.find(">Scan läuft…</button>"), std::string::npos);
  EXPECT_EQ(html.find("id=\"scan-title\">Scan läuft"), std::string::npos);
}

}  // namespace
