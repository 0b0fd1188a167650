// Favourites, ratings, plays, bookmarks and the play queue: the same marks the page shows.
#include <cmath>

#include "core/time.hpp"
#include "musiclib/library.hpp"
#include "musicsubsonic/catalog.hpp"
#include "musicsubsonic/endpoints.hpp"
#include "musicsubsonic/ids.hpp"
#include "musicweb/api_handlers.hpp"

namespace musicsubsonic {
namespace {

using musicdb::Value;
using musicdb::val;

// The most entries a saved play queue holds.
constexpr std::size_t kMaxQueue = 1000;

// A missing row is an ordinary false. Any other database error is also false but is recorded on
// the call, so a caller that has to tell the two apart checks c.failed(), as playable does.
bool trackExists(Call& c, std::int64_t id) {
  bool found = false;
  auto st = c.app.db.queryRow(c.req.stop, "SELECT 1 FROM tracks WHERE id=?", {Value(id)},
                              [&found](const musicdb::Row&) {
                                found = true;
                                return core::ok();
                              });
  if (!st && !st.error().isNotFound()) c.failWith(st.error());
  return found;
}

// The counterpart for chapters, with the same meaning of false.
bool chapterExists(Call& c, std::int64_t id) {
  bool found = false;
  auto st = c.app.db.queryRow(c.req.stop, "SELECT 1 FROM audiobook_chapters WHERE id=?",
                              {Value(id)}, [&found](const musicdb::Row&) {
                                found = true;
                                return core::ok();
                              });
  if (!st && !st.error().isNotFound()) c.failWith(st.error());
  return found;
}

// A favourite change to make: a track, or every track of an album.
struct Mark {
  // Stays 0 if album is set; setFavorite looks at album first and uses this number only without
  // one.
  std::int64_t track = 0;
  std::optional<std::pair<std::string, std::string>> album;
};

// marks reads id, albumId and artistId of star and unstar; everything is checked before
// anything is stored.
std::optional<std::vector<Mark>> marks(Call& c) {
  std::vector<Mark> out;
  // Both parameters go into one list, and the prefix of each id decides what it is, not the
  // parameter it came in. An album id sent as id therefore works as well.
  auto ids = c.all("id");
  for (auto& a : c.all("albumId")) ids.push_back(std::move(a));
  if (!c.all("artistId").empty()) {
    c.fail(kGeneric, "Künstler lassen sich nicht als Favorit markieren, nur Alben und Titel.");
    return std::nullopt;
  }
  if (ids.empty()) {
    c.fail(kMissing, "Der Parameter id oder albumId fehlt.");
    return std::nullopt;
  }
  for (const auto& text : ids) {
    auto id = parseId(text);
    if (!id) {
      c.fail(kNotFound, "Unbekannte Kennung: " + text.substr(0, 64));
      return std::nullopt;
    }
    if (id->kind == IdKind::Track) {
      if (!trackExists(c, id->number)) {
        c.fail(kNotFound, "Diesen Titel gibt es nicht.");
        return std::nullopt;
      }
      out.push_back({id->number, std::nullopt});
    } else if (id->kind == IdKind::Album) {
      // The hash says nothing about title and artist by itself, so albumKey has to find the pair.
      // A failed lookup is told apart from an unknown album by asking c.failed() first; otherwise
      // a database error would be answered as "not found".
      auto key = albumKey(c, id->hash);
      if (c.failed()) return std::nullopt;
      if (!key) {
        c.fail(kNotFound, "Dieses Album gibt es nicht.");
        return std::nullopt;
      }
      out.push_back({0, std::move(key)});
    } else if (id->kind == IdKind::Chapter || id->kind == IdKind::Book ||
               id->kind == IdKind::BooksArtist) {
      c.fail(kGeneric, "Hörbücher lassen sich nicht als Favorit markieren.");
      return std::nullopt;
    } else {
      c.fail(kGeneric, "Künstler und Playlisten lassen sich nicht als Favorit markieren.");
      return std::nullopt;
    }
  }
  return out;
}

void setFavorite(Call& c, bool on) {
  auto list = marks(c);
  if (!list) return;
  // All marks of the request go into one transaction, and the first failing update ends it with
  // that error, so a request naming several ids isn't meant to be stored in part.
  auto st = c.app.db.transaction(c.req.stop, [&](musicdb::Database::Tx& tx) -> core::Status {
    for (const auto& m : *list) {
      // An album has no mark of its own: the value is written to every track with exactly this
      // title and album artist. The lists then take an album as starred if all its tracks carry
      // the mark. An update that matches no row isn't an error here.
      auto r = m.album ? tx.exec("UPDATE tracks SET favorite=? WHERE album=? AND album_artist=?",
                                 {val(on), val(m.album->first), val(m.album->second)})
                       : tx.exec("UPDATE tracks SET favorite=? WHERE id=?", {val(on), val(m.track)});
      if (!r) return core::fail(r.error());
    }
    return core::ok();
  });
  if (!st) c.failWith(st.error());
}

// Accepts only what can be played, a track or a chapter that is in the library. If the result is
// empty, the failure is already recorded on the call and the caller just returns.
std::optional<Id> playable(Call& c, std::string_view text) {
  auto id = parseId(text);
  if (!id || (id->kind != IdKind::Track && id->kind != IdKind::Chapter)) {
    c.fail(kNotFound, "Diese Kennung ist kein Titel und kein Kapitel.");
    return std::nullopt;
  }
  const bool exists =
      id->kind == IdKind::Track ? trackExists(c, id->number) : chapterExists(c, id->number);
  // Has to precede the test of exists, which is also false after a database error; that error
  // would otherwise be replaced by "not found".
  if (c.failed()) return std::nullopt;
  if (!exists) {
    c.fail(kNotFound, id->kind == IdKind::Track ? "Diesen Titel gibt es nicht."
                                                : "Dieses Kapitel gibt es nicht.");
    return std::nullopt;
  }
  return id;
}

}  // namespace

void star(Call& c) { setFavorite(c, true); }
void unstar(Call& c) { setFavorite(c, false); }

void setRating(Call& c) {
  // Ratings are accepted so that apps which send them work, and not stored: the library has no
  // place for them and the page shows none.
  auto id = c.required("id");
  // The range is one wider than the valid ratings at both ends, so that -1 and 6 can reach the
  // test below and get its message. A missing rating takes the default of -1 and is refused there
  // too.
  auto rating = c.integer("rating", -1, -1, 6);
  if (!id || !rating) return;
  if (*rating < 0 || *rating > 5) {
    c.fail(kGeneric, "Die Bewertung muss zwischen 0 und 5 liegen.");
    return;
  }
  // Only the form of the id is checked; whether the entry exists isn't looked up.
  if (!parseId(*id)) c.fail(kNotFound, "Unbekannte Kennung.");
}

void scrobble(Call& c) {
  const auto ids = c.all("id");
  if (ids.empty()) return (void)c.fail(kMissing, "Der Parameter id fehlt.");
  const auto times = c.all("time");
  auto submission = c.flag("submission", true);
  if (!submission) return;
  std::vector<Id> list;
  // The ids are checked before the notice is dismissed below, so a "now playing" call with an
  // unknown id still fails. One bad id stops the call before any play is counted.
  for (const auto& text : ids) {
    auto id = playable(c, text);
    if (!id) return;
    list.push_back(*id);
  }
  // "Now playing" notices change nothing: a stream is not a play either.
  if (!*submission) return;
  const std::int64_t now = core::unixNow();
  auto st = c.app.db.transaction(c.req.stop, [&](musicdb::Database::Tx& tx) -> core::Status {
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The time of the play, in milliseconds; one in the future or before 2000 is taken as now.
      std::int64_t when = now;
      // The times belong to the ids by position. If there are fewer times than ids, the remaining
      // plays are dated now.
      if (i < times.size()) {
        char* end = nullptr;
        const long long ms = std::strtoll(times[i].c_str(), &end, 10);
        // The whole text has to be a number: an empty one leaves end at the start, and "12x"
        // leaves it before the x. "1700000000000" gives 1700000000 seconds. A time up to 60
        // seconds ahead of this machine's clock is kept as sent, which allows for clocks that
        // differ a little.
        if (end != times[i].c_str() && *end == '\0' && ms / 1000 > 946684800 &&
            ms / 1000 <= now + 60) {
          when = ms / 1000;
        }
      }
      // A finished track starts from the beginning next time, as on the page; a finished
      // chapter is marked completed.
      auto r = list[i].kind == IdKind::Track
                   ? tx.exec("UPDATE tracks SET playback_position=0,play_count=play_count+1,"
                             "last_played=? WHERE id=?",
                             {val(when), val(list[i].number)})
                   : tx.exec("UPDATE audiobook_chapters SET playback_position=0,completed=1 WHERE "
                             "id=?",
                             {val(list[i].number)});
      // Returning the error ends the transaction at this entry. An id sent twice is in the list
      // twice and counts as two plays.
      if (!r) return core::fail(r.error());
    }
    return core::ok();
  });
  if (!st) c.failWith(st.error());
}

