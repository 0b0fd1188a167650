/*
 * Takes each app request from the route to its reply. serve settles the reply format first, then
 * looks up the endpoint, checks the credentials and runs the handler, which either writes into the
 * call's document or fills the reply with a file itself. send puts documents and errors into the
 * reply, replacing whatever was there. One Interface, with its album and artist indexes, is shared
 * by the GET and POST routes.
 */
#include "musicsubsonic/subsonic.hpp"

#include <string>
#include <unordered_map>

#include "musicaccess/access.hpp"
#include "musicsubsonic/call.hpp"
#include "musicsubsonic/endpoints.hpp"
#include "musicsubsonic/ids.hpp"
#include "musicweb/form.hpp"

namespace musicsubsonic {

// The two loaders keep a reference to the app, so it must outlive this object. An album row holds
// the album and then the album artist; an artist row holds one name.
Interface::Interface(musicweb::App& a)
    : app(a),
      albums([&a]() -> core::Result<std::vector<std::vector<std::string>>> {
        std::vector<std::vector<std::string>> out;
        auto st = a.db.query({}, "SELECT album,album_artist FROM tracks GROUP BY album,album_artist",
                             {}, [&out](const musicdb::Row& row) {
                               out.push_back({row.text(0), row.text(1)});
                               return core::ok();
                             });
        if (!st) return core::fail(st.error());
        return out;
      }),
      artists([&a]() -> core::Result<std::vector<std::vector<std::string>>> {
        std::vector<std::vector<std::string>> out;
        // UNION drops duplicates, so a name used both as album artist and as artist is returned
        // once.
        auto st = a.db.query({},
                             "SELECT album_artist FROM tracks GROUP BY album_artist UNION SELECT "
                             "artist FROM tracks GROUP BY artist",
                             {}, [&out](const musicdb::Row& row) {
                               out.push_back({row.text(0)});
                               return core::ok();
                             });
        if (!st) return core::fail(st.error());
        return out;
      }) {}

namespace {

using Endpoint = void (*)(Call&);

// The table is built on the first call, which C++ makes safe across threads, and is only read
// afterwards. Its keys are views of string literals and so never dangle.
const std::unordered_map<std::string_view, Endpoint>& endpoints() {
  static const std::unordered_map<std::string_view, Endpoint> table{
      {"ping", ping},
      {"getLicense", getLicense},
      {"getOpenSubsonicExtensions", getOpenSubsonicExtensions},
      {"getMusicFolders", getMusicFolders},
      {"getUser", getUser},
      {"getScanStatus", getScanStatus},
      {"startScan", startScan},
      {"getIndexes", getIndexes},
      {"getMusicDirectory", getMusicDirectory},
      {"getArtists", getArtists},
      {"getArtist", getArtist},
      {"getAlbum", getAlbum},
      {"getSong", getSong},
      {"getGenres", getGenres},
      {"getAlbumList", getAlbumList},
      {"getAlbumList2", getAlbumList2},
      {"getRandomSongs", getRandomSongs},
      {"search2", search2},
      {"search3", search3},
      {"getStarred", getStarred},
      {"getStarred2", getStarred2},
      {"star", star},
      {"unstar", unstar},
      {"setRating", setRating},
      {"scrobble", scrobble},
      {"getBookmarks", getBookmarks},
      {"createBookmark", createBookmark},
      {"deleteBookmark", deleteBookmark},
      {"getPlayQueue", getPlayQueue},
      {"savePlayQueue", savePlayQueue},
      {"getPlaylists", getPlaylists},
      {"getPlaylist", getPlaylist},
      {"createPlaylist", createPlaylist},
      {"updatePlaylist", updatePlaylist},
      {"deletePlaylist", deletePlaylist},
      {"stream", stream},
      {"download", download},
      {"getCoverArt", getCoverArt},
  };
  return table;
}

// A handler may have set a status, headers or a file before it failed, as when a cover is gone
// from the disk, so all of that is cleared first. A callback "cb" wraps the body as cb(...); while
// an empty one means plain JSON.
void send(musicweb::Reply& rep, std::string body, Format f, const std::string& callback) {
  rep.status = 200;
  rep.headers.clear();
  rep.file.reset();
  rep.pieces.clear();
  if (f == Format::Xml) {
    rep.setHeader("Content-Type", "text/xml; charset=utf-8");
    rep.body = std::move(body);
  } else if (callback.empty()) {
    rep.setHeader("Content-Type", "application/json");
    rep.body = std::move(body);
  } else {
    rep.setHeader("Content-Type", "application/javascript; charset=utf-8");
    rep.body = callback + "(" + body + ");";
  }
  rep.setHeader("X-Content-Type-Options", "nosniff");
  rep.setHeader("Cache-Control", "no-store");
}

void serve(Interface& iface, musicweb::Request& req, musicweb::Reply& rep) {
  std::string_view name = req.param("name");
  // "getSong.view" and "getSong" thus find the same table entry.
  if (name.ends_with(".view")) name.remove_suffix(5);

  auto form = musicweb::readForm(req, false);
  // The reply's form is known before anything else can fail: the parameters of a form too
  // large to read are taken from the query string alone.
  musicweb::FormValues queryOnly;
  if (!form) queryOnly = musicweb::parseURLEncoded(req.rawQuery);
  const musicweb::FormValues& params = form ? *form : queryOnly;
  Format format = Format::Xml;
  std::string callback;
  const std::string f = params.value("f");
  if (f == "json") {
    format = Format::Json;
  } else if (f == "jsonp") {
    format = Format::Json;
    callback = params.value("callback");
    // The name is checked before it can reach a script body. The refusal goes out as plain JSON
    // with an empty callback, so the rejected text is not sent back as code.
    if (!validCallback(callback)) {
      return send(rep,
                  errorReply(Format::Json, kMissing,
                             "Für f=jsonp fehlt ein gültiger Parameter callback."),
                  Format::Json, "");
    }
  }
  // Builds a fresh document, so anything a handler has already written to call.out is dropped.
  auto fail = [&](int code, std::string_view message) {
    send(rep, errorReply(format, code, message), format, callback);
  };
  if (!form) return fail(kGeneric, "Die Anfrage ist zu groß oder nicht lesbar.");

  const auto& table = endpoints();
  auto it = table.find(name);
  if (it == table.end()) return fail(kNotFound, "Diesen Aufruf gibt es hier nicht.");

  // "params" may refer to the form that is moved from here; from this point on the parameters must
  // be read through call.params.
  Call call(iface, req, rep, std::move(*form), format);
  if (name != "getOpenSubsonicExtensions") {
    auto& access = *iface.app.access;
    const std::string_view client = musicaccess::clientAddress(req.remoteAddr);
    // Checked before the credentials are looked at: during the wait even a correct password is
    // refused, so the answer reveals nothing about it.
    if (const auto wait = access.limiter().waitSeconds(client, access.now()); wait > 0) {
      return fail(kWrongCredentials, "Zu viele Fehlversuche. Bitte in " + std::to_string(wait) +
                                         " Sekunden erneut versuchen.");
    }
    const Keyring keys{[&access] { return access.appPassword(); },
                       [&access](std::string_view k) { return access.keyValid(k); }};
    AuthResult who = authenticate(call.params, keys);
    if (!who.ok()) {
      // A wrong password or key counts against the client, as at the login page; an interface
      // that is off does not (there is nothing to guess).
      if ((who.code == kWrongCredentials && who.message != kInterfaceOff) ||
          who.code == kInvalidApiKey) {
        access.limiter().failed(client, access.now());
      }
      return fail(who.code, who.message);
    }
    access.limiter().succeeded(client);
    call.user = std::move(who.user);
  }

  // The envelope is opened as "ok" in advance because its attributes must precede the handler's
  // elements. If the handler fails, the whole document is replaced by an error reply.
  writeEnvelope(call.out, true);
  it->second(call);
  if (call.failed()) return fail(call.code(), call.message());
  // The handler has already filled the reply with a file; send would clear it.
  if (call.raw) return;
  send(rep, call.out.take(), format, callback);
}

}  // namespace

core::Status addRoutes(musicweb::App& app, musicweb::Router& router) {
  // Both routes hold a copy of the handler, and with it a share in the Interface, which therefore
  // lives as long as the routes do.
  auto iface = std::make_shared<Interface>(app);
  auto handler = [iface](musicweb::Request& q, musicweb::Reply& w) { serve(*iface, q, w); };
  router.get("/rest/{name}", handler);
  // Apps that send their parameters as a form (to keep the password out of URLs) may send as
  // much as a form holds.
  router.post("/rest/{name}", handler, {.maxBody = musicweb::kMaxFormBody});
  return core::ok();
}

std::string redactQuery(std::string_view target) {
  if (!target.starts_with("/rest/")) return std::string(target);
  // "/rest/ping?u=a" becomes "/rest/ping". Without a question mark find returns npos, and substr
  // keeps the whole target.
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace musicsubsonic
