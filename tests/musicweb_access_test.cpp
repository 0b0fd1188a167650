// The household lock at the front door, over real HTTP: every route class locked and unlocked,
// logging in and out, the login rate limit, password changes, API keys, the first set-up from
// this machine only, and absurd cookies, headers and forms.
#include "musicweb/access_handlers.hpp"

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "musicaccess/access.hpp"
#include "musicweb/app.hpp"
#include "support/http_client.hpp"
#include "support/support.hpp"
#include "support/web_fixture.hpp"

namespace {

using testsupport::HttpHeaders;
using testsupport::HttpResponse;

// The umlaut and the space are there to be escaped: sent in a form the value becomes
// K%C3%BCchenradio%202024, the spelling the hand-written bodies below use.
constexpr const char* kPassword = "Küchenradio 2024";
constexpr const char* kForm = "application/x-www-form-urlencoded";

// Percent-encodes each byte that is not a letter or digit, so "ü 2" becomes %C3%BC%202; a space
// turns into %20, not into a plus. The loop variable is unsigned because isalnum must not be given
// a negative value, and because %02X would print a negative char as eight digits.
std::string formValue(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Runs the application on a clock the tests move by hand. The server and access() hold separate
// lock objects over the same database and password file, so a password, session or key made
// through access() takes effect in the running server.
class AccessWeb : public testsupport::WebApp, public ::testing::Test {
 protected:
  // Opens the database but does not start the application: each test calls startApp itself, so it
  // can change cfg first or leave out the HTTP server. Track 5 is the row the routes with a 5 in
  // their path refer to.
  void SetUp() override {
    logRecords = 200;
    // A fatal assertion inside a helper returns from that helper alone; the wrapper makes the
    // caller stop as well.
    ASSERT_NO_FATAL_FAILURE(openDatabase());
    ASSERT_TRUE(db->exec({},
                         "INSERT INTO tracks(id,path,filename,duration,size,modified_at,added_at) "
                         "VALUES(5,'/music/5.mp3','5.mp3',60,0,0,0)"));
  }
  // With serve set to false the test has to pass its requests to handler itself, which lets it
  // choose the remote address.
  void startApp(bool serve = true) {
    musicweb::Options o;
    // The lambda holds its own reference to the clock, so the counter lives as long as the lock
    // that reads it, whatever order things are torn down in.
    o.access.clock = [t = clock] { return t->load(); };
    o.access.cost = {1024, 8, 1};
    ASSERT_NO_FATAL_FAILURE(start(std::move(o), serve));
  }
  // Opened on first use and kept for the rest of the test. The database must be open by then.
  // Clock and cost are the same as in startApp, so both lock objects agree on the time.
  musicaccess::Access& access() {
    // The application's own lock, reached the way the handlers reach it: over the same files.
    if (!lock) {
      musicaccess::Options o;
      o.clock = [t = clock] { return t->load(); };
      o.cost = {1024, 8, 1};
      auto a = musicaccess::Access::Open(*db, musicaccess::passwordFileFor(cfg.DatabasePath), o);
      EXPECT_TRUE(a);
      lock = std::move(*a);
    }
    return *lock;
  }

  HttpResponse call(const std::string& method, const std::string& target, HttpHeaders h = {},
                    const std::string& body = {}) {
    // Labels the body as a form unless it is empty or the method is GET, so the JSON bodies of the
    // PUT routes carry the form type too. Tests that need another type, or the type with an empty
    // body, call httpRequest directly. The headers are a copy, so the caller's set is not changed.
    if (!body.empty() && method != "GET") h.emplace_back("Content-Type", kForm);
    return testsupport::httpRequest(port, method, target, h, body);
  }
  // login posts the password and returns the session cookie's "name=value" ("" when none).
  std::string login(const std::string& password, HttpResponse* out = nullptr) {
    // The next field is fixed to /settings, which is why a successful login redirects there.
    auto r = call("POST", "/login", {}, "password=" + formValue(password) + "&next=%2Fsettings");
    if (out) *out = r;
    std::string c = r.header("Set-Cookie");
    // Without a semicolon, find gives npos and substr keeps the whole string, so a missing header
    // comes out as "".
    return c.substr(0, c.find(';'));
  }
  // Writes each record as "LEVEL message key=value ...". Attributes are included so that a search
  // for a typed password covers them too, and the level comes first so that a test can look for
  // "WARN ...".
  std::string logLines() {
    std::string all;
    for (const auto& e : store->List(0)) {
      all += e.Level + " " + e.Message;
      if (e.Attributes) {
        for (const auto& [k, v] : *e.Attributes) all += " " + k + "=" + v;
      }
      all += "\n";
    }
    return all;
  }

  // Seconds, moved on by the tests alone, so no result depends on the real time or on how slow the
  // machine is. It is atomic because the server may read it while a test runs.
  std::shared_ptr<std::atomic<std::int64_t>> clock =
      std::make_shared<std::atomic<std::int64_t>>(1'800'000'000);
  // Null until access() is called. As a member of the derived class it is destroyed before the
  // base class and the database in it.
  std::unique_ptr<musicaccess::Access> lock;
};

// Asks each route three ways: on an open server, locked without credentials, and locked with a
// session or a key. The open answers are kept by index and serve as the expected ones for the last
// round, so the table needs no status of its own for them.
TEST_F(AccessWeb, EveryRouteClassLockedAndUnlocked) {
  ASSERT_NO_FATAL_FAILURE(startApp());
  // locked: the answer without credentials; "login" is a 303 to the login page keeping the
  // address asked for.
  static const struct {
    // Used in the trace message alone.
    const char* cls;
    const char* method;
    const char* target;
    const char* body;
    // Status expected once a password is set and no credentials are sent.
    int locked;
    // Location expected when locked; an empty string skips the check.
    const char* location;
  } routes[] = {
      {"page", "GET", "/", "", 303, "/login"},
      {"page", "GET", "/?view=tracks&q=a%20b", "", 303, "/login?next=%2F%3Fview%3Dtracks%26q%3Da%2520b"},
      {"page", "HEAD", "/?view=albums", "", 303, "/login?next=%2F%3Fview%3Dalbums"},
      {"settings page", "GET", "/settings", "", 303, "/login?next=%2Fsettings"},
      {"settings form", "POST", "/settings", "libraries=%2Fmusic", 401, ""},
      {"health", "GET", "/health", "", 200, ""},
      {"json", "GET", "/api/playlists", "", 401, ""},
      {"json", "POST", "/api/tracks/5/favorite", "", 401, ""},
      {"json", "PUT", "/api/tracks/5/progress", "{\"position\":3}", 401, ""},
      {"scan", "GET", "/api/scan/status", "", 401, ""},
      {"scan", "POST", "/api/ffmpeg/install", "x=1", 401, ""},
      {"metadata", "GET", "/api/musicbrainz/search", "", 401, ""},
      {"metadata", "POST", "/api/musicbrainz/apply", "x=1", 401, ""},
      {"media", "GET", "/stream/5", "", 401, ""},
      {"media", "GET", "/cover/5", "", 401, ""},
      {"media", "GET", "/audiobook-stream/1", "", 401, ""},
      {"media", "GET", "/audiobook-cover/1", "", 401, ""},
      {"access", "GET", "/api/access/keys", "", 401, ""},
      {"access", "POST", "/api/access/keys", "name=x", 401, ""},
      {"json", "PUT", "/api/playlists/1", "{\"name\":\"x\"}", 401, ""},
      {"json", "PUT", "/api/playlists/1/tracks/5/position", "{\"position\":0}", 401, ""},
      {"app icons", "GET", "/manifest.webmanifest", "", 200, ""},
      {"app icons", "GET", "/favicon.ico", "", 200, ""},
      {"app icons", "GET", "/icon-512.png", "", 200, ""},
      {"unknown", "GET", "/nothing/here", "", 401, ""},
      {"login page", "GET", "/login", "", 200, ""},
  };
  // Without a password every route answers as it always has.
  std::vector<HttpResponse> open;
  for (const auto& r : routes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    open.push_back(call(r.method, r.target, {}, r.body));
    EXPECT_NE(open.back().status, 401);
    // A missing header reads as empty and passes; what is ruled out is a redirect to the login
    // page.
    EXPECT_EQ(open.back().header("Location").find("/login"), std::string::npos);
  }
  // Reads the last answer, so /login has to stay the last row of the table.
  EXPECT_EQ(open.back().status, 303);  // the login page sends an open server's visitor home

  ASSERT_TRUE(access().setPassword(kPassword));
  const std::string cookie = login(kPassword);
  // 11 characters of name and equals sign plus 64 of token: 75 in total.
  ASSERT_EQ(cookie.size(), std::string("qd_session=").size() + 64);
  auto key = access().createKey("Test");
  ASSERT_TRUE(key);

  for (std::size_t i = 0; i < std::size(routes); ++i) {
    const auto& r = routes[i];
    SCOPED_TRACE(std::string(r.cls) + ": " + r.method + " " + r.target);
    auto locked = call(r.method, r.target, {}, r.body);
    EXPECT_EQ(locked.status, r.locked);
    // Rows with an empty location are not checked for one.
    if (*r.location) {
      EXPECT_EQ(locked.header("Location"), r.location);
    }
    if (r.locked == 401) {
      EXPECT_EQ(locked.header("WWW-Authenticate"), "Bearer realm=\"quaverdeck\"");
      // The comparison works both ways: /api/playlists must answer in JSON, and /stream/5 must
      // not.
      const bool json = std::string_view(r.target).starts_with("/api/");
      EXPECT_EQ(locked.header("Content-Type").starts_with("application/json"), json);
      // An answer to HEAD has no body to search. The std::string makes this compare the text
      // instead of two pointers.
      if (r.method != std::string("HEAD")) {
        EXPECT_NE(locked.body.find("Anmeldung erforderlich"), std::string::npos);
      }
    }
    // A session or an API key opens every door as before (the login page now shows itself).
    for (const HttpHeaders& creds :
         {HttpHeaders{{"Cookie", "theme=dark; " + cookie}},
          HttpHeaders{{"Authorization", "Bearer " + key->secret}}}) {
      // The first round sends the session behind an unrelated cookie, the second sends the key as
      // a bearer token.
      auto in = call(r.method, r.target, creds, r.body);
      // Differs from the open answer on purpose: 303 without a password, 200 with one.
      if (std::string_view(r.target) == "/login") {
        EXPECT_EQ(in.status, 200);
      } else if (std::string_view(r.target) == "/api/ffmpeg/install") {
        // The installation started by the open call may still be running (409) or be over.
        EXPECT_TRUE(in.status == open[i].status || in.status == 409) << in.status << in.body;
      } else if (std::string_view(r.target) != "/api/access/keys" || r.method != std::string("POST")) {
        // Creating a key is left out of the comparison because its answer changes with the lock:
        // 409 on an open server, 201 once a password is set.
        EXPECT_EQ(in.status, open[i].status) << in.body;
      }
    }
  }
}

TEST_F(AccessWeb, LoginLogoutAndTheHeaderButton) {
  ASSERT_NO_FATAL_FAILURE(startApp());
  ASSERT_TRUE(access().setPassword(kPassword));

  auto page = call("GET", "/login?next=%2F%3Fview%3Dtracks");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<form method=\"post\" action=\"/login\">"), std::string::npos);
  // The escaped next of the address must come back decoded in the form's field, so that posting
  // the form carries it on.
  EXPECT_NE(page.body.find("name=\"next\" value=\"/?view=tracks\""), std::string::npos);
  EXPECT_EQ(page.body.find("<main"), std::string::npos);
  EXPECT_EQ(page.body.find("<script"), std::string::npos);

  HttpResponse r;
  const std::string cookie = login(kPassword, &r);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/settings");
  const std::string set = r.header("Set-Cookie");
  // 2592000 seconds are 30 days, the same span after which the server lets an unused session run
  // out.
  for (const char* attr : {"; Path=/", "; HttpOnly", "; SameSite=Lax", "; Max-Age=2592000"}) {
    EXPECT_NE(set.find(attr), std::string::npos) << attr;
  }

  // A next that leaves the server is replaced by the start page.
  for (const char* next : {"https%3A%2F%2Fevil.example%2F", "%2F%2Fevil.example", "%2F%5Cevil",
                           "%2Fa%0D%0ASet-Cookie%3A+x"}) {
    SCOPED_TRACE(next);
    auto away = call("POST", "/login", {}, std::string("password=") + formValue(kPassword) +
                                               "&next=" + next);
    // The password is right, so the login itself goes through; the target alone is replaced.
    EXPECT_EQ(away.status, 303);
    EXPECT_EQ(away.header("Location"), "/");
  }

  auto home = call("GET", "/", {{"Cookie", cookie}});
  EXPECT_EQ(home.status, 200);
  EXPECT_NE(home.body.find("action=\"/logout\""), std::string::npos);
  EXPECT_NE(home.body.find(">Abmelden</button>"), std::string::npos);

  auto out = call("POST", "/logout", {{"Cookie", cookie}});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("Location"), "/login");
  // Max-Age=0 makes the browser drop its cookie. The two calls below send the old value again to
  // show that the session has ended on the server as well.
  EXPECT_NE(out.header("Set-Cookie").find("qd_session=; Path=/; Max-Age=0"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/playlists", {{"Cookie", cookie}}).status, 401);
  EXPECT_EQ(call("GET", "/", {{"Cookie", cookie}}).status, 303);
}

TEST_F(AccessWeb, SessionsRunOutThirtyDaysAfterTheirLastUse) {
  ASSERT_NO_FATAL_FAILURE(startApp());
  ASSERT_TRUE(access().setPassword(kPassword));
  const std::string cookie = login(kPassword);
  *clock += 20 * 86400;
  // Counts as a use and starts the 30 days afresh.
  EXPECT_EQ(call("GET", "/api/playlists", {{"Cookie", cookie}}).status, 200);
  *clock += 29 * 86400;
  // 49 days after the login but 29 after the last use, so it still holds; a limit counted from the
  // login would have ended it at day 30.
  EXPECT_EQ(call("GET", "/api/playlists", {{"Cookie", cookie}}).status, 200);
  *clock += 30 * 86400 + 1;
  // One second past 30 days since the last use.
  EXPECT_EQ(call("GET", "/api/playlists", {{"Cookie", cookie}}).status, 401);
  auto page = call("GET", "/?view=favorites", {{"Cookie", cookie}});
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.header("Location"), "/login?next=%2F%3Fview%3Dfavorites");
}

// The order matters: the oversized body comes first and must not count, then exactly five failures
// use up the allowance, and the sixth try meets the limit. The clock stands still until the wait
// is tested.
TEST_F(AccessWeb, FailedLoginsAreLimitedPerAddressAndLeaveNoTrace) {
  ASSERT_NO_FATAL_FAILURE(startApp());
  ASSERT_TRUE(access().setPassword(kPassword));
  // Huge, yet within the login form's body limit (a larger body is refused before any field is
  // read, below).
  const std::string huge(30 * 1024, 'Q');
  {
    const std::string over(200 * 1024, 'Q');
    auto r = testsupport::httpRequest(port, "POST", "/login", {{"Content-Type", kForm}},
                                      "password=" + over);
    // If this refusal counted as a failed login, the last of the five tries below would get 429
    // instead of 401.
    EXPECT_EQ(r.status, 413);
    // A run of 64 is searched for, so that even a shortened echo of the input would be noticed.
    EXPECT_EQ(r.body.find(std::string(64, 'Q')), std::string::npos);
  }
  // Wrong, empty, missing and huge passwords all count as failures and answer the page again.
  static const struct {
    const char* name;
    std::string body;
    // Empty means the usual form type.
    HttpHeaders headers;
  } tries[] = {
      {"wrong", "password=falsch-falsch", {}},
      {"empty", "password=", {}},
      {"no fields", "", {{"Content-Type", kForm}}},
      {"huge", "password=" + huge + "&next=" + huge, {}},
      {"not a form", "password=x", {{"Content-Type", "text/plain"}}},
  };
  for (const auto& t : tries) {
    SCOPED_TRACE(t.name);
    // Not sent through call(), which would leave the content type off the empty body and add a
    // second one to the text/plain case.
    auto r = testsupport::httpRequest(port, "POST", "/login",
                                      t.headers.empty() ? HttpHeaders{{"Content-Type", kForm}}
                                                        : t.headers,
                                      t.body);
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.body.find("Das Passwort ist falsch."), std::string::npos);
    EXPECT_TRUE(r.header("Set-Cookie").empty());
    EXPECT_EQ(r.body.find(std::string(64, 'Q')), std::string::npos);
  }
  // The sixth try within the minute is refused without looking at the password, the right one
  // included, with the wait in German.
  HttpResponse r;
  EXPECT_EQ(login(kPassword, &r), "");
  EXPECT_EQ(r.status, 429);
  // The full minute, because the clock has not moved since the failures.
  EXPECT_EQ(r.header("Retry-After"), "60");
  EXPECT_NE(r.body.find("Zu viele Fehlversuche. Bitte in 60 Sekunden erneut versuchen."),
            std::string::npos);
  // So is a password change from an API key holder of the same address.
  auto key = access().createKey("k");
  // The current password given is wrong, which would otherwise be a 403; the 429 shows that the
  // limit is asked first.
  auto change = call("POST", "/api/access/password", {{"Authorization", "Bearer " + key->secret}},
                     "current=x&password=abcdefgh&confirm=abcdefgh");
  EXPECT_EQ(change.status, 429);

