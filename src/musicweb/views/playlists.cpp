// The playlists view: the list of playlists with the creation form, or one playlist's tracks.
#include "musicweb/respond.hpp"
#include "musicweb/views/escape.hpp"
#include "musicweb/views/views.hpp"

namespace musicweb::views {
namespace {

void hero(std::string& out, const page& p) {
  out += "<section class=\"hero\"><div><p class=\"eyebrow\">DEINE SAMMLUNG</p><h1>";
  if (p.PlaylistID != 0) {
    for (const musiclib::Playlist& pl : p.Playlists) {
      if (pl.ID == p.PlaylistID) {
        appendText(out, pl.Name);
        break;
      }
    }
  } else {
    out += "Playlisten";
  }
  out += "</h1></div></section>\n";
}

void detail(std::string& out, const page& p, const Flush& flush) {
  out +=
      "<p class=\"actions\"><a class=\"back\" href=\"/?view=playlists\">← Alle Playlisten</a>";
  if (!p.Tracks.empty()) {
    out += "<button type=\"button\" class=\"play-all\" onclick=\"playAll()\">Alle abspielen</button>";
  }
  out +=
      "<button type=\"button\" onclick=\"deletePlaylist(";
  appendNumber(out, p.PlaylistID);
  out += ")\">Playlist löschen</button></p>\n<section class=\"tracks\">\n";
  std::size_t row = 0;
  for (const musiclib::Track& t : p.Tracks) {
    if (++row % 100 == 0 && flush && !flush(out)) return;
    out += "<div class=\"row\"><button data-track='";
    appendDataRecord(out, t);
    out += "' onclick=\"play(this)\">▶</button><div><b>";
    appendText(out, t.Title);
    out += "</b><small>";
    appendText(out, t.Artist);
    out += " · ";
    appendText(out, t.Album);
    out += "</small></div><button type=\"button\" class=\"ghost\" onclick=\"removeFromPlaylist(";
    appendNumber(out, p.PlaylistID);
    out += ",";
    appendNumber(out, t.ID);
    out += ")\">Entfernen</button></div>\n";
  }
  out += "</section>\n";
  if (p.Tracks.empty()) out += "<p class=\"empty\">Diese Playlist ist noch leer.</p>\n";
}

void overview(std::string& out, const page& p) {
  out +=
      "<form id=\"create-playlist\" class=\"search\"><input type=\"text\" name=\"name\" required "
      "placeholder=\"Name der neuen Playlist\" aria-label=\"Name der neuen Playlist\">"
      "<button type=\"submit\">Playlist erstellen</button></form>\n<section class=\"grid\">";
  for (const musiclib::Playlist& pl : p.Playlists) {
    out += "<a class=\"card\" href=\"/?view=playlists&amp;playlist=";
    appendNumber(out, pl.ID);
    out += "\"><div class=\"cover\">♫</div><b>";
    appendText(out, pl.Name);
    out += "</b><small>";
    appendNumber(out, pl.Tracks);
    out += " Titel · ";
    out += duration(pl.Duration);
    out += "</small></a>";
  }
  out += "</section>\n";
  if (p.Playlists.empty()) out += "<p class=\"empty\">Noch keine Playlisten vorhanden.</p>\n";
}

}  // namespace

void playlistsView(std::string& out, const page& p, const Flush& flush) {
  hero(out, p);
  if (p.PlaylistID != 0) {
    detail(out, p, flush);
  } else {
    overview(out, p);
  }
}

}  // namespace musicweb::views
