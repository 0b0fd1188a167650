// Playlists: the page's playlists, entry for entry. A track is at most once in a playlist
// (as on the page): adding it again leaves it where it is.
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "musiclib/library.hpp"
#include "musicsubsonic/catalog.hpp"
#include "musicsubsonic/endpoints.hpp"
#include "musicsubsonic/ids.hpp"

namespace musicsubsonic {
namespace {

using musicdb::Value;
using musicdb::val;

// The limit counts bytes, not characters: a name made of two-byte UTF-8 letters reaches it after
// 250 of them. cleanName accepts exactly 500 bytes and refuses 501.
constexpr std::size_t kMaxNameBytes = 500;

// The fields stand in the order of the columns selected in playlistRows, which fills them by
// position. A column added or moved there needs the same change here.
struct PlaylistRow {
  std::int64_t id = 0;
  std::string name;
  std::int64_t created = 0;
  std::int64_t songs = 0;
  double duration = 0;
};

// A positive "only" restricts the result to that playlist; 0 returns them all, sorted by name
// without regard to ASCII case. An unknown id gives an empty vector rather than an error, and
// showPlaylist relies on that to answer "not found".
core::Result<std::vector<PlaylistRow>> playlistRows(Call& c, std::int64_t only) {
  std::vector<PlaylistRow> out;
  auto fn = [&out](const musicdb::Row& row) {
    out.push_back({row.int64(0), row.text(1), row.int64(2), row.int64(3), row.real(4)});
    return core::ok();
  };
  // The LEFT JOINs keep playlists without entries. COUNT(t.track_id) skips the NULL of such a row
  // and gives 0, where COUNT(*) would give 1, and COALESCE turns the NULL sum into 0. The trailing
  // space separates the text from the clause appended below.
  constexpr std::string_view head =
      "SELECT p.id,p.name,p.created_at,COUNT(t.track_id),COALESCE(SUM(m.duration),0) FROM "
      "playlists p LEFT JOIN playlist_tracks t ON t.playlist_id=p.id LEFT JOIN tracks m ON "
      "m.id=t.track_id ";
  auto st = only > 0
                ? c.app.db.query(c.req.stop, std::string(head) + "WHERE p.id=? GROUP BY p.id", {Value(only)}, fn)
                : c.app.db.query(c.req.stop,
                                 std::string(head) + "GROUP BY p.id ORDER BY p.name COLLATE NOCASE",
                                 {}, fn);
  if (!st) return core::fail(st.error());
  return out;
}

// The caller must have opened the element already. With "open" true it stays open so that
// showPlaylist can add the entries; otherwise it is closed here. The attributes have to come
// before any child, because in XML they are ignored once the start tag is finished.
void writePlaylist(Call& c, const PlaylistRow& p, bool open) {
  c.out.attr("id", playlistId(p.id));
  c.out.attr("name", p.name);
  c.out.attr("comment", "");
  c.out.attr("owner", c.userName());
  c.out.attr("public", true);
  c.out.attr("songCount", p.songs);
  c.out.attr("duration", wholeSeconds(p.duration));
  c.out.attr("created", isoTime(p.created));
  c.out.attr("changed", isoTime(p.created));
  if (!open) c.out.end();
}

// showPlaylist writes the playlist element with its entries.
void showPlaylist(Call& c, std::int64_t id) {
  // The playlist's own row is read first because the song query gives an empty list both for an
  // empty playlist and for one that does not exist.
  auto rows = playlistRows(c, id);
  if (!rows) return (void)c.failWith(rows.error());
  if (rows->empty()) return (void)c.fail(kNotFound, "Diese Playlist gibt es nicht.");
  auto list = songs(c,
                    "JOIN playlist_tracks p ON p.track_id=tracks.id WHERE p.playlist_id=? ORDER "
                    "BY p.position",
                    {Value(id)});
  if (!list) return (void)c.failWith(list.error());
  c.out.begin("playlist");
  writePlaylist(c, rows->front(), true);
  c.out.list("entry");
  for (const auto& s : *list) writeSong(c.out, "", s);
  c.out.endList();
  c.out.end();
}

// Checking the kind matters because tracks and playlists are numbered separately: the id of track
// 7 must not open playlist 7. On nullopt the callers just return.
std::optional<std::int64_t> playlistParam(Call& c, std::string_view name) {
  auto text = c.required(name);
  if (!text) return std::nullopt;
  auto id = parseId(*text);
  if (!id || id->kind != IdKind::Playlist) {
    c.fail(kNotFound, "Diese Kennung ist keine Playlist.");
    return std::nullopt;
  }
  return id->number;
}

// trackIds reads the songs to add; each must be a track of the library (chapters cannot be in
// a playlist).
std::optional<std::vector<std::int64_t>> trackIds(Call& c, std::string_view name) {
  // Order and repeats are kept as sent; append deals with the repeats. When the parameter is
  // absent the result is an empty vector, not nullopt, so callers go on with nothing to add. One
  // bad id rejects the whole request, and as callers run this before their transaction, nothing
  // has been written by then.
  std::vector<std::int64_t> out;
  for (const auto& text : c.all(name)) {
    auto id = parseId(text);
    if (!id || id->kind != IdKind::Track) {
      // Only the first 64 bytes of the client's text are echoed, which bounds the message.
      c.fail(kNotFound, "In Playlisten stehen nur Musiktitel: " + text.substr(0, 64));
      return std::nullopt;
    }
    auto found = songs(c, "WHERE id=?", {Value(id->number)});
    if (!found) {
      c.failWith(found.error());
      return std::nullopt;
    }
    if (found->empty()) {
      c.fail(kNotFound, "Diesen Titel gibt es nicht.");
      return std::nullopt;
    }
    out.push_back(id->number);
  }
  return out;
}

// Trimming comes first, so a name of spaces counts as empty and surrounding spaces do not count
// towards the limit.
std::optional<std::string> cleanName(Call& c, std::string_view raw) {
  std::string name(core::trimSpace(raw));
  if (name.empty()) {
    c.fail(kMissing, "Die Playlist braucht einen Namen.");
    return std::nullopt;
  }
  if (name.size() > kMaxNameBytes) {
    c.fail(kGeneric, "Der Name der Playlist ist zu lang.");
    return std::nullopt;
  }
  return name;
}

// Each track goes one past the highest position, or to 0 in an empty playlist. The subquery sees
// the rows inserted just before it, so the tracks keep their order: with positions 0, 1 and 4
// taken, two new tracks get 5 and 6. Gaps left by removals are not closed, since readers only sort
// by position. The first error ends the loop and is passed on to the transaction.
core::Status append(musicdb::Database::Tx& tx, std::int64_t playlist,
                    const std::vector<std::int64_t>& tracks) {
  for (auto t : tracks) {
    auto r = tx.exec(
        "INSERT INTO playlist_tracks(playlist_id,track_id,position) VALUES(?,?,COALESCE((SELECT "
        "MAX(position)+1 FROM playlist_tracks WHERE playlist_id=?),0)) ON "
        "CONFLICT(playlist_id,track_id) DO NOTHING",
        {val(playlist), val(t), val(playlist)});
    if (!r) return core::fail(r.error());
  }
  return core::ok();
}

// False has two meanings, told apart by "st": if it holds a value there is no such playlist,
// otherwise the query itself failed. Callers must look at it before answering "not found".
bool playlistExists(musicdb::Database::Tx& tx, std::int64_t id, core::Status& st) {
  bool found = false;
  st = tx.query("SELECT 1 FROM playlists WHERE id=?", {val(id)}, [&found](const musicdb::Row&) {
    found = true;
    return core::ok();
  });
  return found;
}

}  // namespace

void getPlaylists(Call& c) {
  auto rows = playlistRows(c, 0);
  if (!rows) return (void)c.failWith(rows.error());
  c.out.begin("playlists");
  c.out.list("playlist");
  for (const auto& p : *rows) {
    c.out.item();
    writePlaylist(c, p, false);
  }
  c.out.endList();
  c.out.end();
}

void getPlaylist(Call& c) {
  auto id = playlistParam(c, "id");
  if (!id) return;
  showPlaylist(c, *id);
}

// The songs are checked before anything is written. When playlistId is present it decides the
// branch and name is not read. Both branches leave the playlist's id in "id", and the reply is
// read back from the database by showPlaylist.
void createPlaylist(Call& c) {
  // With playlistId the playlist's entries are replaced; with name a new one is made.
  auto tracks = trackIds(c, "songId");
  if (!tracks) return;
  std::int64_t id = 0;
  if (c.param("playlistId")) {
    auto existing = playlistParam(c, "playlistId");
    if (!existing) return;
    id = *existing;
    // Set only when the lookup worked and found nothing. It carries that case out of the
    // transaction, so that it gets its own message instead of the general handling of database
    // errors.
    bool missing = false;
    auto st = c.app.db.transaction(c.req.stop, [&](musicdb::Database::Tx& tx) -> core::Status {
      core::Status q;
      if (!playlistExists(tx, id, q)) {
        missing = q.has_value();
        return q.has_value() ? core::fail(core::Error::notFound("no playlist")) : q;
      }
      // The old entries must go before append runs: otherwise a track already present would keep
      // its old place, and new ones would be numbered after the old. With the table cleared,
      // positions start at 0 again.
      if (auto r = tx.exec("DELETE FROM playlist_tracks WHERE playlist_id=?", {val(id)}); !r) {
        return core::fail(r.error());
      }
      return append(tx, id, *tracks);
    });
    if (missing) return (void)c.fail(kNotFound, "Diese Playlist gibt es nicht.");
    if (!st) return (void)c.failWith(st.error());
  } else {
    auto name = cleanName(c, c.value("name"));
    if (!name) return;
    auto st = c.app.db.transaction(c.req.stop, [&](musicdb::Database::Tx& tx) -> core::Status {
      auto r = tx.exec("INSERT INTO playlists(name,created_at) VALUES(?,?)",
                       {val(*name), val(core::unixNow())});
      if (!r) return core::fail(r.error());
      // Written through the reference capture, so that showPlaylist below receives the new id.
      id = r->lastInsertId;
      return append(tx, id, *tracks);
    });
    if (!st) return (void)c.failWith(st.error());
  }
  showPlaylist(c, id);
}

// All parameters are checked before the transaction starts. Inside it the order is rename, remove,
// add: a track that is both removed by index and added again therefore moves to the end instead of
// being skipped as a duplicate.
void updatePlaylist(Call& c) {
  auto id = playlistParam(c, "playlistId");
  if (!id) return;
  std::optional<std::string> name;
  if (c.param("name")) {
    name = cleanName(c, c.value("name"));
    if (!name) return;
  }
  auto add = trackIds(c, "songIdToAdd");
  if (!add) return;
  std::vector<std::int64_t> remove;
  for (const auto& text : c.all("songIndexToRemove")) {
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    // An empty text needs its own test, as strtoll returns 0 for it and leaves "end" at the
    // terminator. The test of *end refuses input such as "3x", and the upper bound also catches
    // numbers too large for strtoll, which come back as the largest long long.
    if (text.empty() || *end != '\0' || n < 0 || n > 1'000'000) {
      return (void)c.fail(kGeneric, "songIndexToRemove muss eine Position in der Playlist sein.");
    }
    remove.push_back(n);
  }
  bool missing = false;
  auto st = c.app.db.transaction(c.req.stop, [&](musicdb::Database::Tx& tx) -> core::Status {
    core::Status q;
    if (!playlistExists(tx, *id, q)) {
      missing = q.has_value();
      return q.has_value() ? core::fail(core::Error::notFound("no playlist")) : q;
    }
    if (name) {
      if (auto r = tx.exec("UPDATE playlists SET name=? WHERE id=?", {val(*name), val(*id)}); !r) {
        return core::fail(r.error());
      }
    }
    if (!remove.empty()) {
      // Indexes count the entries in their order before this change.
      std::vector<std::int64_t> order;
      auto s = tx.query("SELECT track_id FROM playlist_tracks WHERE playlist_id=? ORDER BY position",
                        {val(*id)}, [&order](const musicdb::Row& row) {
                          order.push_back(row.int64(0));
                          return core::ok();
                        });
      if (!s) return s;
      // With entries A, B, C and indexes 0 and 1, this removes A and B; counting again after the
      // first removal would hit A and C. Indexes past the end are skipped, and a repeated index
      // finds nothing left to delete.
      for (auto i : remove) {
        if (i >= static_cast<std::int64_t>(order.size())) continue;
        auto r = tx.exec("DELETE FROM playlist_tracks WHERE playlist_id=? AND track_id=?",
                         {val(*id), val(order[static_cast<std::size_t>(i)])});
        if (!r) return core::fail(r.error());
      }
    }
    return append(tx, *id, *add);
  });
  if (missing) return (void)c.fail(kNotFound, "Diese Playlist gibt es nicht.");
  if (!st) c.failWith(st.error());
}

void deletePlaylist(Call& c) {
  auto id = playlistParam(c, "id");
  if (!id) return;
  auto r = c.app.db.exec(c.req.stop, "DELETE FROM playlists WHERE id=?", {val(*id)});
  if (!r) return (void)c.failWith(r.error());
  // The number of deleted rows shows whether the playlist existed, so no lookup is needed
  // beforehand.
  if (r->changes == 0) c.fail(kNotFound, "Diese Playlist gibt es nicht.");
}

}  // namespace musicsubsonic
