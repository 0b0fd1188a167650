/*
 * Exercises the SQLite wrapper from opening a library file to closing it: schema creation and
 * upgrade, refused files, statements, transactions, cancellation and locking. Statements go
 * through a Database, which hands rows to a callback whose Status decides whether to go on; inside
 * a transaction the callback uses the handle it is given, because the Database itself is held
 * meanwhile. Small helpers turn opening, counting and inserting into one call. Where a second
 * process is needed, a raw sqlite3 connection to the same file plays its part. From the fixture
 * on, each test gets a fresh library.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "musicdb/database.hpp"
#include "support/support.hpp"

namespace {

using musicdb::Database;
using musicdb::Row;
using musicdb::val;
using testsupport::TempDir;

// Throws instead of asserting, because googletest's ASSERT macros only work in functions that
// return void. The message carries the path and the cause.
std::unique_ptr<Database> mustOpen(const std::string& path) {
  auto db = musicdb::Open(path);
  if (!db) throw std::runtime_error("open " + path + ": " + db.error().message());
  return std::move(*db);
}

// All names of one kind in sqlite_master, SQLite's own automatic indexes left out.
std::set<std::string> schemaNames(Database& db, std::string_view type) {
  // A set, so that comparisons do not depend on the order in which the schema creates things.
  std::set<std::string> names;
  auto st = db.query({},
                     "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE "
                     "'sqlite_autoindex%'",
                     {val(type)}, [&](const Row& r) -> core::Status {
                       names.insert(r.text(0));
                       return core::ok();
                     });
  EXPECT_TRUE(st) << st.error().message();
  return names;
}

// Type, name and creating SQL of every schema entry in a fixed order, so that an unchanged schema
// gives the same text again. Entries without SQL, such as automatic indexes, contribute empty text
// there.
std::string schemaDump(Database& db) {
  std::string out;
  auto st = db.query({}, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name", {},
                     [&](const Row& r) -> core::Status {
                       out += r.text(0) + " " + r.text(1) + " " + r.text(2) + "\n";
                       return core::ok();
                     });
  EXPECT_TRUE(st);
  return out;
}

// Returns the first column of a one-row query. If the query fails, the helper reports it together
// with its SQL and returns -1, a value no caller here expects. The empty first argument, here and
// in the other calls, is a stop token that can never fire.
std::int64_t scalar(Database& db, std::string_view sql,
                    std::initializer_list<musicdb::Value> params = {}) {
  std::int64_t v = -1;
  auto st = db.queryRow({}, sql, params, [&](const Row& r) -> core::Status {
    v = r.int64(0);
    return core::ok();
  });
  EXPECT_TRUE(st) << sql << ": " << st.error().message();
  return v;
}

// Only the path differs between rows, and it has to be unique in the table. The id of the new row
// comes back, or -1 after a reported failure.
std::int64_t insertTrack(Database& db, const std::string& path) {
  auto r =
      db.exec({},
              "INSERT INTO tracks(path, filename, size, modified_at, added_at) "
              "VALUES(?, ?, ?, ?, ?)",
              {val(path), val("f.mp3"), val(std::size_t{1000}), val(1700000000), val(1700000001)});
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->lastInsertId : -1;
}

TEST(MusicdbOpen, CreatesFolderTablesIndexesAndSettings) {
  TempDir tmp;
  // Neither a nor b exists yet, so opening has to create both folders before the file.
  const std::string path = tmp.join("a/b/library.db");
  auto db = mustOpen(path);

  struct stat st {};
  ASSERT_EQ(::stat(tmp.join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The sets are compared whole, so a table added to the schema has to be added here too. An
  // AUTOINCREMENT column would also show up, because SQLite then keeps a sqlite_sequence table of
  // its own.
  EXPECT_EQ(schemaNames(*db, "table"),
            (std::set<std::string>{"tracks", "scan_errors", "audiobook_chapters",
                                   "music_metadata_cache", "playlists", "playlist_tracks",
                                   "audiobook_speeds", "chapter_marks", "subsonic_play_queue"}));
  EXPECT_EQ(schemaNames(*db, "index"),
            (std::set<std::string>{"idx_tracks_artist", "idx_tracks_album", "idx_tracks_added",
                                   "idx_tracks_order", "idx_tracks_albums", "idx_audiobook_book",
                                   "idx_subsonic_albums", "idx_playlist_tracks_order"}));

  std::string mode;
  ASSERT_TRUE(db->queryRow({}, "PRAGMA journal_mode", {}, [&](const Row& r) -> core::Status {
    mode = r.text(0);
    return core::ok();
  }));
  EXPECT_EQ(mode, "wal");
  // WAL mode is stored in the database file, but foreign keys and the busy time-out belong to the
  // connection, so each open has to set them again. Without foreign keys the cascades tested
  // further down would not happen.
  EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar(*db, "PRAGMA busy_timeout"), 5000);

  // Other modules insert rows without naming columns, or read them by position.
  struct {
    const char* table;
    std::vector<std::string> columns;
  } const orders[] = {
      {"tracks", {"id",          "path",
                  "filename",    "title",
                  "artist",      "album_artist",
                  "album",       "genre",
                  "year",        "track_number",
                  "disc_number", "duration",
                  "codec",       "bitrate",
                  "sample_rate", "channels",
                  "container",   "size",
                  "hash",        "modified_at",
                  "added_at",    "cover",
                  "favorite",    "play_count",
                  "last_played", "playback_position"}},
      {"scan_errors", {"path", "error", "failed_at"}},
      {"audiobook_chapters",
       {"id", "path", "filename", "book_path", "book_title", "title", "duration", "container",
        "size", "modified_at", "cover", "playback_position", "completed", "hash",
        "last_played"}},
      {"audiobook_speeds", {"book_path", "speed"}},
      {"chapter_marks", {"chapter_id", "position", "start", "title"}},
      {"music_metadata_cache", {"cache_key", "payload", "fetched_at"}},
      {"playlists", {"id", "name", "created_at"}},
      {"playlist_tracks", {"playlist_id", "track_id", "position"}},
  };
  for (const auto& o : orders) {
    SCOPED_TRACE(o.table);
    std::vector<std::string> got;
    ASSERT_TRUE(db->query({}, "SELECT name FROM pragma_table_info(?) ORDER BY cid", {val(o.table)},
                          [&](const Row& r) -> core::Status {
                            got.push_back(r.text(0));
                            return core::ok();
                          }));
    EXPECT_EQ(got, o.columns);
  }
  EXPECT_TRUE(db->close());
}

TEST(MusicdbOpen, SecondOpenChangesNothing) {
  TempDir tmp;
  const std::string path = tmp.join("library.db");
  auto first = mustOpen(path);
  const std::int64_t id = insertTrack(*first, "/music/a.mp3");
  const std::string before = schemaDump(*first);

  // A second connection while the first is still open, then again after both are closed.
  auto second = mustOpen(path);
  // Opening meets a finished schema here and must neither repeat nor alter any of it, even while
  // another connection is in use.
  EXPECT_EQ(schemaDump(*second), before);
  EXPECT_EQ(scalar(*second, "SELECT count(*) FROM tracks"), 1);
  insertTrack(*second, "/music/b.mp3");
  // One row from each connection makes two: the first sees what the second has committed.
  EXPECT_EQ(scalar(*first, "SELECT count(*) FROM tracks"), 2);
  ASSERT_TRUE(second->close());
  ASSERT_TRUE(first->close());

  auto third = mustOpen(path);
  EXPECT_EQ(schemaDump(*third), before);
  // The id is the same after reopening, so rows in other tables can go on pointing at it.
  EXPECT_EQ(scalar(*third, "SELECT id FROM tracks WHERE path = ?", {val("/music/a.mp3")}), id);
}

TEST(MusicdbOpen, OlderChapterTableGainsItsLaterColumnsAndTables) {
  TempDir tmp;
  const std::string path = tmp.join("old.db");
  {
    // The old table is written through SQLite directly, since opening the file with the wrapper
    // would already upgrade it. It has 13 columns and lacks hash and last_played.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE audiobook_chapters(id INTEGER PRIMARY KEY, path TEXT NOT "
                           "NULL UNIQUE, filename TEXT NOT NULL, book_path TEXT NOT NULL, "
                           "book_title TEXT NOT NULL, title TEXT NOT NULL, duration REAL NOT NULL "
                           "DEFAULT 0, container TEXT NOT NULL DEFAULT '', size INTEGER NOT NULL, "
                           "modified_at INTEGER NOT NULL, cover TEXT NOT NULL DEFAULT '', "
                           "playback_position REAL NOT NULL DEFAULT 0, completed INTEGER NOT NULL "
                           "DEFAULT 0);"
                           "INSERT INTO audiobook_chapters VALUES(4,'/b/1.mp3','1.mp3','/b','b',"
                           "'t',1,'mp3',10,20,'',33.5,1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto db = mustOpen(path);
  // One count covers the whole upgrade: the row keeps its id, its position of 33.5 and its
  // completed flag, while the new columns start as empty text and NULL.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM audiobook_chapters WHERE id=4 AND hash='' AND "
                        "playback_position=33.5 AND completed=1 AND last_played IS NULL"),
            1);
  // Zero means that the table exists and is empty; if it were missing, scalar would report an
  // error and return -1.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM audiobook_speeds"), 0);
  // A chapter's marks go with it.
  ASSERT_TRUE(db->exec({}, "INSERT INTO chapter_marks VALUES(4,0,0,'Anfang')"));
  ASSERT_TRUE(db->exec({}, "DELETE FROM audiobook_chapters WHERE id=4"));
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chapter_marks"), 0);
  const std::string migrated = schemaDump(*db);
  ASSERT_TRUE(db->close());
  auto again = mustOpen(path);  // the column is added once
  EXPECT_EQ(schemaDump(*again), migrated);
}

TEST(MusicdbOpen, Failures) {
  TempDir tmp;
  // These 4096 bytes lack the header that begins every SQLite database with content, so the file
  // is refused for what it holds and not for its size.
  testsupport::writeFile(tmp.join("junk.db"), std::string(4096, 'x'));
  testsupport::writeFile(tmp.join("plainfile"), "x");
  ASSERT_EQ(::mkdir(tmp.join("folder.db").c_str(), 0755), 0);
  // A view named like a table makes the schema's index on it fail after the settings applied.
  {
    auto db = mustOpen(tmp.join("other/seed.db"));
    ASSERT_TRUE(db->close());
  }
  // A library whose first table's root page is damaged: the header reads, the check does not
  // pass.
  {
    auto db = mustOpen(tmp.join("damaged.db"));
    insertTrack(*db, "/music/a.mp3");
    // Closing the last connection moves the WAL into the main file, so the library is complete
    // there before a page of it is damaged.
    ASSERT_TRUE(db->close());
    testsupport::damageDatabasePage(tmp.join("damaged.db"));
  }
  const std::string damaged = testsupport::readFile(tmp.join("damaged.db"));
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(tmp.join("view.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(raw, "CREATE VIEW tracks AS SELECT 1 AS artist", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(raw);
  }

  struct {
    const char* name;
    std::string path;
    std::string wantMessage;  // exact when set
    bool wantMigrate;         // wrapped "migrate music database: "
    core::ErrorKind kind;
  } const cases[] = {
      {"not a database", tmp.join("junk.db"), "file is not a database", false,
       core::ErrorKind::Other},
      {"folder", tmp.join("folder.db"), "", false, core::ErrorKind::Io},
      {"parent is a file", tmp.join("plainfile/library.db"), "", false, core::ErrorKind::NotFound},
      {"empty path", "", "", false, core::ErrorKind::Invalid},
      {"schema fails", tmp.join("view.db"), "", true, core::ErrorKind::Other},
      {"damaged", tmp.join("damaged.db"), "", false, core::ErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty path needs a check of its own, because SQLite would take it as a request for a
    // temporary database and succeed.
    auto db = musicdb::Open(c.path);
    ASSERT_FALSE(db);
    // Where no message is given, only the prefix and the kind are compared.
    if (!c.wantMessage.empty()) {
      EXPECT_EQ(db.error().message(), c.wantMessage);
    }
    // Compared with the flag rather than simply expected, so the prefix must also be absent when a
    // failure does not come from the schema step.
    EXPECT_EQ(db.error().message().starts_with("migrate music database: "), c.wantMigrate)
        << db.error().message();
    EXPECT_EQ(db.error().kind(), c.kind) << db.error().message();
  }
  // The junk file and the damaged one are left as they were, and the refusal names the file.
  EXPECT_EQ(testsupport::readFile(tmp.join("junk.db")), std::string(4096, 'x'));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole binary file, as
  // EXPECT_EQ would.
  EXPECT_TRUE(testsupport::readFile(tmp.join("damaged.db")) == damaged);
  auto db = musicdb::Open(tmp.join("damaged.db"));
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message().starts_with("database " + tmp.join("damaged.db") +
                                               " is damaged (integrity check failed): "))
      << db.error().message();
}

TEST(MusicdbOpen, ReadOnlyDatabaseFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  TempDir tmp;
  const std::string path = tmp.join("ro/library.db");
  // The library is created in full and closed before the permissions are taken away, so the
  // failure below comes from opening an existing library and not from creating one.
  ASSERT_TRUE(mustOpen(path)->close());
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // The folder loses its write permission too, because in WAL mode SQLite creates its -wal and
  // -shm files next to the database.
  ASSERT_EQ(::chmod(tmp.join("ro").c_str(), 0555), 0);
  auto db = musicdb::Open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "attempt to write a readonly database");
  EXPECT_TRUE(db.error().isIo());
}

TEST(MusicdbOpen, FileSchemeNameIsAPlainFile) {
  // A relative name that looks like a URI names a file in the working folder, options and all.
  TempDir tmp;
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  // Read as a URI, this would ask for an existing lib.db in read-only mode, and since there is
  // none the open would fail.
  auto db = musicdb::Open("file:lib.db?mode=ro");
  // The result is only noted here. An ASSERT at this point would return from the test with the
  // whole process still working in the temporary folder.
  const bool opened = db.has_value();
  if (opened) {
    insertTrack(**db, "/x.mp3");
    EXPECT_TRUE((*db)->close());
  }
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(opened) << db.error().message();
  EXPECT_TRUE(testsupport::exists(tmp.join("file:lib.db?mode=ro")));
}

// Opens a new library for each test. db is declared after tmp and is therefore destroyed first,
// before the folder that holds its file.
class MusicdbTest : public ::testing::Test {
 protected:
  void SetUp() override { db = mustOpen(tmp.join("library.db")); }
  TempDir tmp;
  std::unique_ptr<Database> db;
};

TEST_F(MusicdbTest, TrackDefaults) {
  const std::int64_t id = insertTrack(*db, "/music/a.mp3");
  ASSERT_TRUE(
      db->queryRow({},
                   "SELECT favorite, play_count, playback_position, last_played, title FROM tracks "
                   "WHERE id = ?",
                   {val(id)}, [&](const Row& r) -> core::Status {
                     // The insert named none of the selected columns, so what comes back are the
                     // defaults of the schema.
                     EXPECT_EQ(r.type(0), SQLITE_INTEGER);
                     EXPECT_EQ(r.int64(0), 0);
                     EXPECT_EQ(r.int64(1), 0);
                     EXPECT_EQ(r.type(2), SQLITE_FLOAT);
                     EXPECT_EQ(r.real(2), 0.0);
                     // A NULL reads as 0 and as empty text alike. Only isNull tells it from a
                     // stored value, as the title shows: it is also empty text, but not NULL.
                     EXPECT_TRUE(r.isNull(3));
                     EXPECT_EQ(r.int64(3), 0);
                     EXPECT_EQ(r.text(3), "");
                     EXPECT_EQ(r.text(4), "");
                     EXPECT_FALSE(r.isNull(4));
                     return core::ok();
                   }));
}

TEST_F(MusicdbTest, PlaylistMembersFollowTracksAndPlaylists) {
  const std::int64_t t1 = insertTrack(*db, "/music/1.mp3");
  const std::int64_t t2 = insertTrack(*db, "/music/2.mp3");
  auto p1 =
      db->exec({}, "INSERT INTO playlists(name, created_at) VALUES(?, ?)", {val("one"), val(1)});
  auto p2 =
      db->exec({}, "INSERT INTO playlists(name, created_at) VALUES(?, ?)", {val("two"), val(2)});
  ASSERT_TRUE(p1 && p2);
  const std::string add =
      "INSERT INTO playlist_tracks(playlist_id, track_id, position) VALUES(?, ?, ?)";
  // Both playlists get both tracks, four rows in all; the counts below start from there.
  for (auto [p, t, pos] : {std::tuple{p1->lastInsertId, t1, 0},
                           {p1->lastInsertId, t2, 1},
                           {p2->lastInsertId, t1, 0},
                           {p2->lastInsertId, t2, 1}}) {
    ASSERT_TRUE(db->exec({}, add, {val(p), val(t), val(pos)}));
  }

  struct {
    const char* name;
    std::int64_t playlist, track;
  } const bad[] = {
      {"same track twice", p1->lastInsertId, t1},
      {"missing track", p1->lastInsertId, 999},
      {"missing playlist", 999, t1},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // Position 7 is not taken in either playlist, so the first case fails over the pair of
    // playlist and track and not over the position. No row has the id 999, so the other two fail
    // on a foreign key.
    auto r = db->exec({}, add, {val(c.playlist), val(c.track), val(7)});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isConstraint()) << r.error().message();
  }

  // This track was in both playlists, so two of the four memberships go with it.
  ASSERT_TRUE(db->exec({}, "DELETE FROM tracks WHERE id = ?", {val(t1)}));
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM playlist_tracks WHERE track_id = ?", {val(t1)}), 0);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM playlist_tracks"), 2);
  auto del = db->exec({}, "DELETE FROM playlists WHERE id = ?", {val(p1->lastInsertId)});
  ASSERT_TRUE(del);
  // Only the playlist itself is counted, not the membership row that the cascade removes.
  // Afterwards the second track in the second playlist is the one membership left.
  EXPECT_EQ(del->changes, 1);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM playlist_tracks WHERE playlist_id = ?",
                   {val(p1->lastInsertId)}),
            0);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM playlist_tracks"), 1);
}

TEST_F(MusicdbTest, StatementErrorsAndValues) {
  // Parameter counts are checked against the statement, both ways.
  for (auto r : {db->exec({}, "SELECT ?, ?", {val(1)}), db->exec({}, "SELECT 1", {val(1)}),
                 db->exec({}, "SELECT 1; SELECT 2")}) {
    // The cases are one value for two placeholders, one value for none, and two statements in one
    // text. All three are the caller's mistake and hence Invalid, while the misspelled SQL below
    // is SQLite's error and comes back as Other.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isInvalid()) << r.error().message();
  }
  auto syntax = db->exec({}, "SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind(), core::ErrorKind::Other);

  auto none = db->queryRow({}, "SELECT id FROM tracks WHERE path = ?", {val("/nope")},
                           [](const Row&) { return core::ok(); });
  ASSERT_FALSE(none);
  // Finding no row is an error for queryRow, but one with a kind of its own, so that a caller can
  // tell it from a query that failed.
  EXPECT_TRUE(none.error().isNotFound());
  EXPECT_EQ(none.error().message(), "sql: no rows in result set");

  // Values come back as they went in: an empty view is empty text rather than NULL, embedded
  // NULs survive, optionals and bools bind as expected.
  const std::string withNul("a\0b", 3);
  std::optional<std::int64_t> noValue;
  // A default string_view has a null data pointer, which SQLite's bind call would turn into NULL
  // if it were passed on as it is. typeof asks SQLite itself what has arrived.
  ASSERT_TRUE(db->queryRow({}, "SELECT ?, typeof(?), ?, ?, ?, ?",
                           {val(std::string_view{}), val(std::string_view{}), val(withNul),
                            val(noValue), val(true), val(2.5)},
                           [&](const Row& r) -> core::Status {
                             EXPECT_EQ(r.columns(), 6);
                             EXPECT_EQ(r.type(0), SQLITE_TEXT);
                             EXPECT_EQ(r.text(1), "text");
                             EXPECT_EQ(r.text(2), withNul);
                             EXPECT_EQ(r.type(3), SQLITE_NULL);
                             EXPECT_EQ(r.int64(4), 1);
                             EXPECT_EQ(r.real(5), 2.5);
                             return core::ok();
                           }));

  // A callback's error stops the rows and comes back as it is.
  insertTrack(*db, "/1.mp3");
  insertTrack(*db, "/2.mp3");
  int calls = 0;
  // Two rows match, so a second call would be possible; the count of 1 shows that the first error
  // ended the loop.
  auto stopped = db->query({}, "SELECT id FROM tracks", {}, [&](const Row&) -> core::Status {
    ++calls;
    return core::fail(core::Error::invalid("enough"));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(calls, 1);

  // The cached statement was reset: the same text runs again from the start.
  calls = 0;
  ASSERT_TRUE(db->query({}, "SELECT id FROM tracks", {}, [&](const Row&) {
    ++calls;
    return core::ok();
  }));
  EXPECT_EQ(calls, 2);

  auto upd = db->exec({}, "UPDATE tracks SET favorite = 1");
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->changes, 2);
}

TEST_F(MusicdbTest, ReentrantStatementIsAnErrorNotADeadlock) {
  insertTrack(*db, "/1.mp3");
  // The callback runs while the query still holds the connection. A second call on the same
  // Database therefore throws, and the exception passes out through query to the caller.
  EXPECT_THROW((void)db->query({}, "SELECT id FROM tracks", {},
                               [&](const Row&) -> core::Status {
                                 (void)db->exec({}, "SELECT 1");
                                 return core::ok();
                               }),
               std::logic_error);
  // The connection is usable afterwards.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM tracks"), 1);
}

TEST_F(MusicdbTest, Transactions) {
  // Committed.
  ASSERT_TRUE(db->transaction({}, [&](Database::Tx& tx) -> core::Status {
    for (const char* p : {"/1.mp3", "/2.mp3"}) {
      auto r = tx.exec(
          "INSERT INTO tracks(path, filename, size, modified_at, added_at) VALUES(?,?,1,1,1)",
          {val(p), val("f")});
      if (!r) return core::fail(r.error());
    }
    std::int64_t n = 0;
    // The transaction sees its own two rows before they are committed.
    auto st = tx.queryRow("SELECT count(*) FROM tracks", {}, [&](const Row& r) {
      n = r.int64(0);
      return core::ok();
    });
    EXPECT_EQ(n, 2);
    // The returned Status decides the outcome: success commits, an error rolls back.
    return st;
  }));
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM tracks"), 2);

  // Rolled back: a failing callback (its error returned as is), a failing statement, a throw.
  auto failed = db->transaction({}, [&](Database::Tx& tx) -> core::Status {
    // The delete itself succeeds, so it is the error returned afterwards that has to bring the
    // rows back.
    EXPECT_TRUE(tx.exec("DELETE FROM tracks"));
    return core::fail(core::Error::invalid("changed my mind"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "changed my mind");

  auto dup = db->transaction({}, [&](Database::Tx& tx) -> core::Status {
    // The first statement works and the second breaks the unique path. The rollback must therefore
    // also undo what was done before the failure.
    EXPECT_TRUE(tx.exec("DELETE FROM tracks WHERE path = '/1.mp3'"));
    auto r =
        tx.exec("INSERT INTO tracks(path, filename, size, modified_at, added_at) VALUES(?,?,1,1,1)",
                {val("/2.mp3"), val("f")});
    if (!r) return core::fail(r.error());
    return core::ok();
  });
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().isConstraint());

  EXPECT_THROW((void)db->transaction({},
                                     [&](Database::Tx& tx) -> core::Status {
                                       EXPECT_TRUE(tx.exec("DELETE FROM tracks"));
                                       throw std::runtime_error("boom");
                                     }),
               std::runtime_error);
  // One count serves all three attempts. Each of them began with a delete, so a missing rollback
  // would leave fewer than two rows.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM tracks"), 2);
  // SQLite switches autocommit off while a transaction is open, so a value other than zero means
  // that none was left behind.
  EXPECT_NE(sqlite3_get_autocommit(db->raw()), 0);
}

// A read transaction reads one snapshot, writes nothing, and ends on every way out.
TEST_F(MusicdbTest, ReadTransactions) {
  insertTrack(*db, "/1.mp3");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(tmp.join("library.db").c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);

  auto count = [](Database::ReadTx& tx, std::int64_t& n) {
    return tx.queryRow("SELECT count(*) FROM tracks", {}, [&](const Row& r) {
      n = r.int64(0);
      return core::ok();
    });
  };
  std::int64_t before = -1, after = -1;
  auto st = db->readTransaction({}, [&](Database::ReadTx& tx) -> core::Status {
    // This read has to come before the other connection's insert. In SQLite a plain BEGIN does not
    // fix a snapshot yet, the first read does, and without it the new row could be visible.
    if (auto s = count(tx, before); !s) return s;
    // Another process writes meanwhile: it is not held up, and this snapshot does not see it.
    EXPECT_EQ(sqlite3_exec(other,
                           "INSERT INTO tracks(path,filename,size,modified_at,added_at) "
                           "VALUES('/2.mp3','f',1,1,1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(other);
    if (auto s = count(tx, after); !s) return s;
    // Statements that would write are refused, inside the snapshot and outside it.
    auto del = tx.query("DELETE FROM tracks", {}, [](const Row&) { return core::ok(); });
    // The kind is Invalid rather than a lock or I/O error: the statement is turned down for what
    // it is, whatever the state of the database.
    EXPECT_TRUE(!del && del.error().kind() == core::ErrorKind::Invalid);
    // The Database itself is held: using it here is a fault, not a deadlock.
    EXPECT_THROW((void)db->exec({}, "SELECT 1"), std::logic_error);
    return core::ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
  // Once the snapshot is gone, the row from the other connection shows.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM tracks"), 2);
  sqlite3_close(other);

  // A failing callback's error comes back as it is; a throw passes through. Either way the
  // transaction is over and writes work again.
  auto failed = db->readTransaction({}, [&](Database::ReadTx& tx) -> core::Status {
    // Reading first makes sure that a snapshot is really in use when the callback fails; the
    // throwing callback below does the same.
    std::int64_t n = 0;
    EXPECT_TRUE(count(tx, n));
    return core::fail(core::Error::invalid("changed my mind"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "changed my mind");
  EXPECT_NE(sqlite3_get_autocommit(db->raw()), 0);
  EXPECT_THROW((void)db->readTransaction({},
                                         [&](Database::ReadTx& tx) -> core::Status {
                                           std::int64_t n = 0;
                                           EXPECT_TRUE(count(tx, n));
                                           throw std::runtime_error("boom");
                                         }),
               std::runtime_error);
  EXPECT_NE(sqlite3_get_autocommit(db->raw()), 0);
  insertTrack(*db, "/3.mp3");
  // The first row, the one from the other connection and the one just inserted make three.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM tracks"), 3);

  // A read that fails (here: a missing table) ends nothing else: the callback decides.
  std::int64_t n = -1;
  ASSERT_TRUE(db->readTransaction({}, [&](Database::ReadTx& tx) -> core::Status {
    // The failed read is checked but not returned, so the transaction goes on and the count after
    // it still works.
    EXPECT_FALSE(tx.query("SELECT x FROM nowhere", {}, [](const Row&) { return core::ok(); }));
    return count(tx, n);
  }));
  EXPECT_EQ(n, 3);

  // A token fired before the call: the callback never runs.
  std::stop_source fired;
  fired.request_stop();
  bool ran = false;
  auto canceled = db->readTransaction(fired.get_token(), [&](Database::ReadTx&) -> core::Status {
    ran = true;
    return core::ok();
  });
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().isBareCancel());
  EXPECT_FALSE(ran);
}

TEST_F(MusicdbTest, CancellationStopsTheRunningStatementOnly) {
  // Counting up to a billion takes far longer than the 50 ms after which the token fires, so the
  // statement should still be running at that moment.
  const char* endless =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000000) "
      "SELECT count(*) FROM n";

  // A token fired before the call: nothing runs.
  std::stop_source fired;
  fired.request_stop();
  auto r = db->exec(fired.get_token(),
                    "INSERT INTO tracks(path, filename, size, modified_at, added_at) "
                    "VALUES('/x', 'x', 1, 1, 1)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isBareCancel());
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM tracks"), 0);

  // A token fired from another thread while the statement runs, for each way in.
  using Call = std::function<core::Status(std::stop_token)>;
  // Each entry wraps one way of running a statement in the same signature, so the loop below can
  // cancel them all alike.
  const struct {
    const char* name;
    Call call;
  } cases[] = {
      {"query",
       [&](std::stop_token t) {
         return db->query(t, endless, {}, [](const Row&) { return core::ok(); });
       }},
      {"execScript",
       [&](std::stop_token t) { return db->execScript(t, std::string(endless) + ";"); }},
      {"transaction",
       [&](std::stop_token t) {
         return db->transaction(t, [&](Database::Tx& tx) -> core::Status {
           // A row is inserted before the endless query starts. The count of 0 in the loop below
           // therefore also shows that cancelling rolled the transaction back.
           auto ins = tx.exec(
               "INSERT INTO tracks(path, filename, size, modified_at, added_at) "
               "VALUES('/tx', 'x', 1, 1, 1)");
           if (!ins) return core::fail(ins.error());
           return tx.query(endless, {}, [](const Row&) { return core::ok(); });
         });
       }},
      {"readTransaction",
       [&](std::stop_token t) {
         return db->readTransaction(t, [&](Database::ReadTx& tx) -> core::Status {
           return tx.query(endless, {}, [](const Row&) { return core::ok(); });
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source src;
    // A jthread joins when it is destroyed, and this one is declared after the source it uses, so
    // the source is still there when the thread fires it.
    std::jthread firer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      src.request_stop();
    });
    auto st = c.call(src.get_token());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().isBareCancel()) << st.error().message();
    // The next statement on the same connection is untouched by the old interrupt.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM tracks"), 0);
  }
  // Both kinds of transaction were cancelled above, and neither may leave the connection inside
  // one.
  EXPECT_NE(sqlite3_get_autocommit(db->raw()), 0);
}

TEST_F(MusicdbTest, ConcurrentInsertsAndSelects) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  std::atomic<int> failures{0};
  {
    // The threads join at the end of this block, so the checks after it see finished work.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
          auto ins = db->exec({},
                              "INSERT INTO tracks(path, filename, size, modified_at, added_at) "
                              "VALUES(?, ?, ?, ?, ?)",
                              {val(path), val("f"), val(i), val(1), val(1)});
          if (!ins) ++failures;
          std::string seen;
          // The row with the returned id must hold this thread's own path. If lastInsertId could
          // pick up an insert made by another thread in between, a different path would come back
          // and count as a failure.
          auto sel = db->queryRow({}, "SELECT path FROM tracks WHERE id = ?",
                                  {val(ins ? ins->lastInsertId : 0)}, [&](const Row& r) {
                                    seen = r.text(0);
                                    return core::ok();
                                  });
          if (!sel || seen != path) ++failures;
          auto all = db->query({}, "SELECT id, path FROM tracks WHERE path LIKE ?",
                               {val("/t" + std::to_string(t) + "/%")},
                               [](const Row&) { return core::ok(); });
          if (!all) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 100 rows each make 800, so no insert was lost.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM tracks"), kThreads * kPerThread);
}

// Read transactions of several threads next to transactions that write two rows at a time:
// every snapshot holds whole transactions only.
TEST_F(MusicdbTest, ConcurrentReadTransactionsSeeWholeWrites) {
  constexpr int kRounds = 100;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto st = db->transaction({}, [&](Database::Tx& tx) -> core::Status {
          // With two rows in each commit, a transaction seen halfway would show as an odd count.
          for (int k = 0; k < 2; ++k) {
            auto r = tx.exec(
                "INSERT INTO tracks(path, filename, size, modified_at, added_at) "
                "VALUES(?, 'f', 1, 1, 1)",
                {val("/" + std::to_string(i) + "/" + std::to_string(k))});
            if (!r) return core::fail(r.error());
          }
          return core::ok();
        });
        if (!st) ++failures;
      }
    });
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          // The two start values differ, so counts that were never filled in cannot pass as equal.
          std::int64_t a = -1, b = -2;
          auto st = db->readTransaction({}, [&](Database::ReadTx& tx) -> core::Status {
            auto one = [&](std::int64_t& n) {
              return tx.queryRow("SELECT count(*) FROM tracks", {}, [&](const Row& r) {
                n = r.int64(0);
                return core::ok();
              });
            };
            if (auto s = one(a); !s) return s;
            return one(b);
          });
          // Valid counts are 0, 2, 4 and so on up to 200. An odd one would mean that half a
          // transaction was seen; a difference between a and b would mean that a commit became
          // visible between two reads of one snapshot.
          if (!st || a != b || a % 2 != 0) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM tracks"), 2 * kRounds);
}

TEST_F(MusicdbTest, CloseIsFinal) {
  // A statement has already run on the connection, so close is not tested on an unused one only.
  ASSERT_TRUE(db->exec({}, "SELECT 1"));
  ASSERT_TRUE(db->close());
  auto again = db->close();
  // A second close is an error and not a silent success. Later statements fail in the same orderly
  // way, through their result.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "sql: database is closed");
  EXPECT_FALSE(db->exec({}, "SELECT 1"));
  EXPECT_FALSE(db->execScript({}, "SELECT 1;"));
}

// Another process holding the write lock: a write waits out the busy time-out, then fails.
TEST_F(MusicdbTest, LockHeldElsewhereIsBusyAfterTimeout) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(tmp.join("library.db").c_str(), &other), SQLITE_OK);
  // The exclusive transaction keeps the write lock until the rollback below, so the insert cannot
  // get through however long it waits.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  auto r = db->exec({}, "INSERT INTO playlists(name, created_at) VALUES('p', 1)");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isBusy()) << r.error().message();
  // The busy time-out is 5000 ms. The bound lies a second lower to leave room for timing, yet
  // still shows that the call waited and did not fail at once. The test therefore takes about five
  // seconds.
  EXPECT_GE(waited, std::chrono::seconds(4));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The same insert succeeds once the lock is gone, so a busy failure leaves the connection
  // usable.
  EXPECT_TRUE(db->exec({}, "INSERT INTO playlists(name, created_at) VALUES('p', 1)"));
}

}  // namespace
