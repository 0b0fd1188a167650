// The app interface: the reply writer's two forms, the credential forms as a table, and the
// whole interface over real HTTP on a real database: envelopes, formPost, JSONP, the lock,
// browsing, the marks the page shares, playlists, files and bad input.
#include "musicsubsonic/subsonic.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

#include "musicaccess/access.hpp"
#include "musicmeta/libav.hpp"
#include "musicsubsonic/auth.hpp"
#include "musicsubsonic/ids.hpp"
#include "musicsubsonic/writer.hpp"
#include "musicweb/form.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/support.hpp"
#include "support/web_fixture.hpp"

namespace {

using musicsubsonic::Format;

std::string S(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
}
using musicsubsonic::Out;

TEST(SubsonicWriter, OneTreeTwoForms) {
  auto build = [](Format f) {
    Out o(f);
    musicsubsonic::writeEnvelope(o, true);
    o.begin("album");
    o.attr("id", "al-1");
    o.attr("name", "Böse <b>\"Sachen\"</b> & 'Co'\x01\xff");
    o.attr("songCount", 2);
    o.attr("starred", false);
    o.attr("gain", 1.5);
    o.list("song");  // one entry: still a list in JSON
    o.item();
    o.attr("id", "tr-1");
    o.end();
    o.endList();
    o.list("empty");
    o.endList();
    o.numbers("versions", {1, 2});
    o.end();
    o.begin("genre");
    o.attr("songCount", 3);
    o.text("Rock & Roll");
    o.end();
    return o.take();
  };
  EXPECT_EQ(build(Format::Xml),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<subsonic-response xmlns=\"http://subsonic.org/restapi\" status=\"ok\" "
            "version=\"1.16.1\" type=\"quaverdeck\" serverVersion=\"1.0.0\" openSubsonic=\"true\">"
            "<album id=\"al-1\" name=\"Böse &lt;b&gt;&quot;Sachen&quot;&lt;/b&gt; &amp; "
            "&apos;Co&apos;\xef\xbf\xbd\" songCount=\"2\" starred=\"false\" gain=\"1.5\">"
            "<song id=\"tr-1\"/><versions>1</versions><versions>2</versions></album>"
            "<genre songCount=\"3\">Rock &amp; Roll</genre></subsonic-response>");
  const std::string json = build(Format::Json);
  auto v = boost::json::parse(json);
  const auto& r = v.at("subsonic-response");
  EXPECT_EQ(r.at("status"), "ok");
  EXPECT_EQ(r.at("version"), "1.16.1");
  EXPECT_EQ(r.at("openSubsonic"), true);
  EXPECT_EQ(r.at("album").at("name"), "Böse <b>\"Sachen\"</b> & 'Co'\x01\xef\xbf\xbd");
  EXPECT_EQ(r.at("album").at("song").as_array().size(), 1u);
  EXPECT_TRUE(r.at("album").at("empty").as_array().empty());
  EXPECT_EQ(r.at("album").at("versions").as_array().back(), 2);
  EXPECT_EQ(r.at("album").at("gain"), 1.5);
  EXPECT_EQ(r.at("genre").at("value"), "Rock & Roll");
  // The member order of the envelope is fixed.
  EXPECT_EQ(json.rfind("{\"subsonic-response\":{\"status\":\"ok\",\"version\":\"1.16.1\",\"type\":"
                       "\"quaverdeck\",\"serverVersion\":\"1.0.0\",\"openSubsonic\":true,",
                       0),
            0u);
}

TEST(SubsonicIds, RoundTripAndRefusals) {
  auto t = musicsubsonic::parseId(musicsubsonic::trackId(42));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, musicsubsonic::IdKind::Track);
  EXPECT_EQ(t->number, 42);
  auto a = musicsubsonic::parseId(musicsubsonic::albumId("Debut", "Band"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, musicsubsonic::IdKind::Album);
  // The pair, not the joined text: ("a b","c") and ("a","b c") differ.
  EXPECT_NE(musicsubsonic::albumId("a b", "c"), musicsubsonic::albumId("a", "b c"));
  EXPECT_EQ(musicsubsonic::albumId("Debut", "Band"), musicsubsonic::albumId("Debut", "Band"));
  for (const char* bad : {"", "42", "tr-", "tr-0", "tr--1", "tr-1x", "tr-99999999999999999999",
                          "al-123", "al-0123456789ABCDEF", "xx-1", "ar-hoerbuecherx"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(musicsubsonic::parseId(bad));
  }
}

TEST(SubsonicAuth, CredentialForms) {
  const std::string pw = "Küchenradio 2024";
  const std::string token = musicsubsonic::md5Hex(pw + "s4lt");
  std::string upper = token;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string encHex;
  for (unsigned char ch : pw) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", ch);
    encHex += b;
  }
  static const struct Case {
    const char* name;
    bool passwordSet;
    std::string query;
    int code;  // -1 admitted
  } cases[] = {
      {"plain", true, "u=anna&p=" + pw, -1},
      {"enc hex", true, "u=anna&p=enc:" + encHex, -1},
      {"enc broken hex", true, "u=anna&p=enc:zz", 40},
      {"wrong plain", true, "u=anna&p=falsch", 40},
      {"token", true, "u=anna&t=" + token + "&s=s4lt", -1},
      {"token upper case", true, "u=anna&t=" + upper + "&s=s4lt", -1},
      {"token other salt", true, "u=anna&t=" + token + "&s=other", 40},
      {"token short", true, "u=anna&t=abc&s=s4lt", 40},
      {"token without salt", true, "u=anna&t=" + token, 10},
      {"no user", true, "p=" + pw, 10},
      {"empty user", true, "u=&p=" + pw, 10},
      {"no secret", true, "u=anna", 10},
      {"password and token", true, "u=anna&p=" + pw + "&t=" + token + "&s=s4lt", 43},
      {"api key", true, "apiKey=qdk_good", -1},
      {"api key wrong", true, "apiKey=qdk_bad", 44},
      {"api key and user", true, "apiKey=qdk_good&u=anna", 43},
      {"api key and password", true, "apiKey=qdk_good&p=" + pw, 43},
      {"no password set", false, "u=anna&p=" + pw, 40},
      {"no password set, key", false, "apiKey=qdk_good", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    musicweb::FormValues f;
    // Built field by field: the values hold characters a query string would escape.
    std::string_view rest = c.query;
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
      auto eq = pair.find('=');
      f.add(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
    }
    musicsubsonic::Keyring keys{
        [&]() -> std::optional<std::string> {
          if (!c.passwordSet) return std::nullopt;
          return pw;
        },
        [](std::string_view k) { return k == "qdk_good"; }};
    auto r = musicsubsonic::authenticate(f, keys);
    EXPECT_EQ(r.code, c.code) << r.message;
    if (!c.passwordSet) {
      EXPECT_EQ(r.message, musicsubsonic::kInterfaceOff);
    }
    if (c.code == -1 && c.query.starts_with("u=")) {
      EXPECT_EQ(r.user, "anna");
    }
  }
}

constexpr const char* kPassword = "geheim-123";

class SubsonicWeb : public testsupport::WebApp, public ::testing::Test {
 protected:
  void SetUp() override {
    logRecords = 100;
    ASSERT_NO_FATAL_FAILURE(openDatabase());
    audio = dir.path() + "/a.mp3";
    cover = dir.path() + "/c.jpg";
    testsupport::writeFile(audio, std::string(10000, 'x'));
    testsupport::writeFile(cover, "\xff\xd8\xff\xe0 not much of a picture");
    const std::string rows =
        "INSERT INTO tracks(id,path,filename,title,artist,album_artist,album,genre,year,"
        "track_number,duration,container,size,modified_at,added_at,cover) VALUES"
        "(1,'" + audio + "','a.mp3','Eins','Anna','Band','Debut','Rock',2001,1,60,'mp3',10000,0,100,'" +
        cover + "'),"
        "(2,'/gone/b.mp3','b.mp3','Zwei','Bert','Band','Debut','Rock',2001,2,60,'mp3',1,0,200,''),"
        "(3,'/m/c.mp3','c.mp3','Drei','Anna','Anna','Solo','Pop',1999,1,60,'mp3',1,0,300,'')";
    ASSERT_TRUE(db->exec({}, rows));
    ASSERT_TRUE(db->exec({},
                         "INSERT INTO audiobook_chapters(id,path,filename,book_path,book_title,"
                         "title,duration,container,size,modified_at) VALUES"
                         "(10,'/b/Buch/02.mp3','02.mp3','/b/Buch','Buch','Teil 2',600,'mp3',1,0),"
                         "(11,'/b/Buch/01.mp3','01.mp3','/b/Buch','Buch','Teil 1',600,'mp3',1,0)"));
    musicweb::Options o;
    o.access.cost = {1024, 8, 1};
    ASSERT_NO_FATAL_FAILURE(start(std::move(o)));
  }

  musicaccess::Access& access() {
    if (!lock) {
      musicaccess::Options o;
      o.cost = {1024, 8, 1};
      auto a = musicaccess::Access::Open(*db, musicaccess::passwordFileFor(cfg.DatabasePath), o);
      EXPECT_TRUE(a);
      lock = std::move(*a);
    }
    return *lock;
  }
  void setPassword() { ASSERT_TRUE(access().setPassword(kPassword)); }

  testsupport::HttpResponse get(const std::string& target, testsupport::HttpHeaders h = {}) {
    return testsupport::httpRequest(port, "GET", target, h, "");
  }
  // call sends a JSON request with the password and returns the response element.
  boost::json::value call(const std::string& name, const std::string& query = "") {
    auto r = get("/rest/" + name + "?u=anna&p=" + kPassword + "&f=json" +
                 (query.empty() ? "" : "&" + query));
    EXPECT_EQ(r.status, 200) << name;
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    if (ec) return {};
    return v.at("subsonic-response");
  }
  static int errorCode(const boost::json::value& r) {
    if (!r.is_object() || !r.as_object().contains("error")) return -1;
    return static_cast<int>(r.at("error").at("code").as_int64());
  }
  std::int64_t column(const std::string& sql) {
    std::int64_t v = -1;
    EXPECT_TRUE(db->queryRow({}, sql, {}, [&v](const musicdb::Row& row) {
      v = row.int64(0);
      return core::ok();
    }));
    return v;
  }

  std::string audio, cover;
  std::unique_ptr<musicaccess::Access> lock;
};

TEST_F(SubsonicWeb, OffWithoutPasswordAndOnlyItsOwnCredentialsOpenIt) {
  // No password: every call but the extension list is refused, in German, with HTTP 200.
  auto r = get("/rest/ping.view?u=anna&p=x");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("code=\"40\""), std::string::npos);
  EXPECT_NE(r.body.find("Passwort festlegen"), std::string::npos);
  EXPECT_EQ(errorCode(call("getArtists")), 40);
  EXPECT_EQ(errorCode(call("getOpenSubsonicExtensions")), -1);

  ASSERT_NO_FATAL_FAILURE(setPassword());
  EXPECT_EQ(errorCode(call("ping")), -1);
  EXPECT_EQ(errorCode(call("ping.view")), -1);
  // A browser session or a bearer key is no credential here; only the interface's own forms.
  auto session = access().startSession();
  ASSERT_TRUE(session);
  auto key = access().createKey("Telefon");
  ASSERT_TRUE(key);
  r = get("/rest/ping?f=json", {{"Cookie", "qd_session=" + *session},
                                {"Authorization", "Bearer " + key->secret}});
  EXPECT_NE(r.body.find("\"code\":10"), std::string::npos) << r.body;
  r = get("/rest/ping?f=json&apiKey=" + key->secret);
  EXPECT_NE(r.body.find("\"status\":\"ok\""), std::string::npos) << r.body;
  // Every other route stays locked, also when its path is dressed up as the interface's.
  EXPECT_EQ(get("/api/playlists").status, 401);
  for (const char* sneaky : {"/rest/../settings", "/rest/%2e%2e/settings", "/rest/a/b"}) {
    SCOPED_TRACE(sneaky);
    r = get(sneaky);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("<form"), std::string::npos);
  }

