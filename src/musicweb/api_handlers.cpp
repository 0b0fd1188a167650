#include "musicweb/api_handlers.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/time.hpp"
#include "musiclib/library.hpp"
#include "musicweb/form.hpp"
#include "musicweb/json_request.hpp"
#include "musicweb/media_handlers.hpp"
#include "musicweb/respond.hpp"

namespace musicweb {
namespace {

struct ProgressBody {
  double position = 0;
  bool completed = false;
  bool reset = false;  // chapters: clear the completed mark (only this does)
};

core::Result<ProgressBody> readProgress(const Request& req) {
  ProgressBody p;
  auto st = decodeJSON(req.body, kProgressBodyLimit,
                       {{"position", &p.position}, {"completed", &p.completed},
                        {"reset", &p.reset}});
  if (!st) return core::fail(st.error());
  return p;
}

// replyBadProgress answers a report whose body cannot be taken in: 400 "invalid JSON" for a
// body that does not decode, 400 "invalid position" for a position that no player reaches in
// that file. Returns whether it answered.
bool replyBadProgress(const core::Result<ProgressBody>& body, double duration, Reply& rep) {
  if (!body) {
    writeError(rep, 400, "invalid JSON");
    return true;
  }
  if (!validPosition(body->position, duration)) {
    writeError(rep, 400, "invalid position");
    return true;
  }
  return false;
}

}  // namespace

bool validPosition(double position, double duration) {
  if (!std::isfinite(position) || position < 0 || position > kMaxPosition) return false;
  // A browser's idea of a file's length differs from the probe's by a few seconds at most
  // (variable bit rates, padding); beyond a generous margin the report is garbage.
  if (duration > 0 && position > duration + std::max(60.0, duration * 0.1)) return false;
  return true;
}

core::Result<std::int64_t> playlistParam(const Request& req, std::string_view name) {
  const std::string_view text = req.param(name);
  if (const auto id = parseID(text)) return *id;
  return core::fail(
      core::Error::invalid("invalid " + std::string(name) + " \"" + std::string(text) + "\""));
}

void favorite(App& app, Request& req, Reply& rep) {
  const auto t = track(app, req, rep);
  if (!t) return;
  auto res = app.db.exec(req.stop, "UPDATE tracks SET favorite=1-favorite WHERE id=?",
                         {musicdb::val(t->ID)});
  if (!res) return writeError(rep, 500, res.error().message());
  writeOK(rep);
}

void progress(App& app, Request& req, Reply& rep) {
  const auto t = track(app, req, rep);
  if (!t) return;
  const auto body = readProgress(req);
  if (replyBadProgress(body, t->Duration, rep)) return;
  // A lost position report is harmless (the next one comes within seconds), so a failure here
  // is not the client's business.
  (void)app.lib.Played(req.stop, t->ID, body->position, body->completed);
  writeOK(rep);
}

void audiobookProgress(App& app, Request& req, Reply& rep) {
  const auto c = audiobookChapter(app, req, rep);
  if (!c) return;
  const auto body = readProgress(req);
  if (replyBadProgress(body, c->Duration, rep)) return;
  // A report of a position never clears the completed mark: a tab left open, a replay or a
  // second device reporting an old position must not undo a finished chapter. Only a report
  // with "reset" does. The time of the report orders "Weiterhören"; a reset chapter leaves it.
  auto res = app.db.exec(req.stop,
                         "UPDATE audiobook_chapters SET playback_position=?,completed=CASE WHEN ? "
                         "THEN ? ELSE MAX(completed,?) END,last_played=CASE WHEN ? THEN NULL "
                         "ELSE ? END WHERE id=?",
                         {musicdb::val(body->position), musicdb::val(body->reset),
                          musicdb::val(body->completed), musicdb::val(body->completed),
                          musicdb::val(body->reset), musicdb::val(core::unixNow()),
                          musicdb::val(c->ID)});
  if (!res) return writeError(rep, 500, res.error().message());
  writeOK(rep);
}

void listPlaylists(App& app, Request& req, Reply& rep) {
  auto lists = app.lib.Playlists(req.stop);
  if (!lists) return writeError(rep, 500, lists.error().message());
  writeJSON(rep, [&](core::JsonWriter& w) { musiclib::toJSON(w, *lists); });
}

void createPlaylist(App& app, Request& req, Reply& rep) {
  auto form = readForm(req, true);
  if (!form) return writeError(rep, form.error().status, form.error().message);
  auto id = app.lib.CreatePlaylist(req.stop, form->value("name"));
  if (!id) return writeError(rep, 400, id.error().message());
  writeJSONStatus(rep, 201, [&](core::JsonWriter& w) {
    w.beginObject();
    w.field("id", *id);
    w.endObject();
  });
}

void addPlaylistTrack(App& app, Request& req, Reply& rep) {
  const auto playlist = playlistParam(req, "id");
  if (!playlist) return writeError(rep, 400, "invalid playlist");
  auto form = readForm(req, false);
  if (!form) return writeError(rep, form.error().status, form.error().message);
  const auto field = form->get("track_id");
  const auto trackID = field ? parseID(*field) : std::nullopt;
  if (!trackID) return writeError(rep, 400, "invalid track");
  // The new entry goes one past the playlist's last position; a track already there stays put.
  auto res = app.db.exec(
      req.stop,
      "INSERT INTO playlist_tracks(playlist_id,track_id,position) VALUES(?,?,COALESCE((SELECT "
      "MAX(position)+1 FROM playlist_tracks WHERE playlist_id=?),0)) ON "
      "CONFLICT(playlist_id,track_id) DO NOTHING",
      {musicdb::val(*playlist), musicdb::val(*trackID), musicdb::val(*playlist)});
  if (!res) return writeError(rep, 500, res.error().message());
  const bool added = res->changes > 0;
  writeJSON(rep, [added](core::JsonWriter& w) {
    w.beginObject();
    w.field("ok", true);
    w.field("added", added);
    w.endObject();
  });
}

namespace {

// replyEditError answers a failed playlist edit: 404 for what does not exist, 400 for a
// refused value, 500 for the database.
void replyEditError(const core::Error& e, Reply& rep) {
  if (e.isNotFound()) return writeError(rep, 404, e.message());
  if (e.isInvalid()) return writeError(rep, 400, e.message());
  writeError(rep, 500, e.message());
}

}  // namespace

void renamePlaylist(App& app, Request& req, Reply& rep) {
  const auto playlist = playlistParam(req, "id");
  if (!playlist) return writeError(rep, 400, "invalid playlist");
  std::string name;
  if (!decodeJSON(req.body, kPlaylistBodyLimit, {{"name", &name}})) {
    return writeError(rep, 400, "invalid JSON");
  }
  auto st = app.lib.RenamePlaylist(req.stop, *playlist, name);
  if (!st) return replyEditError(st.error(), rep);
  writeOK(rep);
}

void movePlaylistTrack(App& app, Request& req, Reply& rep) {
  const auto playlist = playlistParam(req, "id");
  if (!playlist) return writeError(rep, 400, "invalid playlist");
  const auto trackID = playlistParam(req, "track");
  if (!trackID) return writeError(rep, 400, "invalid track");
  std::int64_t position = -1;
  if (!decodeJSON(req.body, kPlaylistBodyLimit, {{"position", &position}})) {
    return writeError(rep, 400, "invalid JSON");
  }
  auto st = app.lib.MovePlaylistTrack(req.stop, *playlist, *trackID, position);
  if (!st) return replyEditError(st.error(), rep);
  writeOK(rep);
}

void removePlaylistTrack(App& app, Request& req, Reply& rep) {
  const auto playlist = playlistParam(req, "id");
  if (!playlist) return writeError(rep, 400, "invalid playlist");
  const auto trackID = playlistParam(req, "track");
  if (!trackID) return writeError(rep, 400, "invalid track");
  auto res = app.db.exec(req.stop, "DELETE FROM playlist_tracks WHERE playlist_id=? AND track_id=?",
                         {musicdb::val(*playlist), musicdb::val(*trackID)});
  if (!res) return writeError(rep, 500, res.error().message());
  writeOK(rep);
}

void deletePlaylist(App& app, Request& req, Reply& rep) {
  const auto playlist = playlistParam(req, "id");
  if (!playlist) return writeError(rep, 400, "invalid playlist");
  auto res = app.db.exec(req.stop, "DELETE FROM playlists WHERE id=?", {musicdb::val(*playlist)});
  if (!res) return writeError(rep, 500, res.error().message());
  writeOK(rep);
}

}  // namespace musicweb
