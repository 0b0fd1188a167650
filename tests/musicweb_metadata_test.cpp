/*
 * Exercises the album search and apply routes by handing requests straight to the application's
 * handler, while fake servers answer for the metadata and cover services. A search is passed on to
 * the first fake, and its answer is turned into a JSON array. One object of that array can be sent
 * back to apply, which renames the matching tracks in the database and asks the second fake for a
 * cover. A fake needs its handler registered before the call that relies on it.
 */
#include <gtest/gtest.h>

#include <memory>

#include "config/config.hpp"
#include "logging/store.hpp"
#include "musicdb/database.hpp"
#include "musiclib/library.hpp"
#include "musicscanner/scanner.hpp"
#include "musicweb/app.hpp"
#include "musicweb/metadata_handlers.hpp"
#include "musicweb/respond.hpp"
#include "support/fake_services.hpp"
#include "support/support.hpp"
#include "support/web_fixture.hpp"

namespace {

using testsupport::FakeReleaseGroup;
using testsupport::FakeReply;
using testsupport::FakeRequest;
using testsupport::FakeServer;

// The whole application, called through its handler, with both outside services faked.
class MetadataRoutes : public ::testing::Test, protected testsupport::WebApp {
 protected:
  void SetUp() override {
    logRecords = 10;
    ASSERT_NO_FATAL_FAILURE(start(musicweb::Options{mb.url(), caa.url()}, /*serve=*/false));
  }

  musicweb::Reply call(std::string method, std::string path, std::string query = {},
                       std::string body = {}) {
    musicweb::Request req;
    req.method = std::move(method);
    req.path = path;
    // The query stays encoded, so the handler's own decoding is part of the test.
    req.rawQuery = query;
    req.target = query.empty() ? path : path + "?" + query;
    req.body = std::move(body);
    // Without a body no Content-Type is set, so the empty-body case reaches apply with neither.
    if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    musicweb::Reply rep;
    handler(req, rep);
    return rep;
  }

  void addTrack(const std::string& path, const std::string& album, const std::string& artist) {
    ASSERT_TRUE(db->exec({},
                         "INSERT INTO tracks(path,filename,artist,album_artist,album,size,"
                         "modified_at,added_at) VALUES(?,?,?,?,?,1,1,1)",
                         {musicdb::val(path), musicdb::val(path), musicdb::val(artist),
                          musicdb::val(artist), musicdb::val(album)}));
  }

  std::string albumOf(const std::string& path) {
    std::string album;
    EXPECT_TRUE(db->queryRow({}, "SELECT album FROM tracks WHERE path=?", {musicdb::val(path)},
                             [&](const musicdb::Row& r) {
                               album = r.text(0);
                               return core::ok();
                             }));
    return album;
  }

  FakeServer mb;
  FakeServer caa;
};

TEST_F(MetadataRoutes, SearchReplies) {
  auto noAlbum = call("GET", "/api/musicbrainz/search", "artist=Die+Beispiele");
  EXPECT_EQ(noAlbum.status, 502);
  EXPECT_EQ(noAlbum.body, "album title is required\n");
  EXPECT_EQ(noAlbum.header("Content-Type"), "text/plain; charset=utf-8");

  mb.handle("/ws/2/", [](const FakeRequest& r) {
    if (r.param("query").find("Nichts") != std::string::npos) {
      return FakeReply::json(testsupport::releaseGroupsReply({}));
    }
    return FakeReply::json(testsupport::releaseGroupsReply(
        {{"rg-1", "Stille & Wasser", "Die Beispiele", "", "", 100}}));
  });
  auto none = call("GET", "/api/musicbrainz/search", "album=Nichts");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");
  EXPECT_EQ(none.header("Content-Type"), "application/json");

  // The first album parameter counts and the second is ignored. Both + and %20 decode to a blank,
  // and %26 gives an ampersand that does not end the parameter.
  auto hit = call("GET", "/api/musicbrainz/search",
                  "album=Stille+%26+Wasser&artist=Die%20Beispiele&album=ignored");
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.body,
            "[{\"ID\":\"rg-1\",\"Title\":\"Stille \\u0026 Wasser\",\"Artist\":\"Die Beispiele\","
            "\"Date\":\"\",\"PrimaryType\":\"\",\"Score\":100}]\n");
  EXPECT_EQ(mb.requests().back().param("query"),
            "releasegroup:\"Stille & Wasser\" AND artist:\"Die Beispiele\"");

