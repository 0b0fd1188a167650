// The playlists view: the list of playlists with the creation form, or one playlist's tracks.
#include "musicweb/respond.hpp"
#include "musicweb/views/escape.hpp"
#include "musicweb/views/views.hpp"

namespace musicweb::views {
namespace {

// nameOf returns the name of the selected playlist, or "" when none matches.
std::string_view nameOf(const page& p) {
  // The result points into p.Playlists, so it is valid only as long as the page is unchanged. An
  // ID without a playlist leaves the heading and the rename field empty instead of failing.
  for (const musiclib::Playlist& pl : p.Playlists) {
    if (pl.ID == p.PlaylistID) return pl.Name;
  }
  return {};
}

// PlaylistID 0 means that no playlist is selected, so the fixed heading is written; playlistsView
// makes its choice by the same test.
void hero(std::string& out, const page& p) {
  out += "<section class=\"hero\"><div><p class=\"eyebrow\">DEINE SAMMLUNG</p><h1>";
  if (p.PlaylistID != 0) {
    appendText(out, nameOf(p));
  } else {
    out += "Playlisten";
  }
  out += "</h1></div></section>\n";
}

// The actions of one playlist. Renaming and the confirmation of a deletion happen in the page:
// their forms are here, hidden until the script shows them.
void actions(std::string& out, const page& p) {
  out +=
      "<p class=\"actions\"><a class=\"back\" href=\"/?view=playlists\">← Alle Playlisten</a>";
  // An empty playlist gets no play-all button, while renaming and deleting stay available.
  if (!p.Tracks.empty()) {
    out += "<button type=\"button\" class=\"play-all\" onclick=\"playAll()\">Alle abspielen</button>";
  }
  out += "<button type=\"button\" class=\"ghost\" onclick=\"showRename()\">Umbenennen</button>";
  // For playlist 7 this button calls deletePlaylist(7), and the one in the hidden confirmation
  // calls deletePlaylist(7,true). The second argument is what tells the confirmed deletion from
  // the first click.
  out += "<button type=\"button\" class=\"danger\" onclick=\"deletePlaylist(";
  appendNumber(out, p.PlaylistID);
  out += ")\">Playlist löschen</button></p>\n<form class=\"rename inline-form\" data-playlist=\"";
  appendNumber(out, p.PlaylistID);
  out +=
      "\" hidden><input type=\"text\" name=\"name\" "
      "aria-label=\"Neuer Name der Playlist\" value=\"";
  // The name lands inside a double-quoted attribute here, hence appendAttr; as element content in
  // hero it goes through appendText.
  appendAttr(out, nameOf(p));
  out +=
      "\"><button type=\"submit\">Speichern</button><button type=\"button\" class=\"ghost\" "
      "onclick=\"this.form.hidden=true\">Abbrechen</button><span class=\"form-error\" "
      "role=\"alert\"></span></form>\n<div class=\"confirm inline-form\" hidden><span>Playlist "
      "wirklich löschen?</span><button type=\"button\" class=\"danger-solid\" "
      "onclick=\"deletePlaylist(";
  appendNumber(out, p.PlaylistID);
  out +=
      ",true)\">Löschen</button><button type=\"button\" class=\"ghost\" "
      "onclick=\"this.parentElement.hidden=true\">Abbrechen</button></div>\n";
}

// When flush reports that nobody reads any more, the function returns with the section still open,
// so nothing after the call may rely on complete markup.
void detail(std::string& out, const page& p, const Flush& flush) {
  actions(out, p);
  out += "<section class=\"tracks\">\n";
  std::size_t row = 0;
  for (const musiclib::Track& t : p.Tracks) {
    // The row is counted before the test, so a flush comes between complete rows: with 250 tracks
    // it runs before rows 100 and 200. The check for an empty Flush must come before the call,
    // because calling an empty std::function throws.
    if (++row % 100 == 0 && flush && !flush(out)) return;
    // Rows are dragged to a new place on a desktop; the buttons move them on a touch screen.
    out += "<div class=\"row\" draggable=\"true\"><button aria-label=\"Abspielen\" data-track='";
    // The attribute around this record is delimited by single quotes, unlike the others, so the
    // record must not contain a bare single quote.
    appendDataRecord(out, t);
    out += "' onclick=\"play(this)\">▶</button><div><b>";
    appendText(out, t.Title);
    out += "</b><small>";
    appendText(out, t.Artist);
    out += " · ";
    appendText(out, t.Album);
    out +=
        "</small></div><span class=\"move\"><button type=\"button\" class=\"icon-button\" "
        "aria-label=\"Nach oben\" onclick=\"moveTrack(this,-1)\">";
    appendIcon(out, "up");
    out +=
        "</button><button type=\"button\" class=\"icon-button\" aria-label=\"Nach unten\" "
        "onclick=\"moveTrack(this,1)\">";
    appendIcon(out, "down");
    // The arguments are the playlist and then the track: track 42 in playlist 7 gives
    // removeFromPlaylist(7,42).
    out += "</button></span><button type=\"button\" class=\"ghost\" onclick=\"removeFromPlaylist(";
    appendNumber(out, p.PlaylistID);
    out += ",";
    appendNumber(out, t.ID);
    out += ")\">Entfernen</button></div>\n";
  }
  out += "</section>\n";
  if (p.Tracks.empty()) out += "<p class=\"empty\">Diese Playlist ist noch leer.</p>\n";
}

// The form has no action or method of its own, and its error paragraph starts out empty. The grid
// is written in one go, without flushing.
void overview(std::string& out, const page& p) {
  out +=
      "<form id=\"create-playlist\" class=\"search\"><input type=\"text\" name=\"name\" required "
      "placeholder=\"Name der neuen Playlist\" aria-label=\"Name der neuen Playlist\">"
      "<button type=\"submit\">Playlist erstellen</button></form>\n"
      "<p class=\"form-error\" id=\"create-playlist-error\" role=\"alert\"></p>\n"
      "<section class=\"grid\">";
  for (const musiclib::Playlist& pl : p.Playlists) {
    // The ampersand is written as an entity because it stands in an attribute; the browser follows
    // /?view=playlists&playlist=7 for ID 7.
    out += "<a class=\"card\" href=\"/?view=playlists&amp;playlist=";
    appendNumber(out, pl.ID);
    out += "\"><div class=\"cover\">♫</div><b>";
    appendText(out, pl.Name);
    out += "</b><small>";
    // Tracks is a count on a playlist, whereas on the page it is the list of tracks.
    appendNumber(out, pl.Tracks);
    out += " Titel · ";
    out += duration(pl.Duration);
    out += "</small></a>";
  }
  out += "</section>\n";
  if (p.Playlists.empty()) out += "<p class=\"empty\">Noch keine Playlisten vorhanden.</p>\n";
}

}  // namespace

// Only the track list can grow long enough to be sent in pieces, so flush goes to detail alone.
void playlistsView(std::string& out, const page& p, const Flush& flush) {
  hero(out, p);
  if (p.PlaylistID != 0) {
    detail(out, p, flush);
  } else {
    overview(out, p);
  }
}

}  // namespace musicweb::views
