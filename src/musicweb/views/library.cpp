// The library view: album grid, all tracks, favourites, search results and one album's tracks.
#include <string_view>

#include "musicweb/respond.hpp"
#include "musicweb/views/escape.hpp"
#include "musicweb/views/views.hpp"

namespace musicweb::views {
namespace {

// albumOf returns the album of an album page: the entry of p.Albums with the page's album
// title (and album artist, when the page names one), or nullptr.
const musiclib::Album* albumOf(const page& p) {
  for (const musiclib::Album& a : p.Albums) {
    if (a.Title == p.Album && (p.Artist.empty() || a.Artist == p.Artist)) return &a;
  }
  return nullptr;
}

// albumMeta writes the album's artist (a link to the artist's page) and year under its title
// on an album page, then its track count and total length.
void albumMeta(std::string& out, const page& p) {
  const musiclib::Album* a = albumOf(p);
  if (a == nullptr) return;
  out += "<p class=\"album-meta\"><a href=\"/?view=artists&amp;artist=";
  appendQuery(out, a->Artist);
  out += "\">";
  appendText(out, a->Artist);
  out += "</a>";
  if (a->Year > 0) {
    out += " · <span class=\"year\">";
    appendNumber(out, a->Year);
    out += "</span>";
  }
  out += "</p>";
  double total = 0;
  for (const musiclib::Track& t : p.Tracks) total += t.Duration;
  out += "<p class=\"album-facts\">";
  appendNumber(out, static_cast<std::int64_t>(p.Tracks.size()));
  out += " Titel · ";
  appendDuration(out, total);
  out += "</p>";
}

// albumCover writes the cover of an album page: the first of its tracks that has one.
void albumCover(std::string& out, const page& p) {
  out += "<div class=\"cover album-cover\">";
  for (const musiclib::Track& t : p.Tracks) {
    if (t.Cover.empty()) continue;
    out += "<img src=\"/cover/";
    appendNumber(out, t.ID);
    out += "?v=";
    out += coverVersion(t.Cover);
    out += "\" alt=\"\">";
    out += "</div>";
    return;
  }
  out += "♫</div>";
}

void hero(std::string& out, const page& p) {
  out += p.Album.empty() ? "<section class=\"hero\">" : "<section class=\"hero album-hero\">";
  if (!p.Album.empty()) albumCover(out, p);
  out += "<div><p class=\"eyebrow\">DEINE LOKALE SAMMLUNG</p><h1>";
  if (!p.Album.empty()) {
    appendText(out, p.Album);
  } else if (p.View == "tracks") {
    out += "Alle Titel";
  } else if (p.View == "favorites") {
    out += "Favoriten";
  } else {
    out += "Alben";
  }
  out += "</h1>";
  if (!p.Album.empty()) albumMeta(out, p);
  out += "</div>";
  statsLine(out, p.Stats);
  out += "</section>\n";
}


// One row of the track list. The list carries the whole library, so a row holds only what is
// shown and the play button's record: no ids, no extra classes, handlers kept to one call, and
// no line break between rows (each would be one more text node for the browser to build).
// On an album page (numbered) each row starts with the track's number; an album holds few rows,
// so the rows of the long lists are left without it.
void trackRow(std::string& out, const musiclib::Track& t, bool numbered) {
  out += "<div class=\"track\">";
  if (numbered) {
    out += "<i class=\"no\">";
    if (t.TrackNumber > 0) appendNumber(out, t.TrackNumber);
    out += "</i>";
  }
  out += "<button data-track='";
  appendDataRecord(out, t);
  out += "' onclick=\"play(this)\">▶</button><div><b>";
  appendText(out, t.Title);
  out += "</b><small>";
  appendText(out, t.Artist);
  out += "</small></div><span>";
  appendText(out, t.Album);
  out += "</span><span>";
  appendDuration(out, t.Duration);
  // The play and star buttons get their accessible names from the script (app.js): in the
  // markup they would cost every row of the library 44 bytes.
  out += t.Favorite ? "</span><button class=\"fav on\" onclick=\"favorite("
                    : "</span><button class=\"fav\" onclick=\"favorite(";
  appendNumber(out, t.ID);
  out += ",this)\">★</button></div>";
}

// Rows go out in blocks of kRowsPerBlock. The browser skips layout and paint of every block
// that is off screen (content-visibility in app.css), which is what keeps a page of the whole
// library usable; one block per hundred rows costs far less than containment on every row, and
// leaves room beside the rows for the add-to-playlist buttons the script places there.
constexpr int kRowsPerBlock = 100;

// noMatches writes the notice of a search that found nothing.
void noMatches(std::string& out, std::string_view search) {
  out += "<p class=\"empty\">Keine Treffer für „";
  appendText(out, search);
  out += "“</p>\n";
}

void trackList(std::string& out, const page& p, const Flush& flush) {
  const bool favoritesOnly = p.View == "favorites";
  // An album of several discs is shown disc by disc, each under its heading.
  bool byDisc = false;
  if (!p.Album.empty()) {
    for (const musiclib::Track& t : p.Tracks) byDisc |= t.DiscNumber != p.Tracks.front().DiscNumber;
  }
  out += p.Album.empty() ? "<section class=\"tracks\">\n" : "<section class=\"tracks numbered\">\n";
  int inBlock = 0;
  std::size_t shown = 0;
  std::int32_t disc = -1;
  for (const musiclib::Track& t : p.Tracks) {
    if (favoritesOnly && !t.Favorite) continue;
    ++shown;
    if (byDisc && t.DiscNumber != disc) {
      if (inBlock != 0) out += "</div>\n";
      inBlock = 0;
      disc = t.DiscNumber;
      out += "<h2 class=\"disc\">CD ";
      appendNumber(out, disc);
      out += "</h2>\n";
    }
    if (inBlock == 0) out += "<div class=\"rows\">";
    trackRow(out, t, !p.Album.empty());
    if (++inBlock == kRowsPerBlock) {
      out += "</div>\n";
      inBlock = 0;
      if (flush && !flush(out)) return;
    }
  }
  if (inBlock != 0) out += "</div>\n";
  out += "</section>\n";
  if (shown > 0) return;
  if (!p.Search.empty()) {
    noMatches(out, p.Search);
  } else if (favoritesOnly && !p.Tracks.empty()) {
    out +=
        "<p class=\"empty\">Noch keine Favoriten. Tippe bei einem Titel auf ★, dann steht er "
        "hier.</p>\n";
  } else if (p.Tracks.empty()) {
    out += "<p class=\"empty\">Keine passenden Titel gefunden.</p>\n";
  }
}

}  // namespace

void searchForm(std::string& out, std::string_view search, std::string_view view,
                std::string_view placeholder) {
  out += "<form class=\"search\" method=\"get\"><input type=\"search\" name=\"q\" value=\"";
  appendAttr(out, search);
  out += "\" placeholder=\"";
  out += placeholder;
  out += "\" aria-label=\"Suche\"><input type=\"hidden\" name=\"view\" value=\"";
  appendAttr(out, view);
  out += "\"><button type=\"submit\">Suchen</button></form>\n";
}

void statsLine(std::string& out, const musiclib::Stats& s) {
  out += "<p class=\"stats\">";
  appendNumber(out, s.Tracks);
  out += " Titel · ";
  appendNumber(out, s.Artists);
  out += " Künstler · ";
  appendNumber(out, s.Albums);
  out += " Alben</p>";
}

void albumGrid(std::string& out, const page& p) {
  out += "<section class=\"grid\">";
  for (std::size_t i = 0; i < p.Albums.size(); ++i) {
    const musiclib::Album& a = p.Albums[i];
    out += "<a class=\"card\" href=\"/?view=tracks&amp;artist=";
    appendQuery(out, a.Artist);
    out += "&amp;album=";
    appendQuery(out, a.Title);
    out += "\"><div class=\"cover\">";
    if (!a.Cover.empty()) {
      out += "<img src=\"/cover/";
      appendNumber(out, i < p.AlbumCovers.size() ? p.AlbumCovers[i] : a.ID);
      // The address changes with the cover file, so a replaced cover is not taken from the
      // browser's cache.
      out += "?v=";
      out += coverVersion(a.Cover);
      out += "\" alt=\"\" loading=\"lazy\">";
    } else {
      out += "♫";
    }
    out += "</div><b>";
    appendText(out, a.Title);
    out += "</b><small>";
    appendText(out, a.Artist);
    out += " · ";
    appendNumber(out, a.Tracks);
    out += " Titel</small></a>";
  }
  out += "</section>\n";
  if (p.Albums.empty() && !p.Search.empty()) {
    noMatches(out, p.Search);
  } else if (p.Albums.empty()) {
    emptyLibrary(out);
  }
}

void emptyLibrary(std::string& out) {
  out +=
      "<p class=\"empty\">Noch keine Musik gefunden. Öffne die Einstellungen und füge einen "
      "Musikordner hinzu.</p>\n<p class=\"actions\"><a class=\"button\" "
      "href=\"/settings#library\">Musikordner eintragen</a></p>\n";
}

void libraryView(std::string& out, const page& p, const Flush& flush) {
  hero(out, p);
  searchForm(out, p.Search, p.View, "Titel, Künstler, Album oder Genre suchen…");
  if (p.View == "albums" && p.Album.empty()) {
    albumGrid(out, p);
  } else {
    if (!p.Album.empty() && !p.Tracks.empty()) {
      out +=
          "<p class=\"actions\"><button type=\"button\" class=\"play-all\" "
          "onclick=\"playAll()\">Alle abspielen</button><button type=\"button\" "
          "class=\"ghost\" onclick=\"playShuffled()\">";
      appendIcon(out, "shuffle");
      out += "Zufällig</button></p>\n";
    }
    trackList(out, p, flush);
  }
}

}  // namespace musicweb::views