void getBookmarks(Call& c) {
  // A chapter's listening position is its bookmark: the page and the apps share it.
  std::vector<std::int64_t> ids;
  // Collects only ids; the chapters are loaded after the query has returned. A position of 0 means
  // no bookmark, which is also what deleteBookmark writes.
  auto st = c.app.db.query(c.req.stop,
                           "SELECT id FROM audiobook_chapters WHERE playback_position>0 ORDER BY "
                           "book_path,id LIMIT 1000",
                           {}, [&ids](const musicdb::Row& row) {
                             ids.push_back(row.int64(0));
                             return core::ok();
                           });
  if (!st) return (void)c.failWith(st.error());
  const std::string now = isoTime(core::unixNow());
  c.out.begin("bookmarks");
  c.out.list("bookmark");
  for (auto id : ids) {
    auto ch = chapter(c, id);
    if (!ch) continue;
    c.out.item();
    c.out.attr("position", millis(ch->c.PlaybackPosition));
    c.out.attr("username", c.userName());
    c.out.attr("comment", "");
    // The query reads no time for a position, so both fields carry the time of this reply and
    // change with every call.
    c.out.attr("created", now);
    c.out.attr("changed", now);
    writeChapter(c.out, "entry", *ch);
    c.out.end();
  }
  c.out.endList();
  c.out.end();
}