  *clock += 61;
  // 61 seconds take the clock one past the wait that was announced.
  EXPECT_NE(login(kPassword), "");
  // Nothing that was typed reaches the log, and the database holds no session for a refusal.
  const std::string logs = logLines();
  // Also matches the wrong password "falsch-falsch" when only part of it is logged.
  EXPECT_EQ(logs.find("falsch"), std::string::npos);
  EXPECT_EQ(logs.find("QQQQ"), std::string::npos);
  EXPECT_EQ(logs.find("Küchenradio"), std::string::npos);
  int sessions = 0;
  ASSERT_TRUE(db->queryRow({}, "SELECT count(*) FROM access_sessions", {},
                           [&](const musicdb::Row& row) {
                             sessions = static_cast<int>(row.int64(0));
                             return core::ok();
                           }));
  // The row belongs to the login after the wait; neither the refusals nor the use of the API key
  // added one.
  EXPECT_EQ(sessions, 1);
}

TEST_F(AccessWeb, AbsurdCookiesAndHeadersAreAPlainRefusal) {
  ASSERT_NO_FATAL_FAILURE(startApp());
  ASSERT_TRUE(access().setPassword(kPassword));
  // A real session made without a login. Its token is used below in altered form, under the wrong
  // scheme, and finally as it is.
  auto forgedSession = access().startSession();
  ASSERT_TRUE(forgedSession);
  std::string flipped = *forgedSession;
  // Changes one character and keeps the length, so the token looks right and fails only because no
  // such session exists.
  flipped[10] = flipped[10] == 'a' ? 'b' : 'a';
  std::string many;
  // 500 times 77 characters, a Cookie header of 38,500 bytes.
  for (int i = 0; i < 500; ++i) many += "qd_session=" + std::string(64, 'a') + "; ";
  // The last two rows carry the genuine session token in an Authorization header: a session counts
  // as a cookie, not as a bearer token.
  const HttpHeaders cases[] = {
      {{"Cookie", "qd_session=" + std::string(30000, 'a')}},
      {{"Cookie", many}},
      {{"Cookie", "qd_session=" + flipped}},
      {{"Cookie", "qd_session"}},
      {{"Cookie", ";;;=;qd_session=;=="}},
      {{"Authorization", "Bearer " + std::string(30000, 'f')}},
      {{"Authorization", "Bearer"}},
      {{"Authorization", "Bearer qdk_" + std::string(64, '0')}},
      {{"Authorization", "Basic " + *forgedSession}},
      {{"Authorization", "Bearer " + *forgedSession}},
  };
  for (const auto& h : cases) {
    // Cut to 60 characters, as some values run to 30,000 and more.
    SCOPED_TRACE(h[0].first + ": " + h[0].second.substr(0, 60));
    // Exactly 401 is expected, so even oversized headers have to get through to the lock and not
    // end in some other error.
    EXPECT_EQ(call("GET", "/api/playlists", h).status, 401);
  }
  // The real session still works, in any position among other cookies.
  EXPECT_EQ(call("GET", "/api/playlists",
                 {{"Cookie", "a=b; qd_session=" + flipped}, {"Cookie", "qd_session=" + *forgedSession}})
                .status,
            200);
}

