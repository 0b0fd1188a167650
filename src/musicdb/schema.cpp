#include "musicdb/schema.hpp"

namespace musicdb {

const std::string_view kConnectionSettings =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;";

// Column order matters: the scanner inserts scan_errors rows without naming the columns.
// last_played is the only column that may be NULL (no listening report yet).
// idx_tracks_order follows the track list's ORDER BY term for term, so the list of the whole
// library is read in index order instead of being sorted on every page (a sort of 50,000 rows
// costs three times the read). idx_tracks_albums holds every column the album grid's GROUP BY
// reads, in its grouping order, so the grid is read from the index alone.
const std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS tracks(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  filename TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  artist TEXT NOT NULL DEFAULT '',
  album_artist TEXT NOT NULL DEFAULT '',
  album TEXT NOT NULL DEFAULT '',
  genre TEXT NOT NULL DEFAULT '',
  year INTEGER NOT NULL DEFAULT 0,
  track_number INTEGER NOT NULL DEFAULT 0,
  disc_number INTEGER NOT NULL DEFAULT 0,
  duration REAL NOT NULL DEFAULT 0,
  codec TEXT NOT NULL DEFAULT '',
  bitrate INTEGER NOT NULL DEFAULT 0,
  sample_rate INTEGER NOT NULL DEFAULT 0,
  channels INTEGER NOT NULL DEFAULT 0,
  container TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL,
  hash TEXT NOT NULL DEFAULT '',
  modified_at INTEGER NOT NULL,
  added_at INTEGER NOT NULL,
  cover TEXT NOT NULL DEFAULT '',
  favorite INTEGER NOT NULL DEFAULT 0,
  play_count INTEGER NOT NULL DEFAULT 0,
  last_played INTEGER,
  playback_position REAL NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_tracks_artist ON tracks(artist COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_tracks_album ON tracks(album COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_tracks_added ON tracks(added_at DESC);
CREATE INDEX IF NOT EXISTS idx_tracks_order ON tracks(album_artist COLLATE NOCASE,album COLLATE NOCASE,disc_number,track_number,title COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_tracks_albums ON tracks(album,album_artist,cover,year,duration);
CREATE TABLE IF NOT EXISTS scan_errors(path TEXT PRIMARY KEY, error TEXT NOT NULL, failed_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS audiobook_chapters(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  filename TEXT NOT NULL,
  book_path TEXT NOT NULL,
  book_title TEXT NOT NULL,
  title TEXT NOT NULL,
  duration REAL NOT NULL DEFAULT 0,
  container TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL,
  modified_at INTEGER NOT NULL,
  cover TEXT NOT NULL DEFAULT '',
  playback_position REAL NOT NULL DEFAULT 0,
  completed INTEGER NOT NULL DEFAULT 0,
  hash TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_audiobook_book ON audiobook_chapters(book_path);
CREATE TABLE IF NOT EXISTS music_metadata_cache(
  cache_key TEXT PRIMARY KEY,
  payload TEXT NOT NULL,
  fetched_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS playlists(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS playlist_tracks(
  playlist_id INTEGER NOT NULL REFERENCES playlists(id) ON DELETE CASCADE,
  track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  PRIMARY KEY(playlist_id,track_id)
);
CREATE INDEX IF NOT EXISTS idx_playlist_tracks_order ON playlist_tracks(playlist_id,position);
)sql";

// Each step runs at open when its check counts 0. New steps go at the end.
const Migration kMigrations[] = {
    // A library created before chapters kept their quick hash gains the column (empty until
    // the chapter's file is imported again).
    {"SELECT count(*) FROM pragma_table_info('audiobook_chapters') WHERE name='hash'",
     "ALTER TABLE audiobook_chapters ADD COLUMN hash TEXT NOT NULL DEFAULT ''"},
    // When a chapter was last listened to (seconds since 1970), for the "Weiterhören" order;
    // NULL until its first report.
    {"SELECT count(*) FROM pragma_table_info('audiobook_chapters') WHERE name='last_played'",
     "ALTER TABLE audiobook_chapters ADD COLUMN last_played INTEGER"},
    // The playback speed of a book, shared by every device that plays it.
    {"SELECT count(*) FROM sqlite_master WHERE type='table' AND name='audiobook_speeds'",
     "CREATE TABLE audiobook_speeds(book_path TEXT PRIMARY KEY, speed REAL NOT NULL)"},
    // The chapter marks inside one file (single-file books), as the scan read them.
    {"SELECT count(*) FROM sqlite_master WHERE type='table' AND name='chapter_marks'",
     "CREATE TABLE chapter_marks(chapter_id INTEGER NOT NULL REFERENCES "
     "audiobook_chapters(id) ON DELETE CASCADE, position INTEGER NOT NULL, start REAL NOT NULL, "
     "title TEXT NOT NULL, PRIMARY KEY(chapter_id,position))"},
    // The play queue that apps save and restore (one row: the household's queue).
    {"SELECT count(*) FROM sqlite_master WHERE type='table' AND name='subsonic_play_queue'",
     "CREATE TABLE subsonic_play_queue(id INTEGER PRIMARY KEY CHECK(id=1),entries TEXT NOT "
     "NULL,current TEXT NOT NULL,position INTEGER NOT NULL,changed INTEGER NOT NULL,changed_by "
     "TEXT NOT NULL)"},
    // The apps' album lists group all tracks by album and album artist and read, per group,
    // columns the page's album index does not hold (dates, genre, plays, favourites). This
    // index holds all of them, in the artist-first order that also answers the artist list, so
    // a page of albums over a large library is read from the index alone.
    {"SELECT count(*) FROM sqlite_master WHERE type='index' AND name='idx_subsonic_albums'",
     "CREATE INDEX idx_subsonic_albums ON tracks(album_artist,album,cover,year,duration,"
     "added_at,genre,play_count,last_played,favorite)"},
};
const std::span<const Migration> kMigrationSteps(kMigrations);

}  // namespace musicdb