void createBookmark(Call& c) {
  auto text = c.required("id");
  if (!text) return;
  // The upper bound of 2^50 lies below 2^53, so each accepted value converts to double exactly.
  // The default of -1 marks a missing position, as 0 is a valid one.
  auto ms = c.integer("position", -1, -1, std::int64_t{1} << 50);
  if (!ms) return;
  if (*ms < 0) return (void)c.fail(kMissing, "Der Parameter position fehlt.");
  auto id = playable(c, *text);
  if (!id) return;
  // Apps send milliseconds, the library keeps seconds: 1500 becomes 1.5. getBookmarks converts
  // back with millis.
  const double seconds = static_cast<double>(*ms) / 1000.0;
  if (id->kind == IdKind::Chapter) {
    // The chapter is loaded for its duration, against which the position is checked before it is
    // stored.
    auto ch = c.app.lib.AudiobookChapter(c.req.stop, id->number);
    if (!ch) return (void)c.failWith(ch.error());
    if (!musicweb::validPosition(seconds, ch->Duration)) {
      return (void)c.fail(kGeneric, "Die Position liegt hinter dem Ende des Kapitels.");
    }
    // As with the page's reports, a position never clears a chapter's completed mark.
    auto r = c.app.db.exec(c.req.stop, "UPDATE audiobook_chapters SET playback_position=? WHERE id=?",
                           {val(seconds), val(id->number)});
    if (!r) c.failWith(r.error());
    return;
  }
  // A track's bookmark is its listening position, which the page resumes.
  auto t = c.app.lib.Get(c.req.stop, id->number);
  if (!t) return (void)c.failWith(t.error());
  if (!musicweb::validPosition(seconds, t->Duration)) {
    return (void)c.fail(kGeneric, "Die Position liegt hinter dem Ende des Titels.");
  }
  // Tracks go through the library's Played instead of an UPDATE of their own as for chapters.
  auto st = c.app.lib.Played(c.req.stop, id->number, seconds, false);
  if (!st) c.failWith(st.error());
}

void deleteBookmark(Call& c) {
  auto text = c.required("id");
  if (!text) return;
  auto id = playable(c, *text);
  if (!id) return;
  // Going back to position 0 is all that happens: a chapter's completed mark and a track's play
  // count and favourite mark stay as they are.
  auto r = id->kind == IdKind::Chapter
               ? c.app.db.exec(c.req.stop,
                               "UPDATE audiobook_chapters SET playback_position=0 WHERE id=?",
                               {val(id->number)})
               : c.app.db.exec(c.req.stop, "UPDATE tracks SET playback_position=0 WHERE id=?",
                               {val(id->number)});
  if (!r) c.failWith(r.error());
}