  // Replaces the earlier handler for this prefix. A title not searched before makes sure that no
  // previous answer can be used. The upstream 503 becomes a 502 that names the cause in its body.
  mb.handle("/ws/2/", [](const FakeRequest&) { return FakeReply::json("{}", 503); });
  auto down = call("GET", "/api/musicbrainz/search", "album=Anders");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "MusicBrainz HTTP 503 Service Unavailable\n");
}

TEST_F(MetadataRoutes, ApplyRefusals) {
  // There are two kinds of refusal: a body that cannot be decoded into the expected types gives
  // 400, one that decodes but lacks an ID or Title gives 500. The case with album 5 has a complete
  // result and is still 400, so one wrong member spoils the whole body.
  static constexpr struct {
    const char* name;
    const char* body;
    int status;
    const char* reply;
  } cases[] = {
      {"empty object", "{}", 500, "invalid MusicBrainz result\n"},
      {"no title", R"({"result":{"ID":"rg-1"}})", 500, "invalid MusicBrainz result\n"},
      {"not JSON", "album=x", 400, "invalid JSON\n"},
      {"empty body", "", 400, "invalid JSON\n"},
      {"result of wrong type", R"({"result":"rg-1"})", 400, "invalid JSON\n"},
      {"member of wrong type", R"({"album":5,"result":{"ID":"a","Title":"b"}})", 400,
       "invalid JSON\n"},
      {"nested member of wrong type", R"({"result":{"ID":"a","Title":"b","Score":"hoch"}})", 400,
       "invalid JSON\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/api/musicbrainz/apply", {}, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // The limit counts bytes up to the end of the object: padding inside it that runs past
  // 32768 bytes is refused, the same object followed by anything is not.
  const std::string padded =
      R"({"pad":")" + std::string(musicweb::kApplyBodyLimit, ' ') + R"(","result":{}})";
  // Without the limit this would decode and fail with 500 for its empty result, so 400 shows that
  // the limit acted.
  EXPECT_EQ(call("POST", "/api/musicbrainz/apply", {}, padded).status, 400);
  const std::string trailing = "{}" + std::string(musicweb::kApplyBodyLimit, 'x');
  // The object ends after 2 bytes. Decoding stops there, and the 500 is the one for an empty
  // object.
  EXPECT_EQ(call("POST", "/api/musicbrainz/apply", {}, trailing).status, 500);
}

TEST_F(MetadataRoutes, SearchResultSentBackIsApplied) {
  addTrack("/m/1.mp3", "stille wasser", "die beispiele");
  // Same artist, other album: this row must keep its album title.
  addTrack("/m/2.mp3", "Anderes", "die beispiele");
  mb.handle("/ws/2/", [](const FakeRequest&) {
    return FakeReply::json(testsupport::releaseGroupsReply(
        {{"rg-7", "Stille Wasser", "Die Beispiele", "2004-03-01", "Album", 100}}));
  });
  // No cover in the archive (nothing is served there): the apply still succeeds.
  auto found = call("GET", "/api/musicbrainz/search", "album=stille+wasser&artist=die+beispiele");
  ASSERT_EQ(found.status, 200);
  // Cuts the object out of the array: 1 character in front, and 2 at the end for the bracket and
  // the line feed, hence size - 3.
  const std::string object = found.body.substr(1, found.body.size() - 3);  // "[{...}]\n"
  // The mixed-case member names show that they are matched without regard to case.
  auto applied =
      call("POST", "/api/musicbrainz/apply", {},
           R"({"Album":"stille wasser","ARTIST":"die beispiele","result":)" + object + "}");
  EXPECT_EQ(applied.status, 200);
  EXPECT_EQ(applied.body, "{\"ok\":true}\n");
  EXPECT_EQ(albumOf("/m/1.mp3"), "Stille Wasser");
  EXPECT_EQ(albumOf("/m/2.mp3"), "Anderes");
  // The archive was asked once, and its failure did not undo the rename.
  EXPECT_EQ(caa.count("/release-group/rg-7"), 1u);
}

}  // namespace