TEST_F(AccessWeb, PasswordChangeEndsOtherSessionsAndNeedsTheCurrentOne) {
  ASSERT_NO_FATAL_FAILURE(startApp());
  ASSERT_TRUE(access().setPassword(kPassword));
  // Two logins with one password give two independent sessions; kitchen makes the change, phone
  // stands for the other device.
  const std::string kitchen = login(kPassword);
  const std::string phone = login(kPassword);

  // Each row has one thing wrong, so the message shows which check refused it: 403 for the current
  // password, 400 for the new one.
  static const struct {
    const char* name;
    const char* body;
    int status;
    const char* error;
  } refused[] = {
      {"wrong current", "current=nope&password=neues-passwort&confirm=neues-passwort", 403,
       "Das aktuelle Passwort ist falsch."},
      {"mismatch", "current=K%C3%BCchenradio%202024&password=neues-passwort&confirm=neues-passwort2",
       400, "Die beiden Passwörter stimmen nicht überein."},
      {"short", "current=K%C3%BCchenradio%202024&password=kurz&confirm=kurz", 400,
       "Das Passwort muss mindestens 8 Zeichen lang sein."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/api/access/password", {{"Cookie", kitchen}}, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
  }
  // None of the refusals may have replaced the stored password.
  EXPECT_TRUE(access().checkPassword(kPassword));

  auto ok = call("POST", "/api/access/password", {{"Cookie", kitchen}},
                 "current=K%C3%BCchenradio%202024&password=neues-passwort&confirm=neues-passwort");
  EXPECT_EQ(ok.status, 200);
  // The change ends the session that made it too and hands out a new cookie in its place, so a
  // client that keeps the old one is locked out, as the kitchen check below shows.
  const std::string renewed = ok.header("Set-Cookie").substr(0, ok.header("Set-Cookie").find(';'));
  EXPECT_EQ(call("GET", "/api/playlists", {{"Cookie", phone}}).status, 401);
  EXPECT_EQ(call("GET", "/api/playlists", {{"Cookie", kitchen}}).status, 401);
  EXPECT_EQ(call("GET", "/api/playlists", {{"Cookie", renewed}}).status, 200);
  EXPECT_EQ(login(kPassword), "");
  EXPECT_NE(login("neues-passwort"), "");

  // Removing it needs it too, and opens the server again.
  EXPECT_EQ(call("POST", "/api/access/password/remove", {{"Cookie", renewed}}, "current=x").status,
            403);
  EXPECT_EQ(call("POST", "/api/access/password/remove", {{"Cookie", renewed}},
                 "current=neues-passwort")
                .status,
            200);
  // Sent without any credentials: with the password gone the route is open again.
  EXPECT_EQ(call("GET", "/api/playlists").status, 200);
}

// Needs requests from other addresses, which a client on the same machine cannot produce, so the
// handler is called directly with a made-up remote address.
TEST_F(AccessWeb, FirstPasswordOnlyFromThisMachine) {
  ASSERT_NO_FATAL_FAILURE(startApp(false));
  const auto post = [&](const std::string& remote, const std::string& body) {
    musicweb::Request req;
    req.method = "POST";
    req.target = req.path = "/api/access/password";
    // The Host header stays the same for the refused and the accepted requests, so the decision
    // has to come from the remote address.
    req.headers = {{"Content-Type", kForm}, {"Host", "192.168.1.2:8080"}};
    req.body = body;
    req.remoteAddr = remote;
    musicweb::Reply rep;
    handler(req, rep);
    return rep;
  };
  const std::string body = "password=abcdefgh&confirm=abcdefgh";
  for (const char* remote : {"192.168.1.20:40000", "[fe80::1]:4000", "10.0.0.1:1"}) {
    SCOPED_TRACE(remote);
    auto r = post(remote, body);
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("nur an diesem Rechner"), std::string::npos);
  }
  const std::string file = musicaccess::passwordFileFor(cfg.DatabasePath);
  // The refused tries must not have left a password file behind.
  EXPECT_FALSE(testsupport::exists(file));
  auto r = post("127.0.0.1:5555", body);
  EXPECT_EQ(r.status, 200) << r.body;
  // Whoever sets the first password is logged in at once and not locked out by it.
  EXPECT_NE(r.header("Set-Cookie").find("qd_session="), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Readable and writable by the owner alone; the mask drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Once set, a change from elsewhere is a matter of the current password (and a session).
  auto again = post("192.168.1.20:40000", "current=abcdefgh&password=zyxwvuts&confirm=zyxwvuts");
  // The current password is right, but the request has no session, and the lock turns it away
  // before the password form is looked at.
  EXPECT_EQ(again.status, 401);
}

TEST_F(AccessWeb, ApiKeysThroughTheZugangRoutes) {
  ASSERT_NO_FATAL_FAILURE(startApp());
  // No keys on an open server.
  EXPECT_EQ(call("POST", "/api/access/keys", {}, "name=Handy").status, 409);
  ASSERT_TRUE(access().setPassword(kPassword));
  const HttpHeaders in{{"Cookie", login(kPassword)}};

  auto made = call("POST", "/api/access/keys", in, "name=Handy");
  EXPECT_EQ(made.status, 201);
  // The answer holds the secret in plain text, so no cache may keep it.
  EXPECT_EQ(made.header("Cache-Control"), "no-store");
  auto at = made.body.find("\"key\":\"qdk_");
  ASSERT_NE(at, std::string::npos) << made.body;
  // Skips the 7 characters of "key":" and takes 68: the prefix qdk_ and 64 more.
  const std::string key = made.body.substr(at + 7, 68);
  // Position 0 means the body begins with this text; the first key in a fresh database gets id 1.
  EXPECT_EQ(made.body.find("{\"id\":1,\"name\":\"Handy\",\"created\":"), 0u) << made.body;
  EXPECT_EQ(call("POST", "/api/access/keys", in, "name=").status, 400);

  // The scheme is matched without regard to case, and extra spaces before the key are accepted.
  EXPECT_EQ(call("GET", "/api/playlists", {{"Authorization", "bearer  " + key}}).status, 200);
  auto list = call("GET", "/api/access/keys", in);
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"name\":\"Handy\""), std::string::npos);
  EXPECT_EQ(list.body.find("qdk_"), std::string::npos);  // shown once, never again

  auto settings = call("GET", "/settings", in);
  EXPECT_NE(settings.body.find("data-panel=\"access\""), std::string::npos);
  EXPECT_NE(settings.body.find("<span class=\"key-name\">Handy</span>"), std::string::npos);
  EXPECT_EQ(settings.body.find("qdk_"), std::string::npos);

  EXPECT_EQ(call("DELETE", "/api/access/keys/1", in).status, 200);
  // The second deletion finds nothing left, which is a 404 and not a repeated success.
  EXPECT_EQ(call("DELETE", "/api/access/keys/1", in).status, 404);
  // Twenty digits do not fit into 64 bits; such an id has to count as unknown and not wrap round
  // to some other key.
  EXPECT_EQ(call("DELETE", "/api/access/keys/99999999999999999999", in).status, 404);
  // A deleted key stops working at once, without a restart.
  EXPECT_EQ(call("GET", "/api/playlists", {{"Authorization", "Bearer " + key}}).status, 401);
}