  // formPost: the same call with its parameters in a form body.
  r = testsupport::httpRequest(port, "POST", "/rest/getUser.view",
                               {{"Content-Type", "application/x-www-form-urlencoded"}},
                               std::string("u=anna&p=") + kPassword + "&f=json&username=anna");
  EXPECT_NE(r.body.find("\"username\":\"anna\""), std::string::npos) << r.body;

  // JSONP wraps the reply; a callback that is no plain name is refused.
  r = get(std::string("/rest/ping?u=anna&p=") + kPassword + "&f=jsonp&callback=cb.x_1");
  EXPECT_EQ(r.header("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_TRUE(r.body.starts_with("cb.x_1({\"subsonic-response\":{\"status\":\"ok\""));
  EXPECT_TRUE(r.body.ends_with(");"));
  r = get(std::string("/rest/ping?u=anna&p=") + kPassword + "&f=jsonp&callback=alert(1)//");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_NE(r.body.find("\"code\":10"), std::string::npos);

  // Five wrong passwords close the door for a minute, the right one included.
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(get("/rest/ping?u=anna&p=falsch").body.find("code=\"40\""), std::string::npos);
  }
  auto shut = get(std::string("/rest/ping?f=json&u=anna&p=") + kPassword);
  EXPECT_NE(shut.body.find("Zu viele Fehlversuche"), std::string::npos) << shut.body;
}

TEST_F(SubsonicWeb, BrowsingAndTheAudiobookFolder) {
  ASSERT_NO_FATAL_FAILURE(setPassword());
  auto folders = call("getMusicFolders").at("musicFolders").at("musicFolder").as_array();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[1].at("name"), "Hörbücher");

