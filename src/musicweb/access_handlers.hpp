#pragma once
// The front door's lock and its routes: the login page, logging out, and the "Zugang" section's
// JSON routes (password and API keys). The lock itself is one middleware, lockDoor, that sits
// right behind the cross-origin check.
//
// Thread contract: the handlers run concurrently on the one App; everything they share is in
// App::access, which guards itself.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"
#include "musicweb/http.hpp"

namespace musicweb {

struct App;
class Router;
struct page;

// lockDoor lets every request through while no password is set. With one set, it lets through
// GET/HEAD "/health", GET/HEAD "/login", the manifest and icons (app_assets.hpp), POST "/login"
// and POST "/logout", and any request that carries a valid session cookie or "Authorization:
// Bearer KEY" with a valid API key. Every other request is refused before a handler runs: a GET
// or HEAD of a page ("/" or "/settings") with 303 to "/login?next=" and the address it asked
// for, everything else with 401 ("Anmeldung erforderlich": JSON under "/api/", plain text
// elsewhere).
Handler lockDoor(App& app, Handler next);

// openAccess opens the lock over the application's database and the password file beside it
// (App::access), and logs one WARN when the server listens beyond this machine without a
// password. Errors: those of musicaccess::Access::Open.
core::Status openAccess(App& app, const config::Config& cfg);

// addAccessRoutes adds the lock's routes to the table:
//   GET  /login                     the login page (303 to "/" while no password is set)
//   POST /login                     form "password", "next": 303 to next with a new session
//                                   cookie; a wrong password 401 with the page again; after
//                                   five failures within a minute from one address 429
//   POST /logout                    ends the session, clears the cookie, 303 to "/login"
//   POST /api/access/password       form "current", "password", "confirm": set or change
//   POST /api/access/password/remove  form "current": remove the password
//   GET  /api/access/keys           {"keys":[{"id","name","created","last_used"}]}
//   POST /api/access/keys           form "name": 201 {"id","name","created","key"}
//   DELETE /api/access/keys/{id}    {"revoked":true}, 404 when there is no such key
void addAccessRoutes(App& app, Router& r);

// fillAccess puts into a page what its views show about the lock: whether a password is set,
// whether the server can be reached from other machines, and for the settings view the keys.
void fillAccess(App& app, page& p, bool withKeys);

// safeNext returns next when it is an address on this server ("/..." but not "//..." or
// "/\\...", no control characters, at most 2048 bytes), otherwise "/".
std::string safeNext(std::string_view next);

// sessionTokens returns the values of the session cookies of a request (a browser may send
// more than one of a name), at most max of them, in the order sent.
std::vector<std::string_view> sessionTokens(const Request& req, std::size_t max);

}  // namespace musicweb
