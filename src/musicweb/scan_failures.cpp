/*
 * Answers with one JSON list of scan failures, each with a German reason derived from its error
 * text. scanFailures takes the scanner's own list, adds stored rows whose paths are new to it, and
 * only then writes the reply, so a failed query can still become a 500.
 */
#include "musicweb/scan_failures.hpp"

#include <unordered_set>
#include <vector>

#include "musicweb/respond.hpp"

namespace musicweb {

std::string failureReason(std::string_view kind, std::string_view error) {
  // The search is case-sensitive; the patterns below omit the first letter so that "Permission
  // denied" and "permission denied" both match.
  const auto has = [error](std::string_view s) { return error.find(s) != std::string_view::npos; };
  if (kind == "folder") {
    if (has("ermission denied")) return "Ordner ist nicht lesbar (keine Berechtigung)";
    if (has("o such file")) return "Ordner oder Datei existiert nicht (mehr)";
    return "Ordner konnte nicht gelesen werden";
  }
  if (has("ermission denied")) return "Datei ist nicht lesbar (keine Berechtigung)";
  // A missing file in a message that names ffprobe may be the tool itself, so it falls through:
  // "exec ffprobe: no such file" is reported as a failed start.
  if (has("o such file") && !has("ffprobe")) return "Datei existiert nicht mehr";
  if (has("executable file not found") || has("start ffprobe") || has("exec")) {
    return "ffprobe konnte nicht gestartet werden (FFprobe-Pfad in den Einstellungen prüfen)";
  }
  // Must follow the start checks, whose messages can name ffprobe too.
  if (has("ffprobe")) return "Keine lesbare Audiodatei (ffprobe kann sie nicht lesen)";
  if (has("canceled")) return "Scan wurde abgebrochen";
  return "Datei konnte nicht übernommen werden";
}

void scanFailures(App& app, Request& req, Reply& rep) {
  auto failures = app.scan.Failures();
  std::unordered_set<std::string> named;
  for (const auto& f : failures) named.insert(f.Path);
  // The limit counts rows read, before paths already named are skipped, so fewer may be added.
  auto st = app.db.query(
      req.stop, "SELECT path,error FROM scan_errors ORDER BY failed_at DESC,path LIMIT ?",
      {musicdb::val(kMaxStoredFailures)}, [&](const musicdb::Row& r) {
        std::string path = r.text(0);
        // insert copies path and reports whether it was new; only then is path moved into the
        // list.
        if (named.insert(path).second) failures.push_back({std::move(path), "track", r.text(1)});
        return core::ok();
      });
  if (!st) return writeError(rep, 500, st.error().message());
  writeJSON(rep, [&](core::JsonWriter& w) {
    w.beginArray();
    for (const auto& f : failures) {
      w.beginObject();
      w.field("path", std::string_view(f.Path));
      w.field("kind", std::string_view(f.Kind));
      w.field("error", std::string_view(f.Error));
      w.field("reason", std::string_view(failureReason(f.Kind, f.Error)));
      w.endObject();
    }
    w.endArray();
  });
}

}  // namespace musicweb