  auto indexes = call("getArtists").at("artists").at("index").as_array();
  std::vector<std::string> names;
  for (const auto& ix : indexes) {
    for (const auto& a : ix.at("artist").as_array()) names.emplace_back(a.at("name").as_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Anna", "Band", "Hörbücher"}));

  const std::string album = musicsubsonic::albumId("Debut", "Band");
  auto artist = call("getArtist", "id=" + musicsubsonic::artistId("Band")).at("artist");
  ASSERT_EQ(artist.at("album").as_array().size(), 1u);
  EXPECT_EQ(S(artist.at("album").at(0).at("id")), album);
  auto a = call("getAlbum", "id=" + album).at("album");
  EXPECT_EQ(a.at("songCount"), 2);
  EXPECT_EQ(a.at("song").at(0).at("id"), "tr-1");
  EXPECT_EQ(S(a.at("song").at(1).at("artistId")), musicsubsonic::artistId("Bert"));
  // A guest artist's page holds the album they appear on.
  auto bert = call("getArtist", "id=" + musicsubsonic::artistId("Bert")).at("artist");
  EXPECT_EQ(S(bert.at("album").at(0).at("id")), album);

  // Books: one album each, its chapters in the page's order (01 before 02).
  auto books = call("getArtist", "id=ar-hoerbuecher").at("artist").at("album").as_array();
  ASSERT_EQ(books.size(), 1u);
  const std::string bk(books[0].at("id").as_string());
  auto book = call("getAlbum", "id=" + bk).at("album");
  EXPECT_EQ(book.at("song").at(0).at("id"), "ch-11");
  EXPECT_EQ(book.at("song").at(0).at("track"), 1);
  EXPECT_EQ(book.at("song").at(1).at("id"), "ch-10");
  EXPECT_EQ(call("getSong", "id=ch-10").at("song").at("track"), 2);

  // Folder browsing reaches the same things.
  auto dir = call("getMusicDirectory", "id=" + musicsubsonic::artistId("Anna")).at("directory");
  EXPECT_EQ(dir.at("child").at(0).at("isDir"), true);
  auto idx = call("getIndexes", "musicFolderId=2").at("indexes").at("index").as_array();
  ASSERT_EQ(idx.size(), 1u);
  EXPECT_EQ(S(idx[0].at("artist").at(0).at("id")), bk);

  // An empty search pages through everything: tracks in id order, then chapters.
  auto s = call("search3", "query=%22%22&songCount=2&songOffset=2&artistCount=0&albumCount=0")
               .at("searchResult3");
  auto songs = s.at("song").as_array();
  ASSERT_EQ(songs.size(), 2u);
  EXPECT_EQ(songs[0].at("id"), "tr-3");
  EXPECT_EQ(songs[1].at("id"), "ch-10");
  EXPECT_TRUE(s.at("artist").as_array().empty());
  auto found = call("search3", "query=drei").at("searchResult3").at("song").as_array();
  ASSERT_EQ(found.size(), 1u);

  auto list = call("getAlbumList2", "type=alphabeticalByName&size=500").at("albumList2");
  EXPECT_EQ(list.at("album").as_array().size(), 3u);  // Debut, Solo, then the book
  auto byYear = call("getAlbumList2", "type=byYear&fromYear=2010&toYear=1990").at("albumList2");
  EXPECT_EQ(byYear.at("album").at(0).at("name"), "Debut");  // newest first when reversed
  EXPECT_EQ(call("getGenres").at("genres").at("genre").as_array().size(), 2u);
}

TEST_F(SubsonicWeb, MarksArePagesMarks) {
  ASSERT_NO_FATAL_FAILURE(setPassword());
  // star/unstar are the page's favourites; an album stars its tracks.
  EXPECT_EQ(errorCode(call("star", "id=tr-3")), -1);
  EXPECT_EQ(column("SELECT favorite FROM tracks WHERE id=3"), 1);
  EXPECT_EQ(errorCode(call("star", "albumId=" + musicsubsonic::albumId("Debut", "Band"))), -1);
  EXPECT_EQ(column("SELECT SUM(favorite) FROM tracks"), 3);
  auto starred = call("getStarred2").at("starred2");
  EXPECT_EQ(starred.at("song").as_array().size(), 3u);
  EXPECT_EQ(starred.at("album").as_array().size(), 2u);
  EXPECT_EQ(errorCode(call("unstar", "id=tr-1")), -1);
  EXPECT_EQ(column("SELECT favorite FROM tracks WHERE id=1"), 0);
  // Nothing is changed by a request with one bad id among good ones.
  EXPECT_EQ(errorCode(call("unstar", "id=tr-3&id=tr-999")), 70);
  EXPECT_EQ(column("SELECT favorite FROM tracks WHERE id=3"), 1);
  EXPECT_EQ(errorCode(call("star", "id=ch-10")), 0);

  // A stream is not a play; a scrobble is, at the time the app names.
  ASSERT_EQ(get(std::string("/rest/stream?u=anna&p=") + kPassword + "&id=tr-1").status, 200);
  EXPECT_EQ(column("SELECT play_count FROM tracks WHERE id=1"), 0);
  EXPECT_EQ(errorCode(call("scrobble", "id=tr-1&submission=false")), -1);
  EXPECT_EQ(column("SELECT play_count FROM tracks WHERE id=1"), 0);
  EXPECT_EQ(errorCode(call("scrobble", "id=tr-1&time=1700000000000")), -1);
  EXPECT_EQ(column("SELECT play_count FROM tracks WHERE id=1"), 1);
  EXPECT_EQ(column("SELECT last_played FROM tracks WHERE id=1"), 1700000000);
  EXPECT_EQ(errorCode(call("setRating", "id=tr-1&rating=4")), -1);
  EXPECT_EQ(errorCode(call("setRating", "id=tr-1&rating=9")), 0);

  // A bookmark on a chapter is its listening position, in seconds underneath.
  EXPECT_EQ(errorCode(call("createBookmark", "id=ch-10&position=125500")), -1);
  EXPECT_EQ(column("SELECT CAST(playback_position*10 AS INTEGER) FROM audiobook_chapters WHERE id=10"),
            1255);
  auto marks = call("getBookmarks").at("bookmarks").at("bookmark").as_array();
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].at("position"), 125500);
  EXPECT_EQ(marks[0].at("entry").at("id"), "ch-10");
  EXPECT_EQ(errorCode(call("createBookmark", "id=ch-10&position=99999999")), 0);  // past the end
  EXPECT_EQ(errorCode(call("deleteBookmark", "id=ch-10")), -1);
  EXPECT_TRUE(call("getBookmarks").at("bookmarks").at("bookmark").as_array().empty());

