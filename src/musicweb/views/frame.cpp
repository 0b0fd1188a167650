// The document frame: head, header, main, player bar, scripts.
#include <string>
#include <string_view>

#include "musicweb/assets.hpp"
#include "musicweb/views/escape.hpp"
#include "musicweb/views/views.hpp"

namespace musicweb::views {
namespace {

// appendAsset inlines an embedded asset. The page is one document per request (the in-page
// navigation fetches whole pages too), so inlining costs a few kilobytes per page and saves a
// round trip and a route; the assets are our own files and never contain a closing tag of the
// element they sit in (a test checks that).
void appendAsset(std::string& out, std::string_view name) {
  if (const Asset* a = findAsset(name)) out += a->bytes;
}

// The header is one row on every screen: on a phone the navigation, the scan button and the
// logout fold into a menu behind the menu button, and the search is one tap away beside it.
void header(std::string& out, const page& p) {
  out +=
      "<header class=\"top\"><a class=\"brand\" href=\"/\" aria-label=\"quaverdeck\">"
      "<span class=\"glyph\">♫</span><span class=\"name\">quaverdeck</span></a>"
      "<a class=\"icon-button search-link\" href=\"/?view=tracks\" aria-label=\"Suche\">";
  appendIcon(out, "search");
  out +=
      "</a><button class=\"icon-button menu-toggle\" type=\"button\" aria-label=\"Menü\" "
      "aria-expanded=\"false\" aria-controls=\"site-menu\">";
  appendIcon(out, "menu");
  out += "</button><div class=\"menu\" id=\"site-menu\"><nav aria-label=\"Bereiche\">";
  // The link of the view on the page is marked; the script keeps the mark in step with
  // in-page moves.
  static constexpr struct {
    std::string_view view, href, label;
  } links[] = {{"albums", "/?view=albums", "Alben"},
               {"artists", "/?view=artists", "Künstler"},
               {"tracks", "/?view=tracks", "Titel"},
               {"favorites", "/?view=favorites", "Favoriten"},
               {"audiobooks", "/?view=audiobooks", "Hörbücher"},
               {"playlists", "/?view=playlists", "Playlisten"},
               {"settings", "/settings", "Einstellungen"}};
  for (const auto& l : links) {
    out += "<a href=\"";
    out += l.href;
    out += p.View == l.view ? "\" class=\"active\" aria-current=\"page\">" : "\">";
    out += l.label;
    out += "</a>";
  }
  out +=
      "</nav>"
      "<button class=\"scan\" type=\"button\" onclick=\"scan()\">";
  out += p.Scanning ? "Scan läuft…" : "Scannen";
  out += "</button>";
  if (p.PasswordSet) {
    out +=
        "<form class=\"logout\" method=\"post\" action=\"/logout\">"
        "<button type=\"submit\">Abmelden</button></form>";
  }
  out += "</div></header>\n";
}

void playerBar(std::string& out) {
  out +=
      "<aside class=\"player\">"
      "<div class=\"now\"><div class=\"player-art\">♫</div><div class=\"now-text\">"
      "<div id=\"nowTitle\">Nichts läuft</div><div id=\"nowArtist\">Wähle einen Titel</div>"
      "<div id=\"nowMark\" hidden></div></div></div>"
      "<div class=\"transport\"><div class=\"buttons\">"
      "<button id=\"player-prev\" type=\"button\" aria-label=\"Zurück\">◀</button>"
      "<button id=\"player-back\" class=\"skip\" type=\"button\" "
      "aria-label=\"15 Sekunden zurück\">−15 s</button>"
      "<button id=\"player-toggle\" type=\"button\" aria-label=\"Wiedergabe\">▶</button>"
      "<button id=\"player-forward\" class=\"skip\" type=\"button\" "
      "aria-label=\"30 Sekunden vor\">+30 s</button>"
      "<button id=\"player-next\" type=\"button\" aria-label=\"Weiter\">▶</button>"
      "<label class=\"continue\" title=\"Am Ende eines Titels den nächsten spielen\">"
      "<input id=\"player-continue\" type=\"checkbox\" checked>Weiterspielen</label></div>"
      "<div class=\"timeline\"><span id=\"player-current\">0:00</span>"
      "<input id=\"player-seek\" type=\"range\" min=\"0\" max=\"100\" step=\"0.1\" value=\"0\" "
      "aria-label=\"Position\">"
      "<span id=\"player-duration\">0:00</span></div></div>"
      "<div class=\"volume\">";
  appendIcon(out, "volume");
  out +=
      "<input id=\"player-volume\" type=\"range\" min=\"0\" max=\"1\" step=\"0.01\" "
      "value=\"0.8\" aria-label=\"Lautstärke\"></div>"
      "<div class=\"player-extras\">"
      "<details class=\"speed\"><summary id=\"player-speed-label\" title=\"Geschwindigkeit\">"
      "1,0×</summary><div class=\"speed-menu\">"
      "<input id=\"player-speed\" type=\"range\" min=\"0.5\" max=\"3\" step=\"0.05\" "
      "value=\"1\" aria-label=\"Geschwindigkeit\"><div class=\"speed-quick\">";
  // The quick choices, written in German number form.
  static constexpr struct {
    std::string_view value, label;
  } quick[] = {{"0.8", "0,8"}, {"1", "1,0"}, {"1.2", "1,2"}, {"1.5", "1,5"}, {"2", "2,0"}};
  for (const auto& q : quick) {
    out += "<button type=\"button\" class=\"ghost\" data-speed=\"";
    out += q.value;
    out += "\">";
    out += q.label;
    out += "×</button>";
  }
  out +=
      "</div></div></details>"
      "<label class=\"sleep\" title=\"Schlaf-Timer\"><span aria-hidden=\"true\">☾</span>"
      "<select id=\"player-sleep\" aria-label=\"Schlaf-Timer\"><option value=\"0\">Aus</option>";
  for (int m : {5, 10, 15, 30, 45, 60, 90}) {
    out += "<option value=\"";
    out += std::to_string(m);
    out += "\">";
    out += std::to_string(m);
    out += " min</option>";
  }
  out +=
      "<option value=\"end\">Ende des Kapitels/Titels</option></select>"
      "<span id=\"player-sleep-left\"></span></label></div>"
      // On a phone the bar is one compact row; this button (or a tap on the title) unfolds
      // it into the full player with what plays next.
      "<ol class=\"player-queue\" aria-label=\"Als Nächstes\"></ol>"
      "<button class=\"icon-button player-expand\" type=\"button\" aria-label=\"Player öffnen\" "
      "aria-expanded=\"false\">";
  appendIcon(out, "up");
  out +=
      "</button><audio id=\"audio\" preload=\"metadata\" hidden></audio>"
      "</aside>\n";
  // The keys of the player, shown by "?".
  out +=
      "<div id=\"key-help\" role=\"dialog\" aria-label=\"Tastenkürzel\" hidden>"
      "<b>Tastenkürzel</b><dl>";
  static constexpr std::string_view keys[][2] = {{"Leertaste", "Wiedergabe / Pause"},
                                                 {"← / →", "5 Sekunden zurück / vor"},
                                                 {"Umschalt + ← / →", "30 Sekunden zurück / vor"},
                                                 {"N / P", "Nächster / vorheriger Titel"},
                                                 {"M", "Stumm schalten"},
                                                 {"/", "Suche"},
                                                 {"?", "Diese Hilfe"}};
  for (const auto& k : keys) {
    out += "<dt>";
    out += k[0];
    out += "</dt><dd>";
    out += k[1];
    out += "</dd>";
  }
  out += "</dl></div>\n";
}

// pageData hands the script what it needs from the model at a full load: the chapter queue of
// a book page, the album filter (the online-metadata panel reads it) and the view.
void pageData(std::string& out, const page& p) {
  core::JsonWriter w;
  w.beginObject();
  w.key("chapters");
  musiclib::toJSON(w, p.Chapters);
  w.field("album", std::string_view(p.Album));
  w.field("artist", std::string_view(p.Artist));
  w.field("view", std::string_view(p.View));
  w.endObject();
  out += "<script>var QD_PAGE=";
  appendScriptJson(out, w.ok() ? std::string_view(w.str()) : std::string_view("{}"));
  out += ";</script>\n";
}

}  // namespace

void document(std::string& out, const page& p, const Flush& flush) {
  out +=
      "<!DOCTYPE html>\n<html lang=\"de\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"theme-color\" content=\"#0c0d12\" media=\"(prefers-color-scheme: dark)\">"
      "<meta name=\"theme-color\" content=\"#f4f5f8\" media=\"(prefers-color-scheme: light)\">"
      "<link rel=\"manifest\" href=\"/manifest.webmanifest\">"
      "<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">"
      "<link rel=\"apple-touch-icon\" href=\"/icon-192.png\"><title>";
  appendText(out, p.Title);
  out += " · quaverdeck</title>\n<style>";
  appendAsset(out, "app.css");
  out += "</style></head><body>\n";
  header(out, p);
  out += "<main>";
  if (p.View == "playlists") {
    playlistsView(out, p, flush);
  } else if (p.View == "audiobooks") {
    audiobooksView(out, p);
  } else if (p.View == "artists") {
    artistsView(out, p);
  } else if (p.View == "settings") {
    settingsView(out, p);
  } else {
    libraryView(out, p, flush);
  }
  out += "</main>\n";
  playerBar(out);
  pageData(out, p);
  // The settings, online-metadata and library behaviours live in assets of their own, each sent
  // only with the pages that use it: the settings page (always loaded whole), an album page
  // (whose metadata panel is made at a full load only) and the library views (every other page;
  // from the settings page their links load in full). They define functions that app.js calls
  // from its start-up, so they come first.
  const bool settingsPage = p.View == "settings";
  for (std::string_view name : {"scan.js", "settings.js", "access.js", "metadata.js", "library.js",
                                "views.js", "app.js"}) {
    const bool wanted = name == "metadata.js"  ? !p.Album.empty()
                        : name == "library.js" ? !settingsPage
                        : name == "views.js" || name == "app.js" ? true
                                                                 : settingsPage;
    if (!wanted || findAsset(name) == nullptr) continue;
    out += "<script>";
    appendAsset(out, name);
    out += "</script>\n";
  }
  out += "</body></html>\n";
}

}  // namespace musicweb::views