TEST_F(AccessWeb, WarningWhenOpenToTheNetworkWithoutAPassword) {
  // Has to be set before startApp, because the warning is already expected in the log right after
  // the start.
  cfg.ListenAddress = "0.0.0.0:8080";
  ASSERT_NO_FATAL_FAILURE(startApp());
  const std::string logs = logLines();
  EXPECT_NE(logs.find("WARN listening beyond this machine without a password"), std::string::npos)
      << logs;
  auto open = call("GET", "/settings");
  EXPECT_NE(open.body.find("class=\"access-warning\""), std::string::npos);
  EXPECT_NE(open.body.find("<a href=\"/settings#access\">Jetzt ein Passwort festlegen</a>"),
            std::string::npos);

  ASSERT_TRUE(access().setPassword(kPassword));
  auto locked = call("GET", "/settings", {{"Cookie", login(kPassword)}});
  EXPECT_EQ(locked.status, 200);
  // The banner goes as soon as a password exists, although the application was not restarted and
  // still has the same listen address.
  EXPECT_EQ(locked.body.find("class=\"access-warning\""), std::string::npos);
}

// Tests the function behind the login redirect directly, without a server. Whatever is not a plain
// path on this server becomes "/". Browsers read a backslash after the first slash like a second
// slash, so that row is the same case as //evil.example/.
TEST(AccessNext, OnlyAddressesOnThisServer) {
  static const struct {
    const char* next;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/?view=tracks", "/?view=tracks"},
      {"/settings#access", "/settings#access"},
      {"//evil.example/", "/"},
      {"/\\evil.example", "/"},
      {"https://evil.example/", "/"},
      {"javascript:alert(1)", "/"},
      {"/a\r\nSet-Cookie: x", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    EXPECT_EQ(musicweb::safeNext(c.next), c.want);
  }
  // An otherwise acceptable path of 3001 characters is replaced as well, so length alone can rule
  // a value out.
  EXPECT_EQ(musicweb::safeNext("/" + std::string(3000, 'a')), "/");
}

}  // namespace
