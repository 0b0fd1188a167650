// The audiobooks view: the grid of books, or one book's chapters.
#include <algorithm>
#include <charconv>
#include <string>

#include "musicweb/respond.hpp"
#include "musicweb/views/escape.hpp"
#include "musicweb/views/views.hpp"

namespace musicweb::views {
namespace {

// Writes the audiobooks page into one string and branches on p.Book, the path of the selected
// book. With a path, the title is looked up in p.Audiobooks and the chapters follow with their
// progress, marks and buttons. Without one, the page shows the books to resume, a search form and
// the grid of books, whose links carry the path that selects a book. Times go out in two forms:
// exact seconds in data attributes and formatted text for the reader.
void hero(std::string& out, const page& p) {
  out += "<section class=\"hero\"><div><p class=\"eyebrow\">DEINE HÖRBÜCHER</p><h1>";
  if (!p.Book.empty()) {
    for (const musiclib::Audiobook& b : p.Audiobooks) {
      // A path that matches no entry leaves the heading empty.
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

// appendSeconds writes seconds in the shortest form that reads back exactly (for scripts).
void appendSeconds(std::string& out, double v) {
  // The shortest exact form of a double takes at most 24 characters, so 32 bytes hold any value
  // and the result needs no error check.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Seconds not yet heard of a chapter; nothing of a completed one.
double leftOf(const musiclib::Chapter& c) {
  // The clamp matters for the sum in chapters(): a position of 130 in a chapter of 120 seconds
  // would otherwise count as -10 and shorten the time left of the whole book.
  return c.Completed ? 0 : std::max(0.0, c.Duration - c.PlaybackPosition);
}

// markAt returns the title of the mark that holds the position, or nothing.
std::string_view markAt(const musiclib::Chapter& c, double position) {
  std::string_view title;
  for (const musiclib::ChapterMark& m : c.Marks) {
    // Stopping here relies on marks sorted by ascending start. The 0.01 seconds of tolerance let a
    // position just short of a mark count as inside it: at 59.995, a mark at 60 is accepted
    // because 60 is not above 60.005. A position before the first mark yields an empty title.
    if (m.Start > position + 0.01) break;
    title = m.Title;
  }
  return title;
}

// heardButton writes a button that marks a book or a chapter as heard (heard) or new again.
void heardButton(std::string& out, std::string_view target, std::string_view key, bool heard) {
  // The target becomes part of an attribute name and is written unescaped, so it must be a fixed
  // word such as "heard-book". The key is data and is escaped.
  out += "<button type=\"button\" class=\"ghost heard\" data-heard=\"";
  out += heard ? "1" : "0";
  out += "\" data-";
  out += target;
  out += "=\"";
  appendAttr(out, key);
  out += "\">";
  out += heard ? "Als gehört markieren" : "Zurücksetzen";
  out += "</button>";
}

// progressBar shows how much of a chapter is heard; a completed one is full and marked.
void progressBar(std::string& out, const musiclib::Chapter& c) {
  // Completion is tested first, so a finished chapter shows 100 whatever its stored position. The
  // duration test avoids a division by zero, and the minimum caps a position past the end. The
  // later cast cuts off decimals: 599 of 600 seconds is 99.83 and is drawn as 99%.
  const double share = c.Completed      ? 100
                       : c.Duration > 0 ? std::min(100.0, 100 * c.PlaybackPosition / c.Duration)
                                        : 0;
  out += c.Completed ? "<span class=\"chapter-progress done\" title=\"Gehört\">"
                     : "<span class=\"chapter-progress\">";
  out += "<i style=\"width:";
  out += std::to_string(static_cast<int>(share));
  out += "%\"></i></span>";
}

// The totals need a pass of their own because the summary stands above the rows. With one
// completed chapter of 600 seconds and another of 600 stopped at 150, it reports 1 of 2 heard and
// 450 seconds left.
void chapters(std::string& out, const page& p) {
  int heard = 0;
  double left = 0;
  for (const musiclib::Chapter& c : p.Chapters) {
    heard += c.Completed ? 1 : 0;
    left += leftOf(c);
  }
  out +=
      "<p class=\"actions\"><a class=\"back\" href=\"/?view=audiobooks\">← Alle Hörbücher</a>"
      "</p>\n";
  if (!p.Chapters.empty()) {
    out += "<p class=\"book-progress\"><span>";
    appendNumber(out, heard);
    out += " von ";
    appendNumber(out, static_cast<std::int64_t>(p.Chapters.size()));
    out += " Kapiteln gehört · noch ";
    out += duration(left);
    out += "</span>";
    // Both buttons appear whatever the progress, since a partly heard book can be moved either
    // way.
    heardButton(out, "heard-book", p.Book, true);
    heardButton(out, "heard-book", p.Book, false);
    out += "</p>\n";
  }
  out += "<section class=\"tracks\">\n";
  for (const musiclib::Chapter& c : p.Chapters) {
    // The attribute is single-quoted because the JSON inside it is full of double quotes.
    out += "<div class=\"row chapter\"><button data-chapter='";
    appendDataRecord(out, c);
    out += "' onclick=\"playChapter(this)\">▶</button><div><b>";
    appendText(out, c.Title);
    out += "</b><small>";
    appendText(out, c.Filename);
    out += "</small>";
    progressBar(out, c);
    const std::string id = std::to_string(c.ID);
    // A completed chapter offers only the reset and an untouched one only the mark as heard. A
    // chapter that is started but unfinished meets both conditions and gets both buttons.
    if (!c.Completed) heardButton(out, "heard-chapter", id, true);
    if (c.Completed || c.PlaybackPosition > 0) heardButton(out, "heard-chapter", id, false);
    if (!c.Marks.empty()) {
      out += "<ol class=\"marks\">";
      for (const musiclib::ChapterMark& m : c.Marks) {
        out += "<li><button type=\"button\" class=\"mark\" data-mark-chapter=\"";
        out += id;
        out += "\" data-mark-start=\"";
        appendSeconds(out, m.Start);
        out += "\">";
        appendText(out, m.Title);
        out += "</button><span>";
        out += duration(m.Start);
        out += "</span></li>";
      }
      out += "</ol>";
    }
    out += "</div><span>";
    out += duration(c.Duration);
    out += "</span></div>\n";
  }
  out += "</section>\n";
  if (p.Chapters.empty()) {
    out += "<p class=\"empty\">Dieses Hörbuch enthält keine unterstützten Audiodateien.</p>\n";
  }
}

// coverTile writes a book's cover tile: the picture of chapter id when the book has one.
void coverTile(std::string& out, const std::string& cover, std::int64_t id) {
  // The id picks the picture's address, while cover is only tested for being empty. Without a
  // cover, the tile holds an icon instead.
  out += "<div class=\"cover\">";
  if (!cover.empty()) {
    out += "<img src=\"/audiobook-cover/";
    appendNumber(out, id);
    out += "\" alt=\"\" loading=\"lazy\">";
  } else {
    appendIcon(out, "headphones");
  }
  out += "</div>";
}

// resumeList: "Weiterhören", the books started and not finished, most recently played first.
void resumeList(std::string& out, const page& p) {
  if (p.Resumes.empty()) return;
  out += "<section class=\"resume\"><h2>Weiterhören</h2><div class=\"resume-list\">";
  for (const musiclib::Resume& r : p.Resumes) {
    out += "<div class=\"resume-item\">";
    coverTile(out, r.Cover, r.At.ID);
    out += "<div><b>";
    appendText(out, r.BookTitle);
    out += "</b><small>Kapitel ";
    // The index counts from zero: index 2 in a book of 10 chapters reads "Kapitel 3 von 10".
    appendNumber(out, r.Index + 1);
    out += " von ";
    appendNumber(out, r.Chapters);
    out += " · ";
    appendText(out, r.At.Title);
    // The mark's title is a view into r.At, which outlives this use. Nothing is added, not even
    // the separator, when no mark covers the position.
    if (std::string_view mark = markAt(r.At, r.At.PlaybackPosition); !mark.empty()) {
      out += " · ";
      appendText(out, mark);
    }
    out += "</small><small class=\"left\">noch ";
    out += duration(r.Left);
    out += "</small></div><button type=\"button\" class=\"resume-play\" data-resume-book=\"";
    appendAttr(out, r.BookPath);
    out += "\" data-resume-chapter=\"";
    appendNumber(out, r.At.ID);
    out += "\" data-resume-at=\"";
    // The script gets the exact position, while the label below shows the same value formatted.
    appendSeconds(out, r.At.PlaybackPosition);
    out += "\">▶ ";
    out += duration(r.At.PlaybackPosition);
    out += "</button></div>";
  }
  out += "</div></section>\n";
}

// The resume list comes before the search form and does not depend on p.Audiobooks, so it can
// appear even above an empty grid.
void grid(std::string& out, const page& p) {
  resumeList(out, p);
  searchForm(out, p.Search, "audiobooks", "Hörbuch oder Kapitel suchen…");
  out += "<section class=\"grid\">";
  for (const musiclib::Audiobook& b : p.Audiobooks) {
    out += "<a class=\"card\" href=\"/?view=audiobooks&amp;book=";
    appendQuery(out, b.Path);
    out += "\">";
    coverTile(out, b.Cover, b.ID);
    out += "<b>";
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
  // A search without hits is told apart from a library without books, so the hint to add a folder
  // appears only when no search was made.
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
  // This is the same test that hero() makes, so the heading and the body agree on whether a book
  // is selected.
  if (!p.Book.empty()) {
    chapters(out, p);
  } else {
    grid(out, p);
  }
}

}  // namespace musicweb::views