void getPlayQueue(Call& c) {
  struct Stored {
    std::string entries, current, changedBy;
    std::int64_t position = 0, changed = 0;
  };
  std::optional<Stored> q;
  auto st = c.app.db.queryRow(
      c.req.stop,
      "SELECT entries,current,position,changed,changed_by FROM subsonic_play_queue WHERE id=1", {},
      [&q](const musicdb::Row& row) {
        // The members are filled in the order of their declaration, not of the columns: changed_by
        // is column 4 but comes third. Changing the SELECT or the struct means checking these
        // indexes.
        q = Stored{row.text(0), row.text(1), row.text(4), row.int64(2), row.int64(3)};
        return core::ok();
      });
  if (!st && !st.error().isNotFound()) return (void)c.failWith(st.error());
  // With no saved queue the call ends without an error and without a playQueue element.
  if (!q) return;
  c.out.begin("playQueue");
  if (!q->current.empty()) c.out.attr("current", q->current);
  c.out.attr("position", q->position);
  c.out.attr("username", c.userName());
  c.out.attr("changed", isoTime(q->changed));
  c.out.attr("changedBy", q->changedBy);
  c.out.list("entry");
  // Splits the ids that savePlayQueue joined with commas. "tr-1,ch-2" gives tr-1 and leaves ch-2;
  // without a further comma substr takes all that is left, and rest becomes empty, which ends the
  // loop.
  std::string_view rest = q->entries;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view one = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    auto id = parseId(one);
    if (!id) continue;
    // Entries deleted from the library since the queue was saved are left out.
    if (id->kind == IdKind::Track) {
      auto s = songs(c, "WHERE id=?", {Value(id->number)});
      if (s && !s->empty()) writeSong(c.out, "", s->front());
    } else if (id->kind == IdKind::Chapter) {
      if (auto ch = chapter(c, id->number)) writeChapter(c.out, "", *ch);
    }
  }
  c.out.endList();
  c.out.end();
}

void savePlayQueue(Call& c) {
  const auto ids = c.all("id");
  if (ids.size() > kMaxQueue) {
    return (void)c.fail(kGeneric, "Die Warteschlange ist zu lang (höchstens 1000 Einträge).");
  }
  std::string entries;
  // Only the form is checked here, not whether the entries still exist, since getPlayQueue drops
  // missing ones anyway. The check also keeps the stored list splittable: a track or chapter id
  // consists of a prefix and digits and can't contain a comma.
  for (const auto& text : ids) {
    auto id = parseId(text);
    if (!id || (id->kind != IdKind::Track && id->kind != IdKind::Chapter)) {
      return (void)c.fail(kNotFound, "Diese Kennung ist kein Titel und kein Kapitel.");
    }
    if (!entries.empty()) entries += ',';
    entries += text;
  }
  std::string current = c.value("current");
  if (!current.empty()) {
    // Has to be a track or chapter id but isn't compared with the entries, so a current entry
    // outside the queue is stored as sent.
    auto id = parseId(current);
    if (!id || (id->kind != IdKind::Track && id->kind != IdKind::Chapter)) {
      return (void)c.fail(kNotFound, "Der aktuelle Eintrag ist kein Titel und kein Kapitel.");
    }
  }
  // Stored and returned as sent, with no conversion to seconds as for bookmarks.
  auto position = c.integer("position", 0, 0, std::int64_t{1} << 50);
  if (!position) return;
  std::string by = c.value("c");
  if (by.size() > 100) by.resize(100);
  // Saving without ids clears the queue. This comes after the other checks, so a bad current or
  // position is refused even then.
  if (ids.empty()) {
    auto r = c.app.db.exec(c.req.stop, "DELETE FROM subsonic_play_queue", {});
    if (!r) c.failWith(r.error());
    return;
  }
  // The table is used with the single row id 1, so there is one queue for all apps and the last
  // save wins. The conflict clause overwrites every column, leaving nothing of the previous queue
  // behind.
  auto r = c.app.db.exec(
      c.req.stop,
      "INSERT INTO subsonic_play_queue(id,entries,current,position,changed,changed_by) "
      "VALUES(1,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET entries=excluded.entries,current="
      "excluded.current,position=excluded.position,changed=excluded.changed,changed_by="
      "excluded.changed_by",
      {val(entries), val(current), val(*position), val(core::unixNow()), val(by)});
  if (!r) c.failWith(r.error());
}

}  // namespace musicsubsonic
