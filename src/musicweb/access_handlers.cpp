/*
 * Decides which requests may pass while a password is set, and answers those that log in, log out
 * or manage the password and the API keys. lockDoor wraps the next handler and tries public
 * routes, session cookies and bearer keys in turn before it refuses. Handlers that take the
 * existing password ask limited() first and passwordRight() second, so failures recorded by one
 * request hold back later ones from the same address. App::access is the shared state: openAccess
 * has to fill it before the lock or a route runs, because they use it without a null test.
 */
#include "musicweb/access_handlers.hpp"

#include <string>

#include "musicaccess/access.hpp"
#include "musicweb/app.hpp"
#include "musicweb/app_assets.hpp"
#include "musicweb/form.hpp"
#include "musicweb/page.hpp"
#include "musicweb/respond.hpp"
#include "musicweb/router.hpp"
#include "musicweb/views/views.hpp"

namespace musicweb {
namespace {

constexpr std::size_t kMaxNext = 2048;
// At most this many session cookies of a request are looked at.
constexpr std::size_t kMaxCookieTries = 4;

bool readMethod(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// The routes open without a login. An interface that checks credentials of its own (the app
// interface, with the password or an API key in every request) is added here, never its
// handlers left to a second lock.
bool isPublic(const Request& req) {
  // The app interface (musicsubsonic) checks the password or an API key in every request.
  if ((req.method == "GET" || req.method == "POST") && rawPath(req.target).starts_with("/rest/")) {
    return true;
  }
  // The manifest and the icons: a browser fetches them without the session cookie.
  if (readMethod(req) && isAppAssetPath(req.path)) return true;
  if (readMethod(req)) return req.path == "/health" || req.path == "/login";
  // Logging out needs no valid session, so a browser whose session has already ended still gets
  // its stale cookie cleared.
  return req.method == "POST" && (req.path == "/login" || req.path == "/logout");
}

bool isPage(const Request& req) {
  return readMethod(req) && (req.path == "/" || req.path == "/settings");
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool bearerValid(App& app, const Request& req) {
  std::string_view auth = trim(req.header("Authorization"));
  constexpr std::string_view scheme = "bearer ";
  // The scheme includes its space, and the header must be longer than these 7 characters: "Bearer
  // abc" has 10 and goes on, while "Bearer " is trimmed to 6 and fails, so an empty key is not
  // looked up.
  if (auth.size() <= scheme.size() || !headerNameEquals(auth.substr(0, scheme.size()), scheme)) {
    return false;
  }
  return app.access->keyValid(trim(auth.substr(scheme.size())));
}

bool sessionValid(App& app, const Request& req) {
  // A stale cookie may be sent beside a valid one, so one bad token does not refuse the request;
  // the first valid one is enough.
  for (std::string_view token : sessionTokens(req, kMaxCookieTries)) {
    if (app.access->sessionValid(token)) return true;
  }
  return false;
}

void noStore(Reply& rep) { rep.setHeader("Cache-Control", "no-store"); }

void sessionCookie(Reply& rep, std::string_view token) {
  std::string c(musicaccess::kSessionCookie);
  c += '=';
  c += token;
  c += "; Path=/; Max-Age=" + std::to_string(musicaccess::kSessionSeconds) +
       "; HttpOnly; SameSite=Lax";
  rep.addHeader("Set-Cookie", std::move(c));
}

// A browser replaces a cookie only when name and path match, so Path=/ here has to stay the same
// as in sessionCookie().
void clearCookie(Reply& rep) {
  rep.addHeader("Set-Cookie", std::string(musicaccess::kSessionCookie) +
                                  "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

void redirect(Reply& rep, std::string location) {
  // 303 makes the browser fetch the new address with GET, so a posted login form is not sent
  // again.
  rep.status = 303;
  rep.body.clear();
  rep.setHeader("Location", std::move(location));
  noStore(rep);
}

void jsonError(Reply& rep, int status, std::string_view message) {
  writeJSONStatus(rep, status, [&](core::JsonWriter& w) {
    w.beginObject();
    w.field("error", message);
    w.endObject();
  });
  noStore(rep);
}

void jsonOk(Reply& rep) {
  writeOK(rep);
  noStore(rep);
}

void loginReply(Reply& rep, int status, std::string_view next, std::string_view message) {
  rep.status = status;
  rep.setHeader("Content-Type", "text/html; charset=utf-8");
  rep.body.clear();
  views::loginDocument(rep.body, next, message);
  noStore(rep);
}

std::string waitMessage(std::int64_t seconds) {
  return "Zu viele Fehlversuche. Bitte in " + std::to_string(seconds) +
         (seconds == 1 ? " Sekunde" : " Sekunden") + " erneut versuchen.";
}

// limited answers 429 with the wait when the client has failed too often; true when it did.
bool limited(App& app, const Request& req, Reply& rep, bool page, std::string_view next) {
  // The limiter is keyed by client address, the same key passwordRight() reports under; zero or
  // less means the client need not wait, and rep is left untouched.
  const std::int64_t wait = app.access->limiter().waitSeconds(
      musicaccess::clientAddress(req.remoteAddr), app.access->now());
  if (wait <= 0) return false;
  if (page) {
    loginReply(rep, 429, next, waitMessage(wait));
  } else {
    jsonError(rep, 429, waitMessage(wait));
  }
  rep.setHeader("Retry-After", std::to_string(wait));
  return true;
}

// passwordRight checks a password sent by the client and counts a wrong one against it.
bool passwordRight(App& app, const Request& req, std::string_view password) {
  if (app.access->checkPassword(password)) {
    app.access->limiter().succeeded(musicaccess::clientAddress(req.remoteAddr));
    return true;
  }
  app.access->limiter().failed(musicaccess::clientAddress(req.remoteAddr), app.access->now());
  return false;
}

// On failure the JSON error is already in rep, so the caller must return without writing more.
// login() reads its form itself because it answers with the HTML page.
std::optional<FormValues> form(const Request& req, Reply& rep) {
  auto f = readForm(req, true);
  if (!f) {
    jsonError(rep, f.error().status, "Das Formular konnte nicht gelesen werden.");
    return std::nullopt;
  }
  return std::move(*f);
}

void loginPage(App& app, Request& req, Reply& rep) {
  if (!app.access->passwordSet()) return redirect(rep, "/");
  auto q = parseURLEncoded(req.rawQuery);
  // next comes from the address bar, so it is checked before it goes into the page, and login()
  // checks it again because the posted field is just as much under the client's control.
  loginReply(rep, 200, safeNext(q.value("next")), "");
}

void login(App& app, Request& req, Reply& rep) {
  if (!app.access->passwordSet()) return redirect(rep, "/");
  // The form is read before the limiter is asked, because even the 429 page has to carry next. The
  // password is compared only after that, so during the wait even the right one is refused and
  // guesses learn nothing.
  auto f = readForm(req, true);
  const std::string next = f ? safeNext(f->value("next")) : std::string("/");
  if (limited(app, req, rep, true, next)) return;
  if (!f) return loginReply(rep, f.error().status, next, "Die Anmeldung konnte nicht gelesen werden.");
  if (!passwordRight(app, req, f->value("password"))) {
    return loginReply(rep, 401, next, "Das Passwort ist falsch.");
  }
  auto token = app.access->startSession();
  if (!token) return loginReply(rep, 500, next, "Die Anmeldung konnte nicht gespeichert werden.");
  redirect(rep, next);
  sessionCookie(rep, *token);
}

void logout(App& app, Request& req, Reply& rep) {
  // Each session sent is ended, up to the limit, and a failure to end one is ignored: the
  // browser's cookie is cleared in either case.
  for (std::string_view token : sessionTokens(req, kMaxCookieTries)) {
    (void)app.access->endSession(token);
  }
  redirect(rep, app.access->passwordSet() ? "/login" : "/");
  clearCookie(rep);
}

void setPassword(App& app, Request& req, Reply& rep) {
  auto f = form(req, rep);
  if (!f) return;
  const bool wasSet = app.access->passwordSet();
  // While no password is set, lockDoor lets every request through, so without this test anyone on
  // the network could choose the first password and shut the owner out.
  if (!wasSet && !musicaccess::isLoopbackClient(req.remoteAddr)) {
    return jsonError(rep, 403,
                     "Das erste Passwort kann nur an diesem Rechner selbst (über localhost) "
                     "oder mit „quaverdeck -set-password“ festgelegt werden.");
  }
  if (wasSet) {
    // A valid session or API key got the request past the lock but does not replace the current
    // password; wrong ones count against the address just as at the login.
    if (limited(app, req, rep, false, "")) return;
    if (!passwordRight(app, req, f->value("current"))) {
      return jsonError(rep, 403, "Das aktuelle Passwort ist falsch.");
    }
  }
  const std::string password = f->value("password");
  if (password != f->value("confirm")) {
    return jsonError(rep, 400, "Die beiden Passwörter stimmen nicht überein.");
  }
  if (auto problem = musicaccess::passwordProblem(password)) return jsonError(rep, 400, *problem);
  if (auto st = app.access->setPassword(password); !st) {
    app.log.error("set password", {{"error", st.error()}});
    return jsonError(rep, 500, "Das Passwort konnte nicht gespeichert werden.");
  }
  app.log.info(wasSet ? "password changed" : "password set",
               {{"client", std::string(musicaccess::clientAddress(req.remoteAddr))}});
  // Every session ended with the change; the browser that made it gets a new one.
  auto token = app.access->startSession();
  jsonOk(rep);
  // The new password is already stored at this point, so a session that could not be started is
  // not reported as an error; the browser just has to log in again.
  if (token) sessionCookie(rep, *token);
}

void removePassword(App& app, Request& req, Reply& rep) {
  auto f = form(req, rep);
  if (!f) return;
  // Removing a password that is not there succeeds without asking for one, so repeating the
  // request does no harm.
  if (!app.access->passwordSet()) return jsonOk(rep);
  if (limited(app, req, rep, false, "")) return;
  if (!passwordRight(app, req, f->value("current"))) {
    return jsonError(rep, 403, "Das aktuelle Passwort ist falsch.");
  }
  if (auto st = app.access->removePassword(); !st) {
    app.log.error("remove password", {{"error", st.error()}});
    return jsonError(rep, 500, "Das Passwort konnte nicht entfernt werden.");
  }
  app.log.info("password removed",
               {{"client", std::string(musicaccess::clientAddress(req.remoteAddr))}});
  jsonOk(rep);
  clearCookie(rep);
}

// Writes into an object the caller has opened and will close. The secret is left out, so the list
// can share this with createKey().
void writeKey(core::JsonWriter& w, const musicaccess::ApiKey& k) {
  w.field("id", k.ID);
  w.field("name", std::string_view(k.Name));
  w.field("created", k.Created);
}

void listKeys(App& app, Request&, Reply& rep) {
  auto keys = app.access->keys();
  if (!keys) return jsonError(rep, 500, keys.error().message());
  writeJSON(rep, [&](core::JsonWriter& w) {
    w.beginObject();
    w.key("keys");
    w.beginArray();
    for (const auto& k : *keys) {
      w.beginObject();
      writeKey(w, k);
      w.field("last_used", k.LastUsed);
      w.endObject();
    }
    w.endArray();
    w.endObject();
  });
  noStore(rep);
}

void createKey(App& app, Request& req, Reply& rep) {
  auto f = form(req, rep);
  if (!f) return;
  // Without a password lockDoor asks for no credentials, so a key would have nothing to open.
  if (!app.access->passwordSet()) {
    return jsonError(rep, 409, "API-Schlüssel gibt es erst, wenn ein Passwort festgelegt ist.");
  }
  auto k = app.access->createKey(f->value("name"));
  if (!k) {
    // An Invalid error is about the name the client sent, so its message is passed on; other
    // errors get a fixed text.
    if (k.error().kind() == core::ErrorKind::Invalid) {
      return jsonError(rep, 400, k.error().message());
    }
    return jsonError(rep, 500, "Der Schlüssel konnte nicht gespeichert werden.");
  }
  app.log.info("API key created", {{"name", k->key.Name}});
  writeJSONStatus(rep, 201, [&](core::JsonWriter& w) {
    w.beginObject();
    writeKey(w, k->key);
    // The secret appears in this reply alone; listKeys() does not return it, so the client has to
    // keep it now.
    w.field("key", std::string_view(k->secret));
    w.endObject();
  });
  noStore(rep);
}

void revokeKey(App& app, Request& req, Reply& rep) {
  auto id = parseID(req.param("id"));
  if (!id) return jsonError(rep, 404, "Diesen Schlüssel gibt es nicht.");
  // Two failures are told apart: an error in the outer result gives 500, a false inside it means
  // no such key and gives 404.
  auto gone = app.access->revokeKey(*id);
  if (!gone) return jsonError(rep, 500, gone.error().message());
  if (!*gone) return jsonError(rep, 404, "Diesen Schlüssel gibt es nicht.");
  app.log.info("API key revoked", {{"id", std::to_string(*id)}});
  writeJSON(rep, [](core::JsonWriter& w) {
    w.beginObject();
    w.field("revoked", true);
    w.endObject();
  });
}

}  // namespace

std::string safeNext(std::string_view next) {
  if (next.empty() || next.size() > kMaxNext || next[0] != '/') return "/";
  // Browsers read "//host/x" as an address on another host and treat a backslash like a slash, so
  // "/\\host" would also lead away from this server.
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return "/";
  // Control characters could break the Location header, and browsers drop tabs and line breaks,
  // which would turn a slash, a tab and "/host" into "//host". The loop variable is unsigned so
  // that UTF-8 bytes from 0x80 up do not count as negative and fail the test.
  for (unsigned char c : next) {
    if (c < 0x20 || c == 0x7f) return "/";
  }
  return std::string(next);
}

std::vector<std::string_view> sessionTokens(const Request& req, std::size_t max) {
  std::vector<std::string_view> out;
  // The limit holds across all Cookie headers together. A pair is split at its first '=', so a
  // value may contain more of them, and a part without one is skipped. The views point into the
  // request's header text and must not outlive it.
  for (const auto& [name, value] : req.headers) {
    if (!headerNameEquals(name, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty() && out.size() < max) {
      auto semi = rest.find(';');
      std::string_view pair = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == musicaccess::kSessionCookie) {
        out.push_back(trim(pair.substr(eq + 1)));
      }
    }
  }
  return out;
}

Handler lockDoor(App& app, Handler next) {
  return [&app, next = std::move(next)](Request& req, Reply& rep) {
    // The order matters for cost: the credentials are looked at only when a password is set and
    // the route is not public, and the bearer key only when no session cookie was valid.
    if (!app.access->passwordSet() || isPublic(req) || sessionValid(app, req) ||
        bearerValid(app, req)) {
      return next(req, rep);
    }
    if (isPage(req)) {
      std::string to = "/login";
      // The length is measured before encoding, as safeNext() measures it after decoding, so both
      // apply the same limit. A longer address is left out and the login then leads to "/", which
      // is also why "/" itself needs no next.
      if (req.target != "/" && req.target.size() <= kMaxNext) to += "?next=" + urlquery(req.target);
      return redirect(rep, std::move(to));
    }
    constexpr std::string_view message = "Anmeldung erforderlich";
    if (req.path.starts_with("/api/")) {
      jsonError(rep, 401, message);
    } else {
      writeError(rep, 401, message);
      noStore(rep);
    }
    // HTTP requires this header on a 401; it is set for both forms of the refusal, while the
    // redirect above has already returned.
    rep.setHeader("WWW-Authenticate", "Bearer realm=\"quaverdeck\"");
  };
}

core::Status openAccess(App& app, const config::Config& cfg) {
  auto access = musicaccess::Access::Open(app.db, musicaccess::passwordFileFor(cfg.DatabasePath),
                                          app.opts.access);
  if (!access) return core::fail(access.error());
  // Assigned only after a successful open, and before the test below, which already reads through
  // it.
  app.access = std::move(*access);
  if (musicaccess::listensBeyondLoopback(cfg.ListenAddress) && !app.access->passwordSet()) {
    app.log.warn("listening beyond this machine without a password: anyone on the network can "
                 "change everything; set one under Einstellungen, Zugang or with -set-password",
                 {{"address", cfg.ListenAddress}});
  }
  return core::ok();
}

// The handlers keep a reference to app, so it must outlive the router. Only the login and logout
// routes are public in isPublic(); those under "/api/access/" rely on lockDoor standing in front
// of them.
void addAccessRoutes(App& app, Router& r) {
  r.get("/login", [&app](Request& q, Reply& w) { loginPage(app, q, w); });
  r.post("/login", [&app](Request& q, Reply& w) { login(app, q, w); });
  r.post("/logout", [&app](Request& q, Reply& w) { logout(app, q, w); });
  r.post("/api/access/password", [&app](Request& q, Reply& w) { setPassword(app, q, w); });
  r.post("/api/access/password/remove",
         [&app](Request& q, Reply& w) { removePassword(app, q, w); });
  r.get("/api/access/keys", [&app](Request& q, Reply& w) { listKeys(app, q, w); });
  r.post("/api/access/keys", [&app](Request& q, Reply& w) { createKey(app, q, w); });
  r.del("/api/access/keys/{id}", [&app](Request& q, Reply& w) { revokeKey(app, q, w); });
}

void fillAccess(App& app, page& p, bool withKeys) {
  // Reads the page's own Config, which the caller must have filled in before.
  p.OpenToNetwork = musicaccess::listensBeyondLoopback(p.Config.ListenAddress);
  // An App made without New (tests of the views alone) has no lock.
  if (!app.access) return;
  p.PasswordSet = app.access->passwordSet();
  if (withKeys && p.PasswordSet) {
    // If the keys cannot be read, ApiKeys stays as it was and the page is still shown.
    if (auto keys = app.access->keys()) p.ApiKeys = std::move(*keys);
  }
}

}  // namespace musicweb