  // The play queue survives as saved, vanished entries left out.
  EXPECT_EQ(errorCode(call("savePlayQueue", "id=tr-3&id=ch-11&id=tr-2&current=ch-11&position=5000&c=DSub")), -1);
  ASSERT_TRUE(db->exec({}, "DELETE FROM tracks WHERE id=2"));
  auto q = call("getPlayQueue").at("playQueue");
  EXPECT_EQ(q.at("current"), "ch-11");
  EXPECT_EQ(q.at("position"), 5000);
  EXPECT_EQ(q.at("changedBy"), "DSub");
  EXPECT_EQ(q.at("entry").as_array().size(), 2u);
  EXPECT_EQ(errorCode(call("savePlayQueue", "id=al-0123456789abcdef")), 70);
}

TEST_F(SubsonicWeb, PlaylistsAreThePagesPlaylists) {
  ASSERT_NO_FATAL_FAILURE(setPassword());
  auto made = call("createPlaylist", "name=%20Fahrt%20&songId=tr-3&songId=tr-1&songId=tr-3");
  const std::string id(made.at("playlist").at("id").as_string());
  EXPECT_EQ(made.at("playlist").at("name"), "Fahrt");
  EXPECT_EQ(made.at("playlist").at("songCount"), 2);  // a track is once in a playlist
  auto lists = lib->Playlists({});
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->size(), 1u);
  EXPECT_EQ(lists->front().Name, "Fahrt");

  EXPECT_EQ(errorCode(call("updatePlaylist", "playlistId=" + id +
                                                 "&name=Heim&songIndexToRemove=0&songIdToAdd=tr-2")),
            -1);
  auto tracks = lib->PlaylistTracks({}, lists->front().ID);
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 2u);
  EXPECT_EQ((*tracks)[0].ID, 1);
  EXPECT_EQ((*tracks)[1].ID, 2);
  EXPECT_EQ(call("getPlaylists").at("playlists").at("playlist").at(0).at("name"), "Heim");
  // Chapters and unknown tracks are refused before anything is written.
  EXPECT_EQ(errorCode(call("updatePlaylist", "playlistId=" + id + "&songIdToAdd=ch-10")), 70);
  EXPECT_EQ(errorCode(call("createPlaylist", "name=x&songId=tr-77")), 70);
  EXPECT_EQ(errorCode(call("createPlaylist", "name=%20%20")), 10);
  EXPECT_EQ(errorCode(call("deletePlaylist", "id=" + id)), -1);
  EXPECT_EQ(errorCode(call("getPlaylist", "id=" + id)), 70);
}

