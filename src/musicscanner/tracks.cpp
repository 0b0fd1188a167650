// The track import: one music file into its row of the tracks table.
#include <utility>

#include "core/time.hpp"
#include "musicscanner/covers.hpp"
#include "musicscanner/lookup.hpp"
#include "musicscanner/paths.hpp"
#include "musicscanner/run_state.hpp"
#include "musicscanner/scanner.hpp"

namespace musicscanner {

using musicdb::val;

// Takes the results of prepare in the order they depend on each other: the change test, then the
// probe, then the row, and last the cover, which needs the row's id. An error means no track row
// was written. The empty tags in prep are filled in place.
core::Result<bool> Scanner::process(const RunState& rs, Writes& w, const std::string& path,
                                    const FileInfo& info, Prepared& prep) {
  const config::Config& cfg = rs.cfg;
  // Same size and same modification second: unchanged, and nothing was read.
  if (!prep.same) return core::fail(prep.same.error());
  if (*prep.same) return false;

  // The upsert keeps one scan_errors row per path, so a file that fails in three runs shows its
  // latest error and time once.
  if (!prep.probe) {
    // Recorded even while the run is being cancelled.
    (void)w.exec(
        "INSERT INTO scan_errors VALUES(?,?,?) ON CONFLICT(path) DO UPDATE SET "
        "error=excluded.error,failed_at=excluded.failed_at",
        {val(path), val(prep.probe.error().message()), val(core::unixNow())}, true);
    return core::fail(prep.probe.error());
  }
  musicmeta::ProbeResult& p = prep.probe->info;

  const std::string filename = baseElem(path);
  // Order matters here: the album artist copies the artist after that has its own fallback, so a
  // file without either tag gets "Unbekannter Künstler" in both columns.
  if (p.Title.empty()) p.Title = stripExt(filename);
  if (p.Artist.empty()) p.Artist = "Unbekannter Künstler";
  if (p.Album.empty()) p.Album = "Unbekanntes Album";
  if (p.AlbumArtist.empty()) p.AlbumArtist = p.Artist;

  const std::int64_t now = core::unixNow();

  // The update list leaves out added_at and cover: a changed file keeps its id, the time of its
  // first import and its stored cover path.
  auto stored = w.exec(
      "INSERT INTO tracks(path,filename,title,artist,album_artist,album,genre,year,track_number,"
      "disc_number,duration,codec,bitrate,sample_rate,channels,container,size,hash,modified_at,"
      "added_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(path) DO UPDATE SET "
      "filename=excluded.filename,title=excluded.title,artist=excluded.artist,album_artist="
      "excluded.album_artist,album=excluded.album,genre=excluded.genre,year=excluded.year,"
      "track_number=excluded.track_number,disc_number=excluded.disc_number,duration=excluded."
      "duration,codec=excluded.codec,bitrate=excluded.bitrate,sample_rate=excluded.sample_rate,"
      "channels=excluded.channels,container=excluded.container,size=excluded.size,hash=excluded."
      "hash,modified_at=excluded.modified_at",
      {val(path),        val(filename),  val(p.Title),   val(p.Artist),      val(p.AlbumArtist),
       val(p.Album),     val(p.Genre),   val(p.Year),    val(p.TrackNumber), val(p.DiscNumber),
       val(p.Duration),  val(p.Codec),   val(p.Bitrate), val(p.SampleRate),  val(p.Channels),
       val(p.Container), val(info.size), val(prep.hash), val(info.mtime),    val(now)});
  if (!stored) return core::fail(stored.error());

  // From here on the row is stored: the cover and the bookkeeping fail silently.
  std::int64_t id = 0;
  // Looked up by path because an upsert that took the update branch inserts nothing, so a
  // last-insert id would not name this row.
  auto idRead = w.queryRow("SELECT id FROM tracks WHERE path=?", {val(path)},
                           [&](const musicdb::Row& row) -> core::Status {
                             id = row.int64(0);
                             return core::ok();
                           });
  if (idRead && !prep.cover.empty()) {
    // The file name is built from the row's id. The column is set after place succeeded, so a
    // failed placement leaves the old value.
    std::string cover = coverFile(cfg.DatabasePath, "covers", id);
    if (prep.cover.place(cover)) {
      (void)w.exec("UPDATE tracks SET cover=? WHERE id=?", {val(cover), val(id)});
    }
  }
  (void)w.exec("DELETE FROM scan_errors WHERE path=?", {val(path)});
  return true;
}

}  // namespace musicscanner
