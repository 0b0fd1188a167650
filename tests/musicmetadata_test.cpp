/*
 * Tests album lookup at MusicBrainz and cover download from the Cover Art Archive, from text rules
 * and reply decoders through the HTTP client up to the Service that joins them with a database.
 * Fake servers on this machine answer the requests and log them, and many checks read that log to
 * prove what was sent or held back. The fixture's hand-set clock drives cache expiry, while
 * request spacing and time limits run in real time, so some tests take seconds. Outcomes are
 * judged by returned values, database rows and the files in the cover folder.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "musicdb/database.hpp"
#include "musicmetadata/address.hpp"
#include "musicmetadata/http_client.hpp"
#include "musicmetadata/query.hpp"
#include "musicmetadata/replies.hpp"
#include "musicmetadata/service.hpp"
#include "support/fake_services.hpp"
#include "support/support.hpp"

namespace musicmetadata {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::FakeCoverImage;
using testsupport::FakeReleaseGroup;
using testsupport::FakeReply;
using testsupport::FakeRequest;
using testsupport::FakeServer;

// ---- text rules -------------------------------------------------------------------------

TEST(MetadataQuery, TextRules) {
  // The text goes inside a quoted phrase of the search query, so quotes and backslashes each get a
  // backslash in front.
  EXPECT_EQ(escape(R"(Say "Hi" \ now)"), R"(Say \"Hi\" \\ now)");
  EXPECT_EQ(escape(""), "");
  // A space becomes a plus sign, and the marks - _ . ~ stay as they are. Everything else here is
  // written byte by byte, so the two UTF-8 bytes of ä give %C3%A4.
  EXPECT_EQ(queryEscape("a b-_.~/&=ä\"+"), "a+b-_.~%2F%26%3D%C3%A4%22%2B");
  // Without an artist the whole AND part is left out; an empty phrase is never searched for.
  EXPECT_EQ(searchQuery("Stille Wasser", ""), "releasegroup:\"Stille Wasser\"");
  EXPECT_EQ(searchQuery("A \"B\"", "C\\D"), R"(releasegroup:"A \"B\"" AND artist:"C\\D")");
  // Case is folded beyond ASCII as well, so "Ärger" and "ärger" share a key. A zero byte separates
  // title and artist, and the expected value needs the s suffix because a plain C string would end
  // there.
  EXPECT_EQ(cacheKey("Ärger ÜBER", "Die Beispiele"),
            "musicbrainz:release-group:ärger über\0die beispiele"s);
  // The separator stays even when there is no artist.
  EXPECT_EQ(cacheKey("x", ""), "musicbrainz:release-group:x\0"s);
}

TEST(MetadataQuery, YearOfDate) {
  // Only the first four bytes are read, and shorter text gives 0. From "+2001" that leaves "+200",
  // hence 200; from " 12x-01" the space is skipped and the x ends the number at 12. "-123" keeps
  // its sign.
  static constexpr struct {
    const char* date;
    std::int64_t want;
  } cases[] = {
      {"1997-05-21", 1997}, {"1997", 1997},  {"", 0},        {"199", 0},     {"n/a", 0},
      {"????", 0},          {" 12x-01", 12}, {"-123", -123}, {"+2001", 200}, {"20a1", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(parseYear(c.date), c.want);
  }
}

TEST(MetadataQuery, ReleaseGroupIds) {
  // Letters, digits and hyphens are enough; the full UUID shape is not required. The id becomes
  // part of a request path and of a file name, so slashes, dots and percent signs must not pass.
  EXPECT_TRUE(validReleaseGroupId("b1a2c3d4-0000-4000-8000-00000000abcd"));
  EXPECT_TRUE(validReleaseGroupId("ABC-123"));
  for (const char* bad : {"", "../etc/passwd", "a/b", "a b", "a.b", "a%2F", "ä", "a?x=1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(validReleaseGroupId(bad));
  }
}

// ---- reply decoding ---------------------------------------------------------------------

TEST(MetadataReplies, ReleaseGroups) {
  // Decoding stops after the first JSON value, so trailing text does no harm. The artist is the
  // first name in the credit list, and missing or null fields become empty text or 0.
  auto ok = decodeReleaseGroups(R"({"release-groups":[
      {"id":"g1","title":"T1","first-release-date":"2001-02-03","primary-type":"Album",
       "score":100,"artist-credit":[{"name":"First"},{"name":"Second"}],"extra":[1,2]},
      {"id":"g2","title":"T2","score":87,"artist-credit":[]},
      {"id":"g3","title":null}]} trailing text is not read)");
  ASSERT_TRUE(ok) << ok.error;
  ASSERT_EQ(ok.value.size(), 3u);
  EXPECT_EQ(ok.value[0], (Result{"g1", "T1", "First", "2001-02-03", "Album", 100}));
  EXPECT_EQ(ok.value[1], (Result{"g2", "T2", "", "", "", 87}));
  EXPECT_EQ(ok.value[2], (Result{"g3", "", "", "", "", 0}));

  auto empty = decodeReleaseGroups(R"({"created":"x","release-groups":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.value.empty());

  // One wrong field rejects the entire reply, even if the other entries would decode. The value
  // must then be empty, so a caller cannot pick up a partial list.
  static constexpr const char* bad[] = {
      "",
      "not json",
      R"({"release-groups":[{"id":"g1","title":"T1"})",  // cut short, as by the size limit
      R"([1,2])",
      R"({"release-groups":{}})",
      R"({"release-groups":[{"score":"high"}]})",
      R"({"release-groups":[{"score":99.5}]})",
      R"({"release-groups":[{"title":7}]})",
      R"({"release-groups":[{"artist-credit":[{"name":1}]}]})",
      R"({"release-groups":[{"artist-credit":"x"}]})",
  };
  for (const char* body : bad) {
    SCOPED_TRACE(body);
    auto r = decodeReleaseGroups(body);
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.value.empty());
  }
}

TEST(MetadataReplies, CoverChoice) {
  // The first entry marked as front decides alone: its "500" thumbnail if that is not empty, else
  // its full image, else nothing. A later front entry is not consulted even when the first has no
  // URL. A null listing counts as one without images.
  static constexpr struct {
    const char* name;
    const char* body;
    const char* want;
  } cases[] = {
      {"500 thumbnail first",
       R"({"images":[{"front":true,"image":"full","thumbnails":{"250":"s","500":"m"}}]})", "m"},
      {"no 500 thumbnail",
       R"({"images":[{"front":true,"image":"full","thumbnails":{"250":"s","large":"l"}}]})",
       "full"},
      {"empty 500 thumbnail",
       R"({"images":[{"front":true,"image":"full","thumbnails":{"500":""}}]})", "full"},
      {"second is front",
       R"({"images":[{"front":false,"image":"back","thumbnails":{"500":"b5"}},
                     {"front":true,"image":"front","thumbnails":{"500":"f5"}}]})",
       "f5"},
      {"first front wins, even without URL",
       R"({"images":[{"front":true,"image":""},{"front":true,"image":"later"}]})", ""},
      {"no front", R"({"images":[{"front":false,"image":"back"}]})", ""},
      {"no images", R"({"images":[]})", ""},
      {"null listing", "null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listing = decodeCoverListing(c.body);
    ASSERT_TRUE(listing) << listing.error;
    EXPECT_EQ(frontImageURL(listing.value), c.want);
  }
  // Wrong kinds and a list that breaks off are decoding errors, unlike a listing that simply has
  // no front image.
  for (const char* body : {R"({"images":[{"front":"yes"}]})", R"({"images":[{"thumbnails":[]}]})",
                           R"({"images":[{"thumbnails":{"500":5}}]})", R"({"images":[)"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decodeCoverListing(body));
  }
}

TEST(MetadataReplies, CachePayloadRoundTrip) {
  // The texts hold quotes, a backslash, a non-ASCII letter and markup, and one score is negative;
  // the list must come back equal after encoding and decoding.
  std::vector<Result> list = {{"g1", "A </script> & \"B\"", "Ä\\rtist", "1997", "Album", 100},
                              {"g2", "", "", "", "", -3}};
  std::string payload = encodeResults(list);
  EXPECT_EQ(payload.find("</script>"), std::string::npos);
  // The stored form uses capitalised field names and starts with the ID. Rows already in the cache
  // depend on these names, so changing them makes those rows unreadable.
  EXPECT_EQ(payload.substr(0, 16), R"([{"ID":"g1","Tit)");
  auto back = decodeResults(payload);
  ASSERT_TRUE(back) << back.error;
  EXPECT_EQ(back.value, list);
  // An empty list is written as "[]", which reads back. "null" is refused below, so the two must
  // not be mixed up.
  EXPECT_EQ(encodeResults({}), "[]");
  for (const char* bad : {"", "{}", "[1]", "[{\"ID\":3}]", "[{\"Score\":\"1\"}]", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeResults(bad));
  }
}

// ---- the HTTP client -------------------------------------------------------------------

TEST(MetadataHttpClient, StatusTextRedirectsAndTransportErrors) {
  FakeServer srv;
  srv.handle("/slow-down", [](const FakeRequest&) {
    FakeReply r = FakeReply::json("{}", 503);
    // The reason text from the status line is passed on as sent, not replaced by the usual wording
    // for 503.
    r.reason = "Slow Down";
    return r;
  });
  srv.handle("/hop", [&](const FakeRequest&) { return FakeReply::redirect(srv.url() + "/end"); });
  srv.handle("/end", [](const FakeRequest&) { return FakeReply::bytes("done", "text/plain"); });
  srv.handle("/loop", [&](const FakeRequest&) { return FakeReply::redirect(srv.url() + "/loop"); });
  HttpClient client;

  auto slow = client.fetch({}, srv.url() + "/slow-down", "", 100);
  // An HTTP error status is still a successful fetch; only transport problems and refused URLs
  // make fetch itself fail. Callers must look at head.status.
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(slow->head.status, 503);
  EXPECT_EQ(slow->head.statusText, "503 Slow Down");

  auto hop = client.fetch({}, srv.url() + "/hop", "application/json", 100);
  ASSERT_TRUE(hop) << hop.error().message();
  EXPECT_EQ(hop->head.status, 200);
  EXPECT_EQ(hop->head.contentType, "text/plain");
  EXPECT_EQ(hop->body, "done");
  // Three entries: /slow-down, /hop and the /end that the redirect led to. The User-Agent must be
  // on the followed request as well.
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("User-Agent"), "QuaverDeck/1.0 (local music library)");
  }
  // An empty accept argument means that no Accept header is sent at all.
  EXPECT_FALSE(reqs[0].header("Accept").has_value());
  EXPECT_EQ(reqs[1].header("Accept"), "application/json");

  // The body limit is enforced while reading.
  auto cut = client.fetch({}, srv.url() + "/end", "", 2);
  // Reaching the limit is not an error: "done" is cut to "do" and flagged as truncated. Callers
  // that need the whole body must check the flag.
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->body, "do");
  EXPECT_TRUE(cut->truncated);

  srv.clearRequests();
  auto loop = client.fetch({}, srv.url() + "/loop", "", 100);
  ASSERT_FALSE(loop);
  EXPECT_EQ(srv.count("/loop"), 11u);  // the first request and ten redirects

  // Schemes other than HTTP fail here instead of reading a local file.
  auto file = client.fetch({}, "file:///etc/passwd", "", 100);
  EXPECT_FALSE(file);

  // The server lives only inside the block. Its port is known afterwards, but nothing listens
  // there, so the connection is refused.
  int port = 0;
  {
    FakeServer gone;
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  auto refused = client.fetch({}, "http://127.0.0.1:" + std::to_string(port) + "/x", "", 100);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Get \"http://127.0.0.1:"));
}

// ---- where a URL from a reply may lead --------------------------------------------------

bool publicText(const char* text) {
  // Large enough and suitably aligned for either address family. Zeroing it leaves the port and
  // the other unused fields at 0.
  sockaddr_storage ss{};
  socklen_t len = 0;
  // A colon occurs only in IPv6 text, so it decides which structure is filled and which length is
  // passed on.
  if (std::string_view(text).find(':') == std::string_view::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text, &in->sin_addr), 1) << text;
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
    len = sizeof(sockaddr_in6);
  }
  return publicAddress(reinterpret_cast<const sockaddr*>(&ss), len);
}

TEST(MetadataAddress, PublicOrNot) {
  // Several entries sit right beside a range edge: 172.31 is private and 172.32 is not. IPv6 forms
  // that carry an IPv4 address are judged by the inner one: 2002:c0a8 holds 192.168 and is
  // refused, while 2002:0808 holds 8.8 and passes.
  static constexpr struct {
    const char* address;
    bool want;
  } cases[] = {
      {"93.184.215.14", true},    {"8.8.8.8", true},        {"172.32.0.1", true},
      {"100.128.0.1", true},      {"223.255.255.255", true}, {"127.0.0.1", false},
      {"127.255.0.9", false},     {"10.1.2.3", false},      {"172.16.0.1", false},
      {"172.31.255.255", false},  {"192.168.178.1", false}, {"169.254.169.254", false},
      {"100.64.0.1", false},      {"0.0.0.0", false},       {"224.0.0.251", false},
      {"255.255.255.255", false}, {"198.18.0.1", false},    {"2a00:1450:4001::200e", true},
      {"::1", false},             {"::", false},            {"fd00::1", false},
      {"fe80::1", false},         {"ff02::fb", false},      {"::ffff:127.0.0.1", false},
      {"::ffff:192.168.1.2", false}, {"::ffff:8.8.8.8", true}, {"64:ff9b::a00:1", false},
      {"2002:c0a8:0101::1", false},  {"2002:0808:0808::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(publicText(c.address), c.want);
  }
}

TEST(MetadataHttpClient, RedirectHops) {
  // The location is resolved against the current URL first: "../z?q=1" seen from /x/y gives
  // /z?q=1, and "//" keeps the scheme. Then the scheme is judged. A step from http to https is
  // allowed, the reverse is refused whatever the letter case, and so is anything other than the
  // two.
  static constexpr struct {
    const char* from;
    const char* location;
    const char* want;  // "" when refused
  } cases[] = {
      {"https://a.example/x", "https://b.example/y", "https://b.example/y"},
      {"https://a.example/x/y", "../z?q=1", "https://a.example/z?q=1"},
      {"https://a.example/x", "//c.example/p", "https://c.example/p"},
      {"http://a.example/x", "https://b.example/y", "https://b.example/y"},
      {"http://a.example/x", "http://b.example/y", "http://b.example/y"},
      {"https://a.example/x", "http://b.example/y", ""},
      {"HTTPS://a.example/x", "HTTP://a.example/y", ""},
      {"https://a.example/x", "file:///etc/passwd", ""},
      {"http://a.example/x", "ftp://b.example/y", ""},
      {"http://a.example/x", "gopher://b.example/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.location);
    auto got = nextHop(c.from, c.location);
    if (std::string_view(c.want).empty()) {
      // *got is evaluated only when the assertion fails, which is exactly when got holds a value.
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(got.error().isInvalid());
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The host is lowercased and the default port written out, so two spellings of one origin
  // compare equal. Text that is not a URL gives an empty origin.
  EXPECT_EQ(urlOrigin("https://CoverArtArchive.org/release-group/x"),
            "https://coverartarchive.org:443");
  EXPECT_EQ(urlOrigin("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(urlOrigin("http://[::1]/a"), "http://[::1]:80");
  EXPECT_EQ(urlOrigin("no url"), "");
}

TEST(MetadataHttpClient, TimeLimits) {
  // A service that accepts but never answers: the total limit ends the request.
  FakeServer srv;
  srv.handle("/never", [](const FakeRequest&) {
    FakeReply r = FakeReply::bytes("late", "text/plain");
    r.delay = 20s;
    return r;
  });
  // The first argument limits the whole request and the second only the connecting. Here the
  // connection succeeds at once, so the 400 ms end the request.
  HttpClient client(400ms, 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = client.fetch({}, srv.url() + "/never", "", 100);
  ASSERT_FALSE(r);
  // Running out of time is reported as an I/O error, not as a cancellation, which is kept for the
  // stop token.
  EXPECT_TRUE(r.error().isIo()) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A listener whose queue is full takes no further connection: the connect limit ends the
  // request long before the total one would.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t alen = sizeof addr;
  // Binding to port 0 lets the kernel choose a free port, so the number has to be asked for
  // afterwards.
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen), 0);
  std::vector<int> fillers;
  // Backlog 0 leaves hardly any room, and nobody accepts, so a few connections fill the queue.
  // They are non-blocking, as otherwise connect would hang the test itself.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  // The limits are far apart on purpose: 20 s in total against 300 ms for connecting. Ending
  // within 5 s can therefore only come from the connect limit.
  HttpClient slowConnect(20s, 300ms);
  start = std::chrono::steady_clock::now();
  auto c = slowConnect.fetch(
      {}, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x", "", 100);
  const auto took = std::chrono::steady_clock::now() - start;
  // The fillers must stay open until fetch has returned, or the queue would get room again. They
  // are closed before the ASSERT so that a failure does not leak them.
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
  ASSERT_FALSE(c);
  // Leaves out the first letter so that both "Connect" and "connect" match.
  EXPECT_NE(c.error().message().find("onnect"), std::string::npos) << c.error().message();
  EXPECT_LT(took, 5s);
}

TEST(MetadataHttpClient, StopTokenEndsTransfer) {
  FakeServer srv;
  srv.handle("/stall", [](const FakeRequest&) {
    FakeReply r = FakeReply::bytes("late", "text/plain");
    r.delay = 20s;
    return r;
  });
  HttpClient client;
  std::stop_source src;
  // The server holds its answer back for 20 s, so at 200 ms the transfer is still waiting. The
  // stop must be noticed while no data arrives.
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    src.request_stop();
  });
  auto r = client.fetch(src.get_token(), srv.url() + "/stall", "", 100);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isCanceled());
}

// ---- the service against the fake services ----------------------------------------------

class MetadataService : public ::testing::Test {
 protected:
  // Gives each test a fresh folder, database and Service with a fixed start time. If opening the
  // database fails, the test body is not run, so tests may use db_ and svc_ without checking them.
  void SetUp() override {
    dbPath_ = dir_.join("data/library.db");
    auto db = musicdb::Open(dbPath_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    now_.store(std::chrono::system_clock::from_time_t(1'800'000'000));
    // One base URL ends in a slash and the other does not; the paths checked in the tests come out
    // right for both. The clock function reads now_ through this, so the Service must not outlive
    // the fixture.
    svc_ = Service::New(*db_, dbPath_, mb_.url() + "/", caa_.url(), [this] { return now_.load(); });
  }

  void serveGroups(std::vector<FakeReleaseGroup> groups) {
    // The groups are captured by value because the handler is called long after this function has
    // returned.
    mb_.handle("/ws/2/release-group/", [groups](const FakeRequest&) {
      return FakeReply::json(testsupport::releaseGroupsReply(groups));
    });
  }

  // Reading and storing are two separate steps, so only one thread may move the clock. Moving it
  // affects the age of cache entries, not the wait between requests.
  void advance(std::chrono::seconds d) { now_.store(now_.load() + d); }

  std::int64_t track(const std::string& path, const std::string& album,
                     const std::string& albumArtist, const std::string& artist, int year,
                     const std::string& cover = "") {
    // Writes the row directly, with the path doubling as file name. The values follow the column
    // order, which is not the parameter order: artist, album artist, album.
    auto r = db_->exec(
        {},
        "INSERT INTO tracks(path,filename,title,artist,album_artist,album,year,"
        "size,modified_at,added_at,cover) VALUES(?,?,?,?,?,?,?,1,1,1,?)",
        {musicdb::val(path), musicdb::val(path), musicdb::val("t"), musicdb::val(artist),
         musicdb::val(albumArtist), musicdb::val(album), musicdb::val(year), musicdb::val(cover)});
    EXPECT_TRUE(r);
    // A failed insert is reported by the EXPECT and gives id 0, so the test goes on.
    return r ? r->lastInsertId : 0;
  }

  struct TrackRow {
    std::string album, albumArtist, artist, cover;
    std::int64_t year = 0;
  };
  TrackRow row(std::int64_t id) {
    TrackRow t;
    // The braces fill TrackRow by position, so the SELECT must list its columns in the order of
    // the members, with the year last.
    auto s = db_->queryRow({}, "SELECT album,album_artist,artist,cover,year FROM tracks WHERE id=?",
                           {musicdb::val(id)}, [&](const musicdb::Row& r) {
                             t = {r.text(0), r.text(1), r.text(2), r.text(3), r.int64(4)};
                             return core::ok();
                           });
    EXPECT_TRUE(s);
    return t;
  }

  // Entries of the cover folder ("" when it does not exist).
  std::vector<std::string> coverFolder() {
    std::vector<std::string> names;
    DIR* d = ::opendir(svc_->coverDir().c_str());
    // A missing folder and an empty one look the same to the caller. Tests that must know whether
    // the folder was created ask testsupport::exists instead.
    if (!d) return names;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    // readdir gives no particular order, and callers compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Serves a listing with one front image at /img/<name> answered by reply.
  void serveCover(const std::string& id, FakeReply image) {
    // The back image comes first, and the three URLs differ only in their query part. The logged
    // target thus shows which one was chosen.
    const std::string imageURL = caa_.url() + "/img/" + id + ".jpg";
    caa_.handle("/release-group/" + id, [imageURL](const FakeRequest&) {
      return FakeReply::json(testsupport::coverListingReply(
          {{false, imageURL + "?back", {}}, {true, imageURL + "?full", {{"500", imageURL}}}}));
    });
    // Registered without the .jpg ending, yet it answers the request for it: handlers match by the
    // start of the path. Calling serveCover again for the same id replaces the earlier answer.
    caa_.handle("/img/" + id, [image](const FakeRequest&) { return image; });
  }

  // Members are destroyed in reverse order, so the Service goes first, then the servers and the
  // database, and the folder last. Keep dir_ first and svc_ last.
  testsupport::TempDir dir_;
  std::string dbPath_;
  std::unique_ptr<musicdb::Database> db_;
  FakeServer mb_;
  FakeServer caa_;
  // Atomic because the Service may read the clock from another thread, as when a search runs
  // through std::async.
  std::atomic<std::chrono::system_clock::time_point> now_;
  std::unique_ptr<Service> svc_;
};

TEST_F(MetadataService, SearchRequestAndResults) {
  serveGroups({{"g-1", "Say \"Hi\"", "Die Beispiele", "1997-05-21", "Album", 100},
               {"g-2", "Say Hi (Live)", "", "", "", 64}});
  // Title and artist are trimmed at both ends before the query is built, while the spaces and
  // quotes inside stay.
  auto got = svc_->Search({}, "  Say \"Hi\" \\ now ", "Die Beispiele\t");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (Result{"g-1", "Say \"Hi\"", "Die Beispiele", "1997-05-21", "Album", 100}));
  EXPECT_EQ((*got)[1], (Result{"g-2", "Say Hi (Live)", "", "", "", 64}));

  auto reqs = mb_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const FakeRequest& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  // The raw target pins the two layers of escaping: a quote within the title first gets a
  // backslash and is then percent-encoded, giving %5C%22. The decoded parameter below shows the
  // inner layer alone.
  EXPECT_EQ(r.target,
            "/ws/2/release-group/?fmt=json&limit=10&query=releasegroup%3A%22Say+%5C%22Hi%5C%22+"
            "%5C%5C+now%22+AND+artist%3A%22Die+Beispiele%22");
  EXPECT_EQ(r.param("query"), R"(releasegroup:"Say \"Hi\" \\ now" AND artist:"Die Beispiele")");
  EXPECT_EQ(r.header("User-Agent"), "QuaverDeck/1.0 (local music library)");
  EXPECT_FALSE(r.header("Accept").has_value());

  EXPECT_EQ(svc_->coverDir(), dir_.join("data/musicbrainz-covers"));
}

TEST_F(MetadataService, CacheKeyExpiryAndUnreadableEntries) {
  serveGroups({{"g-1", "Stille Wasser", "Die Beispiele", "2001", "Album", 100}});
  ASSERT_TRUE(svc_->Search({}, "  Stille Wasser ", " die beispiele"));
  // Differs from the first search in case and outer spaces only, so it maps to the same key and
  // the count stays at 1. The stored title keeps its own spelling.
  auto again = svc_->Search({}, "stille wasser", "Die Beispiele");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].Title, "Stille Wasser");
  EXPECT_EQ(mb_.count("/ws/2/"), 1u);

  // One second short of seven days, and a clock set back: still fresh.
  advance(std::chrono::seconds(604799));
  ASSERT_TRUE(svc_->Search({}, "STILLE WASSER", "die beispiele"));
  // The entry's age is now negative, 604799 minus 2592000 seconds, and that counts as fresh.
  now_.store(now_.load() - std::chrono::hours(24 * 30));
  ASSERT_TRUE(svc_->Search({}, "Stille Wasser", "Die Beispiele"));
  EXPECT_EQ(mb_.count("/ws/2/"), 1u);

  // Seven days old: asked again, and the row is replaced.
  now_.store(std::chrono::system_clock::from_time_t(1'800'000'000 + 604800));
  // The clock was set absolutely because the step back had moved it. An age of exactly 604800
  // seconds, seven times 86400, is already too old.
  ASSERT_TRUE(svc_->Search({}, "Stille Wasser", "Die Beispiele"));
  EXPECT_EQ(mb_.count("/ws/2/"), 2u);
  std::int64_t rows = 0, stamp = 0;
  ASSERT_TRUE(db_->queryRow({}, "SELECT count(*),max(fetched_at) FROM music_metadata_cache", {},
                            [&](const musicdb::Row& r) {
                              rows = r.int64(0);
                              stamp = r.int64(1);
                              return core::ok();
                            }));
  // One row with the new time stamp: the refreshed entry took the place of the old one under the
  // same key.
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(stamp, 1'800'000'000 + 604800);

  // A payload that does not read back is a miss.
  ASSERT_TRUE(db_->exec({}, "UPDATE music_metadata_cache SET payload='{broken'"));
  ASSERT_TRUE(svc_->Search({}, "Stille Wasser", "Die Beispiele"));
  EXPECT_EQ(mb_.count("/ws/2/"), 3u);
}

TEST_F(MetadataService, EmptyResultIsCachedAndKeyedWithoutArtist) {
  serveGroups({});
  auto first = svc_->Search({}, "Nichts", "");
  ASSERT_TRUE(first) << first.error().message();
  // Finding nothing is a success, and it is cached like any other answer, so the same question is
  // not sent again.
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(mb_.requests()[0].param("query"), "releasegroup:\"Nichts\"");

  std::string key, payload;
  ASSERT_TRUE(db_->queryRow({}, "SELECT cache_key,payload FROM music_metadata_cache", {},
                            [&](const musicdb::Row& r) {
                              key = r.text(0);
                              payload = r.text(1);
                              return core::ok();
                            }));
  EXPECT_EQ(key, "musicbrainz:release-group:nichts\0"s);
  EXPECT_EQ(payload, "[]");

  advance(std::chrono::hours(24 * 6));
  // An artist of only spaces is trimmed to nothing and gives the same key as no artist. Six days
  // are still within the seven.
  auto cached = svc_->Search({}, "nichts", "  ");
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->empty());
  EXPECT_EQ(mb_.count("/ws/2/"), 1u);
}

TEST_F(MetadataService, SearchFailures) {
  // The blank title is refused before anything is sent. That is why the count at the end is 3, for
  // searches A, B and C.
  auto empty = svc_->Search({}, " \t ", "Die Beispiele");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "album title is required");

  mb_.handle("/ws/2/", [](const FakeRequest&) { return FakeReply::json("{}", 503); });
  auto unavailable = svc_->Search({}, "A", "");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(), "MusicBrainz HTTP 503 Service Unavailable");

  mb_.handle("/ws/2/", [](const FakeRequest&) { return FakeReply::json("<html>"); });
  EXPECT_FALSE(svc_->Search({}, "B", ""));

  // A reply beyond the 4 MiB limit is cut there and so fails to decode.
  std::string huge =
      R"({"release-groups":[{"id":"g","title":")" + std::string(kMaxSearchReply, 'x') + R"("}]})";
  // The title alone is as long as the limit, so the cut falls inside that string and leaves broken
  // JSON.
  mb_.handle("/ws/2/", [huge](const FakeRequest&) { return FakeReply::json(huge); });
  EXPECT_FALSE(svc_->Search({}, "C", ""));

  // Starts at -1 so that a callback that never ran cannot pass for an empty table.
  std::int64_t rows = -1;
  ASSERT_TRUE(db_->queryRow({}, "SELECT count(*) FROM music_metadata_cache", {},
                            [&](const musicdb::Row& r) {
                              rows = r.int64(0);
                              return core::ok();
                            }));
  // Failures leave no cache entry, so a later search for the same title asks the service again.
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(mb_.count("/ws/2/"), 3u);
}

TEST_F(MetadataService, RequestsAreSpacedOneSecondFromTheReply) {
  serveGroups({{"g-1", "T", "A", "", "", 1}});
  // The titles must differ, because a repeated one would come from the cache without a second
  // request.
  ASSERT_TRUE(svc_->Search({}, "first", ""));
  ASSERT_TRUE(svc_->Search({}, "second", ""));
  auto reqs = mb_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  ASSERT_TRUE(reqs[0].headSentAt);
  // The pause is measured on the server's side, from sending the first reply head to receiving the
  // next request. It is real time; the fixture clock plays no part.
  EXPECT_GE(reqs[1].receivedAt - *reqs[0].headSentAt, 1s);
}

TEST_F(MetadataService, TurnPassesOnAtTheReplyHeadNotAfterTheBody) {
  // The first reply's body trickles in late; the second search may start one second after
  // the first head arrived, long before that body is complete.
  mb_.handle("/ws/2/", [](const FakeRequest& r) {
    FakeReply reply = FakeReply::json(testsupport::releaseGroupsReply({}));
    // Only the search for "slow" gets a delayed body; its head is sent without that delay.
    if (r.param("query").find("slow") != std::string::npos) reply.bodyDelay = 4s;
    return reply;
  });
  // Runs in a thread of its own, since this search blocks until its body has arrived. The loop
  // below waits until the server has seen the request, so the order of the two is certain.
  auto slow = std::async(std::launch::async, [&] { return svc_->Search({}, "slow", ""); });
  while (mb_.count("/ws/2/") == 0) std::this_thread::sleep_for(10ms);
  // Gives the reply head time to arrive, so that the second search starts while only the body is
  // outstanding.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(svc_->Search({}, "quick", ""));
  auto reqs = mb_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  ASSERT_TRUE(slow.get());
  ASSERT_TRUE(reqs[0].headSentAt);
  EXPECT_GE(reqs[1].receivedAt - *reqs[0].headSentAt, 1s);
  // Less than the 4 s body delay, which proves that the second search did not wait for the first
  // to finish.
  EXPECT_LT(reqs[1].receivedAt - *reqs[0].headSentAt, 4s);
}

TEST_F(MetadataService, CancelledWaitLeavesTheTurnFree) {
  serveGroups({});
  ASSERT_TRUE(svc_->Search({}, "first", ""));
  auto firstHead = *mb_.requests()[0].headSentAt;

  std::stop_source src;
  // The stop arrives at 100 ms, well inside the one second that the second search has to wait for
  // its turn.
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    src.request_stop();
  });
  auto cancelled = svc_->Search(src.get_token(), "second", "");
  stopper.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().isCanceled());
  EXPECT_EQ(mb_.count("/ws/2/"), 1u);

  // The turn is free again, and the cancelled wait did not move lastCall.
  ASSERT_TRUE(svc_->Search({}, "third", ""));
  auto reqs = mb_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].param("query"), "releasegroup:\"third\"");
  // Measured from the first reply, the last request that was really sent. A turn still held by the
  // cancelled search would have blocked this one.
  EXPECT_GE(reqs[1].receivedAt - firstHead, 1s);
}

TEST_F(MetadataService, ApplyToCompilationWithCover) {
  // Only the declared content type says that this is an image. The bytes are stored as they came.
  const std::string image = "\xFF\xD8\xFF\xE0 not really a jpeg";
  serveCover("rg-1", FakeReply::bytes(image, "image/jpeg"));
  auto a = track("/m/1.flac", "Sampler", "Various Artists", "Band One", 1990, "/covers/a.jpg");
  auto b = track("/m/2.flac", "Sampler", "Various Artists", "Band Two", 1990, "/covers/b.jpg");
  // Same album title but another album artist. Both must match, so this track stays untouched.
  auto other = track("/m/3.flac", "Sampler", "Someone Else", "Someone Else", 1980, "/c.jpg");

  ASSERT_TRUE(svc_->Apply({}, "Sampler", "Various Artists",
                          Result{"rg-1", "Großer Sampler", "", "2001", "Compilation", 90}));
  const std::string cover = dir_.join("data/musicbrainz-covers/rg-1.jpg");
  EXPECT_EQ(testsupport::readFile(cover), image);
  // The result has no artist, so the album artist stays. The track artists differ from each other
  // and must survive, as on a compilation they name the performers.
  for (auto [id, artist] : {std::pair{a, "Band One"}, std::pair{b, "Band Two"}}) {
    TrackRow t = row(id);
    EXPECT_EQ(t.album, "Großer Sampler");
    EXPECT_EQ(t.albumArtist, "Various Artists");
    EXPECT_EQ(t.artist, artist);
    EXPECT_EQ(t.year, 2001);
    EXPECT_EQ(t.cover, cover);
  }
  TrackRow o = row(other);
  EXPECT_EQ(o.album, "Sampler");
  EXPECT_EQ(o.cover, "/c.jpg");
  EXPECT_EQ(o.year, 1980);

  auto reqs = caa_.requests();
  // The listing is asked for first, with an Accept header, then the image it names, without one.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/release-group/rg-1");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "QuaverDeck/1.0 (local music library)");
  EXPECT_EQ(reqs[1].target, "/img/rg-1.jpg");  // the "500" thumbnail of the front image
  EXPECT_FALSE(reqs[1].header("Accept").has_value());
  // The finished cover is the only entry, so no temporary file was left beside it.
  EXPECT_EQ(coverFolder(), std::vector<std::string>{"rg-1.jpg"});
}

TEST_F(MetadataService, ApplyKeepsWhatTheResultLacks) {
  // No cover in the archive, no usable date, an artist: title and artist change, the year
  // and the cover stay.
  caa_.handle("/release-group/", [](const FakeRequest&) { return FakeReply::json("{}", 404); });
  auto id = track("/m/1.flac", "Alt", "Wer", "Wer", 1975, "/covers/old.jpg");
  for (const char* date : {"", "n/a", "????"}) {
    SCOPED_TRACE(date);
    // The album is read back on each pass because the first one renames "Alt" to "Neu", and a
    // fixed title would no longer match any row.
    ASSERT_TRUE(svc_->Apply({}, row(id).album, "Wer", Result{"rg-2", "Neu", "", date, "", 1}));
    TrackRow t = row(id);
    EXPECT_EQ(t.album, "Neu");
    EXPECT_EQ(t.year, 1975);
    EXPECT_EQ(t.cover, "/covers/old.jpg");
  }
  ASSERT_TRUE(
      svc_->Apply({}, "Neu", "Wer", Result{"rg-2", "Neuer", "Die Beispiele", "1999", "", 1}));
  // A result that does carry an artist replaces the album artist, and a readable date replaces the
  // year.
  EXPECT_EQ(row(id).albumArtist, "Die Beispiele");
  EXPECT_EQ(row(id).year, 1999);

  // Nothing matching: success without change.
  EXPECT_TRUE(svc_->Apply({}, "Gibt es nicht", "Niemand", Result{"rg-2", "X", "", "", "", 0}));

  // Both an id and a title are required. The check comes before the update, so the album still has
  // its earlier name afterwards.
  for (const Result& bad :
       {Result{"rg-2", "", "A", "", "", 0}, Result{"", "Titel", "", "", "", 0}, Result{}}) {
    auto s = svc_->Apply({}, "Neuer", "Die Beispiele", bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "invalid MusicBrainz result");
  }
  EXPECT_EQ(row(id).album, "Neuer");
  EXPECT_TRUE(coverFolder().empty());
}

TEST_F(MetadataService, CoverDownloadFailures) {
  caa_.handle("/release-group/unavailable",
              [](const FakeRequest&) { return FakeReply::json("{}", 503); });
  caa_.handle("/release-group/broken",
              [](const FakeRequest&) { return FakeReply::json("{\"images\":["); });
  caa_.handle("/release-group/noimage", [](const FakeRequest&) {
    return FakeReply::json(testsupport::coverListingReply({{false, "http://x/back.jpg", {}}}));
  });
  serveCover("html", FakeReply::bytes("<html>", "text/html"));
  // The content type is compared with case: "Image/JPEG" is refused although "image/jpeg" is
  // accepted.
  serveCover("upper", FakeReply::bytes("data", "Image/JPEG"));
  // The listing exists but the image is missing, which is an error. A 404 for the listing itself
  // just means that there is no cover.
  serveCover("gone", FakeReply::json("{}", 404));

  // "*" accepts whatever error text comes back, since the wording of a JSON error belongs to the
  // decoder.
  static constexpr struct {
    const char* id;
    const char* error;  // "" for an empty path and no error
  } cases[] = {
      {"missing", ""},  // 404 from the archive (no handler)
      {"noimage", ""},
      {"unavailable", "Cover Art Archive HTTP 503 Service Unavailable"},
      {"broken", "*"},
      {"html", "cover response is not an image"},
      {"upper", "cover response is not an image"},
      {"gone", "cover download HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = svc_->downloadCover({}, c.id);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, "");
    } else {
      ASSERT_FALSE(got);
      if (std::string_view(c.error) != "*") {
        EXPECT_EQ(got.error().message(), c.error);
      }
    }
  }
  // Nothing reached the disk, not even the folder.
  EXPECT_FALSE(testsupport::exists(svc_->coverDir()));

  // Empties the log so that the check at the end covers only the ids below. They must be refused
  // before any request is made.
  caa_.clearRequests();
  for (const char* bad : {"", "../../etc/passwd", "a/b", "x y", "rg.1"}) {
    SCOPED_TRACE(bad);
    auto got = svc_->downloadCover({}, bad);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().isInvalid());
  }
  EXPECT_TRUE(caa_.requests().empty());
}

TEST_F(MetadataService, CoverSizeLimitNeverLeavesAPartialFile) {
  const std::string target = dir_.join("data/musicbrainz-covers/big.jpg");
  // A body of exactly kMaxCoverImage bytes is already too large; the largest accepted size is one
  // byte less, as the next download shows.
  serveCover("big", FakeReply::bytes(std::string(kMaxCoverImage, 'a'), "image/png"));
  auto tooBig = svc_->downloadCover({}, "big");
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "cover is too large");
  EXPECT_TRUE(coverFolder().empty());  // the temporary file is gone as well

  serveCover("big", FakeReply::bytes(std::string(kMaxCoverImage - 1, 'b'), "image/png"));
  auto fits = svc_->downloadCover({}, "big");
  ASSERT_TRUE(fits) << fits.error().message();
  // The file name ends in .jpg whatever the content type is, here image/png.
  EXPECT_EQ(*fits, target);
  EXPECT_EQ(testsupport::readFile(target).size(), kMaxCoverImage - 1);

  // A failed replacement leaves the stored cover whole.
  serveCover("big", FakeReply::bytes(std::string(kMaxCoverImage, 'c'), "image/png"));
  EXPECT_FALSE(svc_->downloadCover({}, "big"));
  // Compares the whole content and not just the size, so a file partly overwritten with the new
  // bytes would be noticed.
  EXPECT_EQ(testsupport::readFile(target), std::string(kMaxCoverImage - 1, 'b'));

  // So does a transfer cut off midway (the token fires while the body is held back).
  FakeReply stalled = FakeReply::bytes("new bytes", "image/png");
  // Only the body is held back, so the head has arrived and the download is under way when the
  // stop comes.
  stalled.bodyDelay = 20s;
  serveCover("big", stalled);
  std::stop_source src;
  std::thread stopper([&] {
    while (caa_.count("/img/") < 3) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    src.request_stop();
  });
  auto cut = svc_->downloadCover(src.get_token(), "big");
  stopper.join();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().isCanceled());
  EXPECT_EQ(testsupport::readFile(target), std::string(kMaxCoverImage - 1, 'b'));
  // The earlier cover is the only entry, so the cancelled download has cleaned up after itself as
  // well.
  EXPECT_EQ(coverFolder(), std::vector<std::string>{"big.jpg"});
}

TEST_F(MetadataService, CoverFollowsRedirectsAndReplacesTheOldFile) {
  // The archive sends the image from elsewhere through a redirect.
  caa_.handle("/release-group/rg-9", [this](const FakeRequest&) {
    // There is no "500" thumbnail, so the full image is chosen; the "250" one is not used.
    return FakeReply::json(testsupport::coverListingReply(
        {{true, caa_.url() + "/redirect/full", {{"250", "small"}}}}));
  });
  caa_.handle("/redirect/", [this](const FakeRequest&) {
    return FakeReply::redirect(caa_.url() + "/files/front.png", 307);
  });
  caa_.handle("/files/", [](const FakeRequest&) { return FakeReply::bytes("v2", "image/png"); });
  const std::string target = dir_.join("data/musicbrainz-covers/rg-9.jpg");
  // The Service does not create the folder when it is built, so the test has to before it can
  // place the old file there.
  ASSERT_TRUE(core::mkdirAll(svc_->coverDir()));
  testsupport::writeFile(target, "v1");
  auto got = svc_->downloadCover({}, "rg-9");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, target);
  EXPECT_EQ(testsupport::readFile(target), "v2");
}

TEST_F(MetadataService, CoverListingCannotSendTheServerToLocalAddresses) {
  // A listing names images on other local services: directly, by a name that resolves to
  // loopback, and through a redirect from the archive's own origin. None is requested; the
  // archive's own origin stays reachable (it is a configured address).
  FakeServer local;
  local.handle("/", [](const FakeRequest&) { return FakeReply::bytes("secret", "image/png"); });
  // The port is cut out so that the same server can also be named as localhost, which is not an
  // address until it has been resolved.
  const std::string localPort = local.url().substr(local.url().rfind(':') + 1);
  caa_.handle("/hop/", [&](const FakeRequest&) { return FakeReply::redirect(local.url() + "/a"); });
  const std::pair<const char*, std::string> entries[] = {
      {"direct", local.url() + "/admin"},
      {"by name", "http://localhost:" + localPort + "/admin"},
      {"redirected", caa_.url() + "/hop/x"},
  };
  for (const auto& [name, url] : entries) {
    SCOPED_TRACE(name);
    // Each pass replaces the listing for the same id. The last one stays in place and is what
    // Apply meets further down.
    caa_.handle("/release-group/rg-local", [url](const FakeRequest&) {
      return FakeReply::json(testsupport::coverListingReply({{true, url, {}}}));
    });
    auto got = svc_->downloadCover({}, "rg-local");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().isInvalid()) << got.error().message();
    EXPECT_NE(got.error().message().find("is not public"), std::string::npos)
        << got.error().message();
  }
  // The log stays empty, so the refusal came before a request was sent and not after looking at
  // the reply.
  EXPECT_TRUE(local.requests().empty());
  EXPECT_FALSE(testsupport::exists(svc_->coverDir()));

  // Apply goes on without the cover.
  auto id = track("/m/1.flac", "Alt", "Wer", "Wer", 1975, "/covers/old.jpg");
  // The album and year are updated even though the cover was refused; the old cover path stays in
  // the row.
  ASSERT_TRUE(svc_->Apply({}, "Alt", "Wer", Result{"rg-local", "Neu", "", "2001", "", 1}));
  EXPECT_EQ(row(id).cover, "/covers/old.jpg");
  EXPECT_EQ(row(id).year, 2001);
}

TEST(MetadataServiceNew, CoverFolderBesideTheDatabase) {
  testsupport::TempDir dir;
  auto db = musicdb::Open(dir.join("library.db"));
  ASSERT_TRUE(db);
  // The folder takes the place of the file name in the database path. A path without a folder part
  // gives a bare relative name, with no "./" or slash in front.
  EXPECT_EQ(Service::New(**db, "data/library.db")->coverDir(), "data/musicbrainz-covers");
  EXPECT_EQ(Service::New(**db, "library.db")->coverDir(), "musicbrainz-covers");
  EXPECT_EQ(Service::New(**db, "/var/lib/qd/library.db")->coverDir(),
            "/var/lib/qd/musicbrainz-covers");
  // Building a Service only works out the path. The folder is not created at that point.
  EXPECT_FALSE(testsupport::exists("musicbrainz-covers"));
}

}  // namespace
}  // namespace musicmetadata