TEST_F(SubsonicWeb, FilesAndBadInput) {
  ASSERT_NO_FATAL_FAILURE(setPassword());
  const std::string auth = std::string("u=anna&p=") + kPassword;
  // The raw file through the page's responder: ranges and all.
  auto r = get("/rest/stream.view?" + auth + "&id=tr-1", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), 100u);
  EXPECT_EQ(r.header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(get("/rest/download?" + auth + "&id=tr-1").body.size(), 10000u);
  // What is sent as stored and what is converted: an mp3 asked for as mp3 or raw stays as it is
  // (its rate is unknown here, so a rate limit alone converts it).
  for (const char* raw : {"format=raw&maxBitRate=64", "format=mp3", "format=flac"}) {
    SCOPED_TRACE(raw);
    r = get("/rest/stream?" + auth + "&id=tr-1&" + raw);
    EXPECT_EQ(r.body.size(), 10000u);
  }
  // The stored bytes are no audio: ffmpeg refuses them, and the app is told so; an offset
  // beyond the end is refused before any tool runs.
  EXPECT_EQ(errorCode(call("stream", "id=tr-1&format=opus")), 0);
  auto beyond = call("stream", "id=tr-1&format=opus&timeOffset=61");
  EXPECT_EQ(errorCode(beyond), 0);
  EXPECT_NE(S(beyond.at("error").at("message")).find("timeOffset"), std::string::npos);
  EXPECT_EQ(errorCode(call("stream", "id=tr-1&estimateContentLength=vielleicht")), 0);
  // A file gone from the disk, an id of the wrong kind: API errors, HTTP 200.
  for (const char* bad : {"id=tr-2", "id=al-0123456789abcdef", "id=17", ""}) {
    SCOPED_TRACE(bad);
    r = get("/rest/stream?" + auth + "&" + bad);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<error code=\"" + std::string(*bad ? "70" : "10") + "\""),
              std::string::npos)
        << r.body;
  }
  // A stored cover the libraries cannot read goes out as it is at any size; a size that is no
  // number is refused.
  for (const char* size : {"0", "100000", "300"}) {
    r = get("/rest/getCoverArt?" + auth + "&id=" + musicsubsonic::albumId("Debut", "Band") +
            "&size=" + size);
    EXPECT_EQ(r.header("Content-Type"), "image/jpeg") << size;
  }
  EXPECT_EQ(errorCode(call("getCoverArt", "id=tr-3")), 70);
  EXPECT_EQ(errorCode(call("getCoverArt", "id=tr-1&size=big")), 0);

  static const struct {
    const char* name;
    const char* query;
    int code;
  } cases[] = {
      {"getNothing", "", 70},
      {"getAlbum", "id=tr-1", 70},
      {"getAlbum", "id=al-0123456789abcdef", 70},
      {"getSong", "id=" "al-0123456789abcdef", 70},
      {"getSong", "id=tr-99999999999999999999", 70},
      {"getArtist", "", 10},
      {"getAlbumList2", "type=nonsense", 0},
      {"getAlbumList2", "type=byYear", 10},
      {"getAlbumList2", "type=newest&size=x", 0},
      {"getAlbumList2", "type=newest&musicFolderId=9", 70},
      {"search3", "query=&songCount=99999999999999999999999&songOffset=999999999999999", -1},
      {"getSong", "id=tr-1&id=tr-3", -1},  // the first of a repeated parameter counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "?" + c.query);
    auto v = call(c.name, c.query);
    EXPECT_EQ(errorCode(v), c.code);
  }
  EXPECT_EQ(call("getSong", "id=tr-1&id=tr-3").at("song").at("id"), "tr-1");
  EXPECT_TRUE(call("search3", "query=&songOffset=999999").at("searchResult3").at("song").as_array().empty());
  auto big = call("getAlbumList2", "type=newest&size=99999999&offset=-5").at("albumList2");
  EXPECT_EQ(big.at("album").as_array().size(), 2u);
}


