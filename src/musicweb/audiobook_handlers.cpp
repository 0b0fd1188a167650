/*
 * Reads and stores a book's playback speed and changes the completion state of its chapters. Each
 * handler takes the book path from the query or the JSON body and passes it to bookExists, which
 * writes the error reply itself, so a false result simply ends the handler. A new speed outside
 * the range is refused, while a stored one is pulled into the range when it is read.
 */
#include "musicweb/audiobook_handlers.hpp"

#include <cmath>
#include <string>

#include "musicweb/form.hpp"
#include "musicweb/json_request.hpp"
#include "musicweb/respond.hpp"

namespace musicweb {
namespace {

// A book path is a folder path; with JSON quoting it stays far below this.
constexpr std::size_t kBookBodyLimit = 16 << 10;

constexpr std::string_view kBadSpeed = "Die Geschwindigkeit muss eine Zahl von 0,5 bis 3,0 sein.";

// bookExists answers 404 (or 500) itself and returns false when the book has no chapter.
bool bookExists(App& app, const Request& req, const std::string& book, Reply& rep) {
  bool found = false;
  auto st = app.db.queryRow(req.stop, "SELECT 1 FROM audiobook_chapters WHERE book_path=? LIMIT 1",
                            {musicdb::val(book)}, [&](const musicdb::Row&) -> core::Status {
                              found = true;
                              return core::ok();
                            });
  // Not-found means that no row matched, which becomes the 404 below; other errors become a 500.
  if (!st && !st.error().isNotFound()) {
    writeError(rep, 500, st.error().message());
    return false;
  }
  if (!found) writeError(rep, 404, "404 page not found");
  return found;
}

}  // namespace

double clampSpeed(double speed) {
  // Needed before the clamp: fmax returns its other operand for a NaN, which would turn it into
  // 0.5. Infinities give 1 as well.
  if (!std::isfinite(speed)) return 1;
  return std::fmin(kMaxSpeed, std::fmax(kMinSpeed, speed));
}

void audiobookSpeed(App& app, Request& req, Reply& rep) {
  const std::string book = parseURLEncoded(req.rawQuery).value("book");
  if (!bookExists(app, req, book, rep)) return;
  double speed = 1;
  auto st = app.db.queryRow(req.stop, "SELECT speed FROM audiobook_speeds WHERE book_path=?",
                            {musicdb::val(book)}, [&](const musicdb::Row& row) -> core::Status {
                              speed = clampSpeed(row.real(0));
                              return core::ok();
                            });
  if (!st && !st.error().isNotFound()) return writeError(rep, 500, st.error().message());
  writeJSON(rep, [&](core::JsonWriter& w) {
    w.beginObject();
    w.field("speed", speed);
    w.endObject();
  });
}

void setAudiobookSpeed(App& app, Request& req, Reply& rep) {
  std::string book;
  // NaN fails the range check below, so a speed that decoding leaves unset is refused.
  double speed = NAN;
  auto st = decodeJSON(req.body, kBookBodyLimit, {{"book", &book}, {"speed", &speed}});
  if (!st) return writeError(rep, 400, kBadSpeed);
  if (!bookExists(app, req, book, rep)) return;
  // Negated so that NaN ends here too. The check comes before the rounding, so 3.02 is refused
  // although it would round to 3.0.
  if (!(speed >= kMinSpeed && speed <= kMaxSpeed)) return writeError(rep, 400, kBadSpeed);
  // The player moves in steps of 0.05.
  speed = std::round(speed * 20) / 20;
  // A speed of 1.23 is stored as 1.25, since 24.6 rounds to 25. Both limits are multiples of 0.05,
  // so rounding can't leave the range. ON CONFLICT needs a unique index on book_path.
  auto res = app.db.exec(req.stop,
                         "INSERT INTO audiobook_speeds(book_path,speed) VALUES(?,?) ON "
                         "CONFLICT(book_path) DO UPDATE SET speed=excluded.speed",
                         {musicdb::val(book), musicdb::val(speed)});
  if (!res) return writeError(rep, 500, res.error().message());
  writeOK(rep);
}

// The book path is the whole filter, so one UPDATE changes all its chapters together.
void markAudiobookHeard(App& app, Request& req, Reply& rep) {
  std::string book;
  bool heard = false;
  auto st = decodeJSON(req.body, kBookBodyLimit, {{"book", &book}, {"heard", &heard}});
  if (!st) return writeError(rep, 400, "invalid JSON");
  if (!bookExists(app, req, book, rep)) return;
  // Marked as heard, a chapter keeps its position; reset, it starts from the beginning.
  auto res = app.db.exec(req.stop,
                         heard ? "UPDATE audiobook_chapters SET completed=1 WHERE book_path=?"
                               : "UPDATE audiobook_chapters SET completed=0,playback_position=0,"
                                 "last_played=NULL WHERE book_path=?",
                         {musicdb::val(book)});
  if (!res) return writeError(rep, 500, res.error().message());
  writeOK(rep);
}

}  // namespace musicweb
