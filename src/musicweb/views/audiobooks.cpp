// The audiobooks view: the grid of books, or one book's chapters.
#include "musicweb/respond.hpp"
#include "musicweb/views/escape.hpp"
#include "musicweb/views/views.hpp"

namespace musicweb::views {
namespace {

void hero(std::string& out, const page& p) {
  out += "<section class=\"hero\"><div><p class=\"eyebrow\">DEINE HÖRBÜCHER</p><h1>";
  if (!p.Book.empty()) {
    for (const musiclib::Audiobook& b : p.Audiobooks) {
      if (b.Path == p.Book) {
        appendText(out, b.Title);
        break;
      }
    }
  } else {
    out += "Hörbücher";
  }
  out += "</h1></div></section>\n";
}

void chapters(std::string& out, const page& p) {
  out +=
      "<p class=\"actions\"><a class=\"back\" href=\"/?view=audiobooks\">← Alle Hörbücher</a>"
      "</p>\n<section class=\"tracks\">\n";
  for (const musiclib::Chapter& c : p.Chapters) {
    out += "<div class=\"row chapter\"><button data-chapter='";
    appendDataRecord(out, c);
    out += "' onclick=\"playChapter(this)\">▶</button><div><b>";
    appendText(out, c.Title);
    out += "</b><small>";
    appendText(out, c.Filename);
    out += "</small></div><span>";
    out += duration(c.Duration);
    out += "</span></div>\n";
  }
  out += "</section>\n";
  if (p.Chapters.empty()) {
    out += "<p class=\"empty\">Dieses Hörbuch enthält keine unterstützten Audiodateien.</p>\n";
  }
}

void grid(std::string& out, const page& p) {
  searchForm(out, p.Search, "audiobooks", "Hörbuch oder Kapitel suchen…");
  out += "<section class=\"grid\">";
  for (const musiclib::Audiobook& b : p.Audiobooks) {
    out += "<a class=\"card\" href=\"/?view=audiobooks&amp;book=";
    appendQuery(out, b.Path);
    out += "\"><div class=\"cover\">";
    if (!b.Cover.empty()) {
      out += "<img src=\"/audiobook-cover/";
      appendNumber(out, b.ID);
      out += "\" alt=\"\" loading=\"lazy\">";
    } else {
      appendIcon(out, "headphones");
    }
    out += "</div><b>";
    appendText(out, b.Title);
    out += "</b><small>";
    appendNumber(out, b.Chapters);
    out += " Kapitel · ";
    out += duration(b.Duration);
    out += "</small><small class=\"progress\">";
    appendNumber(out, b.Completed);
    out += " von ";
    appendNumber(out, b.Chapters);
    out += " abgeschlossen</small></a>";
  }
  out += "</section>\n";
  if (p.Audiobooks.empty() && !p.Search.empty()) {
    out += "<p class=\"empty\">Keine Hörbücher passen zur Suche.</p>\n";
  } else if (p.Audiobooks.empty()) {
    out +=
        "<p class=\"empty\">Noch keine Hörbücher gefunden. Füge in den Einstellungen einen "
        "Hörbuchordner hinzu.</p>\n";
  }
}

}  // namespace

void audiobooksView(std::string& out, const page& p) {
  hero(out, p);
  if (!p.Book.empty()) {
    chapters(out, p);
  } else {
    grid(out, p);
  }
}

}  // namespace musicweb::views