// A real cover, made the way a scan makes it from an embedded 1200x800 picture (so stored at
// 600x400): a smaller size gets a JPEG of that width, anything else the stored bytes.
TEST_F(SubsonicWeb, CoversScaledOnRequest) {
  ASSERT_NO_FATAL_FAILURE(setPassword());
  const std::string mp3 = dir.path() + "/pic.mp3";
  auto made = testsupport::run(
      "/usr/bin/ffmpeg",
      {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.2", "-f", "lavfi", "-i",
       "testsrc2=s=1200x800:d=0.04", "-frames:v", "1", "-map", "0:a", "-map", "1:v", "-c:a",
       "libmp3lame", "-b:a", "32k", "-c:v", "mjpeg", "-disposition:v", "attached_pic",
       "-id3v2_version", "3", mp3},
      dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  auto jpeg = musicmeta::readCover({}, mp3, std::chrono::seconds(10));
  ASSERT_TRUE(jpeg);
  testsupport::writeFile(cover, *jpeg);
  const std::string url =
      "/rest/getCoverArt?u=anna&p=" + std::string(kPassword) + "&id=tr-1&size=";
  // size -> the picture's width x height, or "" for the stored bytes. A size that leaves no
  // height (1 of 600x400 rounds to 0) is no error either: the stored file goes out.
  static const struct {
    const char* size;
    const char* dims;
  } cases[] = {{"150", "150x100"}, {"75", "75x50"},  {"599", "599x400"}, {"600", ""},
               {"1000", ""},       {"100000", ""},   {"0", ""},         {"1", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto r = get(url + c.size);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(r.header("Cache-Control"), "public,max-age=86400");
    EXPECT_FALSE(r.header("Last-Modified").empty());
    if (*c.dims == 0) {
      EXPECT_EQ(r.body, *jpeg);
      EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
      continue;
    }
    EXPECT_EQ(r.header("Accept-Ranges"), "none");
    const std::string out = dir.path() + "/scaled.jpg";
    testsupport::writeFile(out, r.body);
    auto probe = testsupport::run("/usr/bin/ffprobe",
                                  {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=codec_name,width,height", "-of", "csv=p=0:s=x", out},
                                  dir.path());
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out, "mjpeg" + std::string("x") + c.dims + "\n");
  }
  // The stored file's date answers a revalidation of the scaled picture too.
  auto first = get(url + "150");
  auto again = get(url + "150", {{"If-Modified-Since", first.header("Last-Modified")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  // A stored cover that is no picture at all is sent as it is (the fixture's stand-in).
  testsupport::writeFile(cover, "\xff\xd8\xff\xe0 not much of a picture");
  auto broken = get(url + "150");
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body, "\xff\xd8\xff\xe0 not much of a picture");
}

}  // namespace
