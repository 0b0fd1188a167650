// The artist view: the album artists of the library with their album counts, or one artist's
// albums as a grid.
#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/unicode.hpp"
#include "musicweb/views/escape.hpp"
#include "musicweb/views/views.hpp"

namespace musicweb::views {
namespace {

// Builds the artists page by appending HTML to one string, steered by whether p.Artist is set. The
// heading comes first in both cases. Without an artist, the albums in p.Albums are tallied per
// artist and written as links that lead back to this view with the artist filled in. With one, a
// back link is followed by the shared album grid, or by a notice when p.Albums is empty.
void hero(std::string& out, const page& p) {
  out += "<section class=\"hero\"><div><p class=\"eyebrow\">DEINE LOKALE SAMMLUNG</p><h1>";
  if (p.Artist.empty()) {
    out += "Künstler";
  } else {
    appendText(out, p.Artist);
  }
  out += "</h1></div>";
  statsLine(out, p.Stats);
  out += "</section>\n";
}

// artistList writes one link per album artist, ordered by name without regard to case.
void artistList(std::string& out, const page& p) {
  std::vector<std::pair<std::string_view, int>> artists;
  std::unordered_map<std::string_view, std::size_t> index;
  for (const musiclib::Album& a : p.Albums) {
    // The map holds each artist's position in the vector, which is the vector's size before the
    // append. For albums by A, B, A, the first two get 0 and 1, and the third finds 0 and raises
    // that count to 2. The keys are views into p.Albums, so nothing is copied.
    auto [it, added] = index.try_emplace(a.Artist, artists.size());
    if (added) {
      artists.emplace_back(a.Artist, 1);
    } else {
      ++artists[it->second].second;
    }
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(artists.size());
  for (std::size_t i = 0; i < artists.size(); ++i) {
    keys.emplace_back(core::foldCase(artists[i].first), i);
  }
  // Pairs compare by folded name first and then by index, so names that differ only in case stay
  // separate entries, in the order they were first met.
  std::sort(keys.begin(), keys.end());
  out += "<section class=\"artists\">";
  for (const auto& [key, i] : keys) {
    const auto& [name, albums] = artists[i];
    out += "<a class=\"artist\" href=\"/?view=artists&amp;artist=";
    appendQuery(out, name);
    out += "\"><span class=\"avatar\">";
    appendIcon(out, "person");
    out += "</span><b>";
    appendText(out, name);
    out += "</b><small>";
    appendNumber(out, albums);
    out += albums == 1 ? " Album</small></a>" : " Alben</small></a>";
  }
  out += "</section>\n";
  // The notice follows the closed, empty section.
  if (artists.empty()) emptyLibrary(out);
}

}  // namespace

void artistsView(std::string& out, const page& p) {
  hero(out, p);
  if (p.Artist.empty()) {
    artistList(out, p);
    return;
  }
  out += "<p class=\"actions\"><a class=\"back\" href=\"/?view=artists\">← Alle Künstler</a></p>\n";
  if (p.Albums.empty()) {
    out += "<p class=\"empty\">Keine Alben dieses Künstlers gefunden.</p>\n";
    return;
  }
  albumGrid(out, p);
}

}  // namespace musicweb::views
