/*
 * Sends real HTTP requests to the running application and checks status, headers and exact reply
 * text, then reads the SQLite tables directly to see what was stored. A fixture opens a database,
 * seeds it and starts the server before each test, so the tests do not depend on one another.
 * Within a test the requests usually build on the state left by earlier ones, so their order
 * matters. Tables of cases run through one loop, with a trace naming the case that failed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "musicdb/database.hpp"
#include "musiclib/library.hpp"
#include "musicscanner/scanner.hpp"
#include "musicweb/api_handlers.hpp"
#include "musicweb/app.hpp"
#include "musicweb/server.hpp"
#include "support/http_client.hpp"
#include "support/support.hpp"
#include "support/web_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpHeaders;
using testsupport::HttpResponse;

// Replies are compared whole, so the trailing newline is part of what clients are promised. The
// "added" flag tells a new playlist entry from one that was there before.
const std::string kOK = "{\"ok\":true}\n";
const std::string kAdded = "{\"ok\":true,\"added\":true}\n";
const std::string kAlready = "{\"ok\":true,\"added\":false}\n";

// The whole application over loopback HTTP on a fresh database holding tracks 5, 7 and 9 and
// chapter 3.
class APIServer : public ::testing::Test, protected testsupport::WebApp {
 protected:
  // The rows go in before start(), so the server meets a seeded database on its first request. The
  // ASSERT_NO_FATAL_FAILURE wrappers are needed because a fatal assertion inside a helper only
  // returns from that helper; SetUp would otherwise carry on.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openDatabase());
    // Several tests use the gaps: 6 and 8 serve as well-formed ids with no track. The duration of
    // 60 s feeds the position limits and the playlist total.
    for (int id : {5, 7, 9}) {
      const std::string path = "/music/" + std::to_string(id) + ".mp3";
      ASSERT_TRUE(
          db->exec({},
                   "INSERT INTO tracks(id,path,filename,duration,size,modified_at,added_at) "
                   "VALUES(?,?,?,60,0,0,0)",
                   {musicdb::val(id), musicdb::val(path), musicdb::val(path)}));
    }
    // No duration and no last_played are given, and the tests rely on both being unset at first.
    // The book path '/b' is the key that the speed and heard requests send.
    ASSERT_TRUE(db->exec({},
                         "INSERT INTO audiobook_chapters(id,path,filename,book_path,book_title,"
                         "title,size,modified_at) VALUES(3,'/b/1.mp3','1.mp3','/b','B','1',0,0)"));
    ASSERT_NO_FATAL_FAILURE(start());
  }

  // With an empty type no Content-Type header is passed on. Many JSON requests below use that, so
  // the handlers have to accept a JSON body without the header.
  HttpResponse call(const std::string& method, const std::string& target,
                    const std::string& body = {}, const std::string& type = {}) {
    HttpHeaders h;
    if (!type.empty()) h.emplace_back("Content-Type", type);
    return testsupport::httpRequest(port, method, target, h, body);
  }

  // One column of one row, as text.
  std::string column(const std::string& sql) {
    // The callback overwrites this only when a row arrives, so a missing row, a NULL and an empty
    // text give three different results.
    std::string out = "<no row>";
    auto st = db->queryRow({}, sql, {}, [&](const musicdb::Row& r) {
      out = r.isNull(0) ? "NULL" : r.text(0);
      return core::ok();
    });
    return out;
  }

  // The entries of a playlist as "track:position" in position order.
  std::string entries(std::int64_t playlist) {
    std::string out;
    auto st = db->query({},
                        "SELECT track_id,position FROM playlist_tracks WHERE playlist_id=? "
                        "ORDER BY position",
                        {musicdb::val(playlist)}, [&](const musicdb::Row& r) {
                          if (!out.empty()) out += ' ';
                          out += std::to_string(r.int64(0)) + ":" + std::to_string(r.int64(1));
                          return core::ok();
                        });
    // Without this check a failed query would look like an empty playlist.
    EXPECT_TRUE(st);
    return out;
  }

  // The name goes into the form body unescaped, so pass only text that needs no URL encoding.
  std::int64_t createPlaylist(const std::string& name) {
    const auto r =
        call("POST", "/api/playlists", "name=" + name, "application/x-www-form-urlencoded");
    EXPECT_EQ(r.status, 201) << r.body;
    // The body is {"id":N}, and stoll stops at the closing brace. The status check above does not
    // end the test: for an error text without a colon, find gives npos, adding 1 wraps to 0, and
    // stoll throws on the text.
    return std::stoll(r.body.substr(r.body.find(':') + 1));
  }
};

TEST_F(APIServer, FavoriteFlips) {
  auto r = call("POST", "/api/tracks/5/favorite");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kOK);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(column("SELECT favorite FROM tracks WHERE id=5"), "1");
  // The same request again undoes the first: the route toggles and takes no wanted state.
  EXPECT_EQ(call("POST", "/api/tracks/5/favorite").body, kOK);
  EXPECT_EQ(column("SELECT favorite FROM tracks WHERE id=5"), "0");
  // An unknown id, a non-number and a number too large for 64 bits all get the same 404, so a
  // client cannot tell a malformed id from a missing track.
  for (const char* target : {"/api/tracks/6/favorite", "/api/tracks/x/favorite",
                             "/api/tracks/99999999999999999999/favorite"}) {
    SCOPED_TRACE(target);
    r = call("POST", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

TEST_F(APIServer, TrackProgress) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string position;
    std::string plays;
  };
  // The rows run in order on track 7 and each expects the state left by those before it.
  // "completed" stores 0 rather than 99 and counts one play; "null" then takes the 7.0 of the row
  // above back to 0.0, as a missing position counts as 0. The refused bodies must leave 0.0 and
  // one play. Leading spaces are legal JSON, so the 4096 of them fail on size, and 1e999 does not
  // fit a double.
  const Case cases[] = {
      {"position", "{\"position\":42.5}", 200, "42.5", "0"},
      {"completed", "{\"position\":99,\"completed\":true}", 200, "0.0", "1"},
      {"keys without case", "{\"POSITION\":7,\"extra\":[1]}", 200, "7.0", "1"},
      {"null", "null", 200, "0.0", "1"},
      {"empty object", "{}", 200, "0.0", "1"},
      {"not JSON", "position=3", 400, "0.0", "1"},
      {"string position", "{\"position\":\"3\"}", 400, "0.0", "1"},
      {"empty body", "", 400, "0.0", "1"},
      {"object after 4096 spaces", std::string(4096, ' ') + "{\"position\":5}", 400, "0.0", "1"},
      {"NaN literal", "{\"position\":NaN}", 400, "0.0", "1"},
      {"infinite", "{\"position\":1e999}", 400, "0.0", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = call("PUT", "/api/tracks/7/progress", c.body, "application/json");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 200 ? kOK : "invalid JSON\n");
    EXPECT_EQ(column("SELECT playback_position FROM tracks WHERE id=7"), c.position);
    EXPECT_EQ(column("SELECT play_count FROM tracks WHERE id=7"), c.plays);
  }
  // The body is acceptable, so the 404 comes from the id alone.
  EXPECT_EQ(call("PUT", "/api/tracks/8/progress", "{}").status, 404);
}

// Positions no player reaches in a 60 s file are refused and leave the stored one alone.
TEST_F(APIServer, ProgressRefusesImpossiblePositions) {
  // Stores a known position in both tables, so that a refused request which still wrote something
  // would show.
  ASSERT_EQ(call("PUT", "/api/tracks/9/progress", "{\"position\":30}").body, kOK);
  ASSERT_EQ(call("PUT", "/api/audiobook-chapters/3/progress", "{\"position\":2}").body, kOK);
  // The limit for a track is not its bare duration: on an equally long track TrackProgress gets 99
  // accepted with "completed", while 121 is refused here. Below zero there is no tolerance, as
  // -0.001 shows.
  for (const char* body : {"{\"position\":-1}", "{\"position\":-0.001}", "{\"position\":1e300}",
                           "{\"position\":100000}", "{\"position\":121}"}) {
    SCOPED_TRACE(body);
    auto r = call("PUT", "/api/tracks/9/progress", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "invalid position\n");
  }
  EXPECT_EQ(column("SELECT playback_position FROM tracks WHERE id=9"), "30.0");
  // The chapter has no known duration: only the absolute bounds apply.
  EXPECT_EQ(call("PUT", "/api/audiobook-chapters/3/progress", "{\"position\":-5}").status, 400);
  EXPECT_EQ(call("PUT", "/api/audiobook-chapters/3/progress", "{\"position\":1e9}").status, 400);
  EXPECT_EQ(call("PUT", "/api/audiobook-chapters/3/progress", "{\"position\":5000}").body, kOK);
  EXPECT_EQ(column("SELECT playback_position FROM audiobook_chapters WHERE id=3"), "5000.0");
  // A deleted chapter: the lookup's 404, nothing stored anywhere.
  ASSERT_TRUE(db->exec({}, "DELETE FROM audiobook_chapters WHERE id=3"));
  auto r = call("PUT", "/api/audiobook-chapters/3/progress", "{\"position\":7}");
  EXPECT_EQ(r.status, 404);
  // A count of 0 shows that saving progress does not create a row for an id that is gone.
  EXPECT_EQ(column("SELECT COUNT(*) FROM audiobook_chapters"), "0");
}

TEST_F(APIServer, ChapterProgress) {
  const std::string target = "/api/audiobook-chapters/3/progress";
  // Joins both columns into one text such as "12.25/1". SQLite prints a whole REAL with ".0",
  // hence "13.0", and a NULL on either side would turn the whole result into NULL.
  const std::string row =
      "SELECT playback_position||'/'||completed FROM audiobook_chapters WHERE id=3";
  EXPECT_EQ(call("PUT", target, "{\"position\":0,\"completed\":true}").body, kOK);
  EXPECT_EQ(column(row), "0.0/1");
  EXPECT_EQ(call("PUT", target, "{\"position\":12.25,\"completed\":true}").body, kOK);
  EXPECT_EQ(column(row), "12.25/1");
  // Later position reports keep the mark; only an explicit reset clears it.
  EXPECT_EQ(call("PUT", target, "{\"position\":13}").body, kOK);
  EXPECT_EQ(column(row), "13.0/1");
  // An explicit false moves the position to 14 but does not clear the mark, so a player that sends
  // the flag with each report cannot undo a finished chapter.
  EXPECT_EQ(call("PUT", target, "{\"position\":14,\"completed\":false}").body, kOK);
  EXPECT_EQ(column(row), "14.0/1");
  EXPECT_EQ(call("PUT", target, "{\"position\":0,\"reset\":true}").body, kOK);
  EXPECT_EQ(column(row), "0.0/0");
  EXPECT_EQ(call("PUT", target, "{\"position\":13}").body, kOK);
  EXPECT_EQ(column(row), "13.0/0");
  // The flag must be a JSON boolean; the number 1 is not converted.
  EXPECT_EQ(call("PUT", target, "{\"completed\":1}").status, 400);
  EXPECT_EQ(call("PUT", "/api/audiobook-chapters/5/progress", "{}").status, 404);  // a track id
}

TEST_F(APIServer, ChapterProgressStampsLastPlayed) {
  const std::string target = "/api/audiobook-chapters/3/progress";
  EXPECT_EQ(column("SELECT last_played FROM audiobook_chapters WHERE id=3"), "NULL");
  EXPECT_EQ(call("PUT", target, "{\"position\":5}").body, kOK);
  // SQLite yields 1 when the comparison holds. The 60 s allowance keeps the check from depending
  // on the exact second of the request.
  EXPECT_EQ(column("SELECT last_played>=strftime('%s','now')-60 FROM audiobook_chapters WHERE "
                   "id=3"),
            "1");
  // A reset chapter leaves the list of books to resume.
  EXPECT_EQ(call("PUT", target, "{\"position\":0,\"reset\":true}").body, kOK);
  EXPECT_EQ(column("SELECT last_played FROM audiobook_chapters WHERE id=3"), "NULL");
}

TEST_F(APIServer, BookSpeed) {
  // Gives "rows/highest speed", so "1/2.25" proves both the value and that a second PUT replaced
  // the row for the book instead of adding another.
  const std::string speed = "SELECT count(*)||'/'||COALESCE(MAX(speed),'') FROM audiobook_speeds";
  auto r = call("GET", "/api/audiobooks/speed?book=%2Fb");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Nothing is stored yet, so this is the default for a known book, printed as 1 and not 1.0.
  EXPECT_EQ(r.body, "{\"speed\":1}\n");
  EXPECT_EQ(call("PUT", "/api/audiobooks/speed", "{\"book\":\"/b\",\"speed\":1.25}").body, kOK);
  EXPECT_EQ(call("GET", "/api/audiobooks/speed?book=%2Fb").body, "{\"speed\":1.25}\n");
  // Between the steps of 0.05 a speed goes to the nearest one.
  EXPECT_EQ(call("PUT", "/api/audiobooks/speed", "{\"book\":\"/b\",\"speed\":2.26}").body, kOK);
  EXPECT_EQ(column(speed), "1/2.25");

  // The range is checked before rounding: 0.49 would round up to the permitted 0.5, yet it is
  // refused. A missing speed is an error too and does not fall back to the default of 1.
  static constexpr struct {
    const char* name;
    const char* body;
  } bad[] = {{"NaN", "{\"book\":\"/b\",\"speed\":NaN}"},
             {"negative", "{\"book\":\"/b\",\"speed\":-1}"},
             {"too fast", "{\"book\":\"/b\",\"speed\":100}"},
             {"just below", "{\"book\":\"/b\",\"speed\":0.49}"},
             {"text", "{\"book\":\"/b\",\"speed\":\"schnell\"}"},
             {"missing", "{\"book\":\"/b\"}"},
             {"not JSON", "speed=2"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    r = call("PUT", "/api/audiobooks/speed", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Die Geschwindigkeit muss eine Zahl von 0,5 bis 3,0 sein.\n");
    EXPECT_EQ(column(speed), "1/2.25");
  }
  // A book that no chapter has is not found, and nothing is stored for it.
  EXPECT_EQ(call("GET", "/api/audiobooks/speed?book=%2Fnone").status, 404);
  // Leaving out the book parameter is answered like an unknown book, not as a bad request.
  EXPECT_EQ(call("GET", "/api/audiobooks/speed").status, 404);
  EXPECT_EQ(call("PUT", "/api/audiobooks/speed", "{\"book\":\"/none\",\"speed\":2}").status, 404);
  EXPECT_EQ(column(speed), "1/2.25");

  // A speed out of range in the file (edited by hand) is clamped when it is read.
  for (const auto& [stored, shown] : {std::pair{"9", "3"}, {"0.1", "0.5"}, {"'x'", "0.5"}}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(db->exec({}, std::string("UPDATE audiobook_speeds SET speed=") + stored));
    EXPECT_EQ(call("GET", "/api/audiobooks/speed?book=%2Fb").body,
              std::string("{\"speed\":") + shown + "}\n");
  }
}

TEST_F(APIServer, BookHeardAndReset) {
  // The second chapter starts with a position and a last_played of its own, so the checks can tell
  // fields that are kept from fields that are cleared.
  ASSERT_TRUE(db->exec({},
                       "INSERT INTO audiobook_chapters(id,path,filename,book_path,book_title,"
                       "title,size,modified_at,playback_position,last_played) VALUES(4,"
                       "'/b/2.mp3','2.mp3','/b','B','2',0,0,7,100)"));
  // One "position/completed/last_played" group per chapter, in id order. COALESCE is needed
  // because a NULL last_played would make its whole group NULL, and group_concat skips NULLs.
  const std::string state =
      "SELECT group_concat(playback_position||'/'||completed||'/'||COALESCE(last_played,'-'),' ') "
      "FROM (SELECT * FROM audiobook_chapters ORDER BY id)";
  // Marking a book as heard sets only the flag on its chapters: the second keeps position 7 and
  // last_played 100.
  EXPECT_EQ(call("PUT", "/api/audiobooks/heard", "{\"book\":\"/b\",\"heard\":true}").body, kOK);
  EXPECT_EQ(column(state), "0.0/1/- 7.0/1/100");
  // Taking the mark back is a full reset that also wipes positions and last_played.
  EXPECT_EQ(call("PUT", "/api/audiobooks/heard", "{\"book\":\"/b\",\"heard\":false}").body, kOK);
  EXPECT_EQ(column(state), "0.0/0/- 0.0/0/-");
  EXPECT_EQ(call("PUT", "/api/audiobooks/heard", "{\"book\":\"/x\",\"heard\":true}").status, 404);
  EXPECT_EQ(call("PUT", "/api/audiobooks/heard", "{\"book\":\"/b\",\"heard\":1}").status, 400);
  EXPECT_EQ(column(state), "0.0/0/- 0.0/0/-");
}

TEST_F(APIServer, PlaylistLifecycle) {
  auto r = call("GET", "/api/playlists");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]\n");

  // The blanks around the name are part of the field value; the stored name is expected without
  // them.
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n"
      "  Road trip \r\n--XyZ--\r\n";
  r = call("POST", "/api/playlists", multipart, "multipart/form-data; boundary=XyZ");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The prefix {"id": is 6 characters long, so the number starts at index 6.
  const std::int64_t id = std::stoll(r.body.substr(6));
  EXPECT_EQ(r.body, "{\"id\":" + std::to_string(id) + "}\n");
  EXPECT_EQ(column("SELECT name FROM playlists WHERE id=" + std::to_string(id)), "Road trip");

  const std::string tracks = "/api/playlists/" + std::to_string(id) + "/tracks";
  const auto add = [&](const std::string& track) {
    return call("POST", tracks, "track_id=" + track, "application/x-www-form-urlencoded");
  };
  EXPECT_EQ(add("5").body, kAdded);
  EXPECT_EQ(add("7").body, kAdded);
  EXPECT_EQ(add("5").body, kAlready);  // already there: left where it is, and said so
  EXPECT_EQ(entries(id), "5:0 7:1");
  EXPECT_EQ(call("DELETE", tracks + "/5").body, kOK);
  // Track 7 alone is left, at position 1. A new entry goes one past the highest position, giving
  // 2; using the number of entries would give 1 and collide with track 7.
  EXPECT_EQ(add("9").body, kAdded);
  EXPECT_EQ(entries(id), "7:1 9:2");
  // The field may come from the query string as well.
  EXPECT_EQ(call("POST", tracks + "?track_id=5").body, kAdded);
  EXPECT_EQ(entries(id), "7:1 9:2 5:3");

  r = call("GET", "/api/playlists");
  // The duration is the sum over the entries: 3 tracks of 60 s make 180.
  EXPECT_EQ(r.body, "[{\"ID\":" + std::to_string(id) +
                        ",\"Name\":\"Road trip\",\"Tracks\":3,\"Duration\":180}]\n");

  EXPECT_EQ(call("DELETE", "/api/playlists/" + std::to_string(id)).body, kOK);
  EXPECT_EQ(call("GET", "/api/playlists").body, "[]\n");
  // Deleting a playlist takes its entries with it, so no rows are left pointing at a missing list.
  EXPECT_EQ(column("SELECT COUNT(*) FROM playlist_tracks"), "0");
  // Deleting what is not there is fine.
  EXPECT_EQ(call("DELETE", "/api/playlists/" + std::to_string(id)).body, kOK);
  EXPECT_EQ(call("DELETE", "/api/playlists/1/tracks/9").body, kOK);

  // The routes sit in the application's table with their methods.
  r = call("DELETE", "/api/playlists");
  EXPECT_EQ(r.status, 405);
  // A known path with the wrong method gives 405 and names the permitted methods, rather than a
  // 404.
  EXPECT_EQ(r.headerValues("Allow"), (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(call("GET", "/api/tracks/5/favorite").status, 405);
}

TEST_F(APIServer, PlaylistFailures) {
  const std::int64_t id = createPlaylist("Mix");
  const std::string tracks = "/api/playlists/" + std::to_string(id) + "/tracks";
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    std::string method, target, body, type;
    int status;
    std::string reply;
  };
  // Both foreign key rows show that adding does not look up the ids first: the constraint refuses
  // the insert and its message is passed on with a 500. "5x" fails because the whole field must be
  // a number, "+%20+" decodes to three blanks, and the multipart body lacks its final "--b--"
  // line.
  const Case cases[] = {
      {"unknown track", "POST", tracks, "track_id=12345", form, 500,
       "FOREIGN KEY constraint failed\n"},
      {"unknown playlist", "POST", "/api/playlists/999/tracks", "track_id=5", form, 500,
       "FOREIGN KEY constraint failed\n"},
      {"no track field", "POST", tracks, "other=5", form, 400, "invalid track\n"},
      {"track not a number", "POST", tracks, "track_id=5x", form, 400, "invalid track\n"},
      {"playlist not a number", "POST", "/api/playlists/x/tracks", "track_id=5", form, 400,
       "invalid playlist\n"},
      {"delete bad playlist", "DELETE", "/api/playlists/x", "", "", 400, "invalid playlist\n"},
      {"remove bad track", "DELETE", tracks + "/abc", "", "", 400, "invalid track\n"},
      {"remove bad playlist", "DELETE", "/api/playlists/x/tracks/5", "", "", 400,
       "invalid playlist\n"},
      {"blank name", "POST", "/api/playlists", "name=+%20+", form, 400,
       "playlist name is required\n"},
      {"no name", "POST", "/api/playlists", "", "", 400, "playlist name is required\n"},
      {"broken multipart", "POST", "/api/playlists",
       "--b\r\nContent-Disposition: form-data; name=name\r\n\r\nx",
       "multipart/form-data; boundary=b", 400, "multipart: missing closing boundary\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = call(c.method, c.target, c.body, c.type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    // Errors are plain text, while successful replies are JSON, so a client has to look at the
    // status before parsing.
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(column("SELECT COUNT(*) FROM playlist_tracks"), "0");
  EXPECT_EQ(column("SELECT COUNT(*) FROM playlists"), "1");
}

TEST_F(APIServer, PlaylistRenameAndReorder) {
  const std::int64_t id = createPlaylist("Mix");
  const std::string list = "/api/playlists/" + std::to_string(id);
  for (const char* t : {"5", "7", "9"}) {
    call("POST", list + "/tracks", std::string("track_id=") + t,
         "application/x-www-form-urlencoded");
  }
  // Removing and re-adding 5 leaves positions 1 to 3, so the first move below also has to close
  // the gap at 0.
  ASSERT_EQ(call("DELETE", list + "/tracks/5").body, kOK);
  ASSERT_EQ(call("POST", list + "/tracks?track_id=5").body, kAdded);
  ASSERT_EQ(entries(id), "7:1 9:2 5:3");  // a gap where 5 was

  // Renamed with blanks trimmed; a name of exactly the longest length is taken.
  EXPECT_EQ(call("PUT", list, R"({"name":"  Für unterwegs "})", "application/json").body, kOK);
  EXPECT_EQ(column("SELECT name FROM playlists WHERE id=" + std::to_string(id)), "Für unterwegs");
  std::string longest;
  // "ä" takes two bytes in UTF-8, so accepting this name shows that the limit counts characters
  // and not bytes.
  for (std::size_t i = 0; i < musiclib::kMaxPlaylistName; ++i) longest += "ä";
  EXPECT_EQ(call("PUT", list, "{\"name\":\"" + longest + "\"}").body, kOK);

  // Moves renumber the places from 0; a place past the end means the last.
  const auto move = [&](const char* track, const std::string& body) {
    return call("PUT", list + "/tracks/" + track + "/position", body, "application/json");
  };
  EXPECT_EQ(move("5", R"({"position":0})").body, kOK);
  EXPECT_EQ(entries(id), "5:0 7:1 9:2");
  // The position is the index in the finished list: 5 leaves the front, 7 moves up to 0, and 5
  // lands at 1.
  EXPECT_EQ(move("5", R"({"position":1})").body, kOK);
  EXPECT_EQ(entries(id), "7:0 5:1 9:2");
  EXPECT_EQ(move("7", R"({"position":99})").body, kOK);
  EXPECT_EQ(entries(id), "5:0 9:1 7:2");
  // Moving a track to the place it already holds succeeds and changes nothing.
  EXPECT_EQ(move("7", R"({"position":2})").body, kOK);
  EXPECT_EQ(entries(id), "5:0 9:1 7:2");
}

TEST_F(APIServer, PlaylistEditFailures) {
  const std::int64_t id = createPlaylist("Mix");
  const std::string list = "/api/playlists/" + std::to_string(id);
  call("POST", list + "/tracks", "track_id=5", "application/x-www-form-urlencoded");
  const std::string tooLong(10000, 'x');
  std::string rtlTooLong;
  for (int i = 0; i < 201; ++i) rtlTooLong += "\u05d0";  // 201 characters of Hebrew
  struct Case {
    const char* name;
    std::string target, body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"10,000 characters", list, "{\"name\":\"" + tooLong + "\"}", 400,
       "playlist name is too long\n"},
      {"201 characters", list, "{\"name\":\"" + rtlTooLong + "\"}", 400,
       "playlist name is too long\n"},
      {"only blanks", list, R"({"name":" \t\u3000 "})", 400, "playlist name is required\n"},
      {"no name", list, "{}", 400, "playlist name is required\n"},
      {"name not text", list, R"({"name":5})", 400, "invalid JSON\n"},
      {"not JSON", list, "name=x", 400, "invalid JSON\n"},
      {"no such playlist", "/api/playlists/999", R"({"name":"x"})", 404, "playlist not found\n"},
      {"playlist not a number", "/api/playlists/x", R"({"name":"x"})", 400, "invalid playlist\n"},
      {"negative place", list + "/tracks/5/position", R"({"position":-1})", 400,
       "invalid position\n"},
      {"no place", list + "/tracks/5/position", "{}", 400, "invalid position\n"},
      {"fractional place", list + "/tracks/5/position", R"({"position":1.5})", 400,
       "invalid JSON\n"},
      {"track not in it", list + "/tracks/7/position", R"({"position":0})", 404,
       "track not in playlist\n"},
      {"track not a number", list + "/tracks/x/position", R"({"position":0})", 400,
       "invalid track\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = call("PUT", c.target, c.body, "application/json");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // None of the refused edits may have changed the name or the single entry.
  EXPECT_EQ(column("SELECT name FROM playlists"), "Mix");
  EXPECT_EQ(entries(id), "5:0");
  // Creating is held to the same limit.
  const auto r = call("POST", "/api/playlists", "name=" + tooLong, "application/x-www-form-urlencoded");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "playlist name is too long\n");
}

TEST_F(APIServer, AppIconsAndManifest) {
  // /favicon.ico is answered with PNG data, so its type is image/png despite the extension.
  const struct {
    const char* path;
    const char* type;
    int size;  // PNG width and height, 0 for other types
  } cases[] = {{"/manifest.webmanifest", "application/manifest+json", 0},
               {"/favicon.svg", "image/svg+xml", 0},
               {"/favicon.ico", "image/png", 48},
               {"/icon-192.png", "image/png", 192},
               {"/icon-512.png", "image/png", 512}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = call("GET", c.path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    if (c.size > 0) {
      // The signature, then IHDR with the width and height as big-endian 32-bit numbers.
      ASSERT_GT(r.body.size(), 24u);
      EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
      // The casts matter where char is signed: the width 192 ends in the byte 0xC0, which would
      // widen to -64 and spoil the other bytes. For 512 the bytes 0, 0, 2, 0 give 2 << 8.
      const auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(r.body[at]) << 24) |
               (static_cast<unsigned char>(r.body[at + 1]) << 16) |
               (static_cast<unsigned char>(r.body[at + 2]) << 8) |
               static_cast<unsigned char>(r.body[at + 3]);
      };
      // Offset 16 is the 8-byte signature plus the 4-byte length and the 4-byte type of the first
      // chunk; the height follows 4 bytes later.
      EXPECT_EQ(be32(16), c.size);
      EXPECT_EQ(be32(20), c.size);
    }
    // The entity tag lets the browser keep its copy.
    const std::string tag = r.header("ETag");
    ASSERT_FALSE(tag.empty());
    // Goes past call(), which has no way to add a request header. Sending the tag back must give a
    // 304 without a body.
    const auto again = testsupport::httpRequest(port, "GET", c.path, {{"If-None-Match", tag}}, "");
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
  }
}

TEST_F(APIServer, ConcurrentAddsGetDistinctPositions) {
  const std::int64_t id = createPlaylist("Party");
  const std::string tracks = "/api/playlists/" + std::to_string(id) + "/tracks";
  std::vector<std::thread> threads;
  for (const char* t : {"5", "7", "9"}) {
    // The track is captured by value because the loop variable changes while the threads run. The
    // captures by reference stay valid, as the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      EXPECT_EQ(
          call("POST", tracks, std::string("track_id=") + t, "application/x-www-form-urlencoded")
              .body,
          kAdded);
    });
  }
  for (auto& t : threads) t.join();
  // Which track gets which place depends on timing, so only the positions are compared. Two adds
  // that picked the same next position would show up as a repeat such as "0,1,1".
  EXPECT_EQ(column("SELECT group_concat(position) FROM (SELECT position FROM playlist_tracks "
                   "ORDER BY position)"),
            "0,1,2");
}

}  // namespace
