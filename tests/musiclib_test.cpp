// Library queries against a real database file, the records' JSON form, the natural order of
// file names and the stable sort that has to survive an inconsistent "less".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "musicdb/database.hpp"
#include "musiclib/library.hpp"
#include "support/support.hpp"

namespace {

using musicdb::Value;

// A default-constructed stop_token has no stop state, so a call given this token can never be
// asked to stop. Tests that are not about cancellation pass it everywhere a token is required.
std::stop_token noStop() { return {}; }

// Rows are filled by position, in kTracks as well as in single insertTrack calls, so the member
// order is part of the contract. Swapping two members of the same type, such as artist and
// albumArtist, would compile and silently change the data.
struct TrackRow {
  std::int64_t id;
  const char* title;
  const char* artist;
  const char* albumArtist;
  const char* album;
  const char* genre;
  int disc;
  int track;
  int year;
  double duration;
  const char* cover;
};

// A small library chosen so that every ordering rule decides somewhere: album artists and
// albums that differ only in case, disc before track, titles whose byte order differs from
// their case-blind order, and texts with umlauts, '%' and '_'.
const TrackRow kTracks[] = {
    {1, "Waterloo", "ABBA", "ABBA", "Waterloo", "Pop", 1, 1, 1974, 168.5, ""},
    {2, "Honey Honey", "ABBA", "ABBA", "Waterloo", "Pop", 1, 2, 1975, 175, "/c/2.jpg"},
    {3, "Dancing Queen", "abba", "abba", "Arrival", "Pop", 1, 1, 1976, 231, "/c/3.jpg"},
    {4, "500 Miles", "Various", "Various", "Folk Hits", "Folk", 1, 2, 1962, 200, ""},
    {5, "\u00c4rger", "Die \u00c4rzte", "Various", "Folk Hits", "Punk", 1, 1, 1990, 150, ""},
    {6, "schr\u00e4g", "various", "Various", "Folk Hits", "Rock", 2, 1, 1991, 100, "/c/6.jpg"},
    {7, "Beta", "Zed", "Zed", "Zed", "", 0, 0, 0, 10, ""},
    {8, "alpha", "Zed", "Zed", "Zed", "", 0, 0, 0, 20, ""},
    {9, "Gamma_x", "Zed", "Zed", "Zed", "", 0, 0, 0, 30, ""},
};

// Gives each test its own temporary directory, database and service, so rows written by one test
// cannot be seen by another and ids can be reused freely. Rows go in through SQL or the insert
// helpers, and the results are read back through the service.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = musicdb::Open(dir_.join("data/library.db"));
    // A fatal failure in SetUp makes googletest skip the test body, so the tests may use db_ and
    // lib_ without checking them for null.
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
    // The service is built on the database that db_ owns, so db_ has to be set first and must not
    // be replaced while lib_ is in use.
    lib_ = std::make_unique<musiclib::Service>(*db_);
  }

  // Runs a statement that has to succeed. The ASSERT leaves only this helper, not the calling
  // test: after a failed statement the test is marked as failed but goes on, so the printed SQL is
  // the first place to look when later expectations fail as well.
  void exec(std::string_view sql, std::initializer_list<Value> params = {}) {
    auto r = db_->exec(noStop(), sql, params);
    ASSERT_TRUE(r.has_value()) << r.error().message() << "\n" << sql;
  }

  // Path and filename are derived from the id, which keeps them distinct as long as the ids are:
  // id 7 becomes "/music/7.mp3" and "7.mp3". Columns not named in the statement, among them
  // play_count and last_played, are left to the schema's defaults; Played relies on last_played
  // starting as NULL.
  void insertTrack(const TrackRow& t) {
    // The strings are named locals because the values below are made from views of them. They have
    // to stay alive until exec has returned.
    const std::string path = "/music/" + std::to_string(t.id) + ".mp3";
    const std::string file = std::to_string(t.id) + ".mp3";
    exec(
        "INSERT INTO tracks(id,path,filename,title,artist,album_artist,album,genre,disc_number,"
        "track_number,year,duration,cover,size,modified_at,added_at) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        {Value(t.id), Value(std::string_view(path)), Value(std::string_view(file)),
         Value(std::string_view(t.title)), Value(std::string_view(t.artist)),
         Value(std::string_view(t.albumArtist)), Value(std::string_view(t.album)),
         Value(std::string_view(t.genre)), Value(std::int64_t{t.disc}),
         Value(std::int64_t{t.track}), Value(std::int64_t{t.year}), Value(t.duration),
         Value(std::string_view(t.cover)), Value(std::int64_t{1000}), Value(std::int64_t{1}),
         Value(std::int64_t{1})});
  }

  void insertLibrary() {
    for (const auto& t : kTracks) insertTrack(t);
  }

  // The filename is stored as the chapter title too, so a search for a title really looks for the
  // file's name. The parameter completed is an int instead of a bool so that a test can store a
  // value that is no valid boolean, such as 3.
  void insertChapter(std::int64_t id, std::string_view book, std::string_view bookTitle,
                     std::string_view filename, double duration, int completed,
                     std::string_view cover = "") {
    const std::string path = std::string(book) + "/" + std::string(filename);
    exec(
        "INSERT INTO audiobook_chapters(id,path,filename,book_path,book_title,title,duration,"
        "container,size,modified_at,cover,completed) VALUES(?,?,?,?,?,?,?,'mp3',1,1,?,?)",
        {Value(id), Value(std::string_view(path)), Value(filename), Value(book), Value(bookTitle),
         Value(filename), Value(duration), Value(cover), Value(std::int64_t{completed})});
  }

  // Keeps the order of the tracks, so comparing the result with a list of ids checks the order and
  // the selection at once.
  static std::vector<std::int64_t> ids(const std::vector<musiclib::Track>& ts) {
    std::vector<std::int64_t> out;
    for (const auto& t : ts) out.push_back(t.ID);
    return out;
  }

  // Members are destroyed in reverse order of declaration: first the service, then the database it
  // uses, then the directory holding the database file. Reordering these three lines would break
  // that chain.
  testsupport::TempDir dir_;
  std::unique_ptr<musicdb::Database> db_;
  std::unique_ptr<musiclib::Service> lib_;
};

TEST_F(LibraryTest, EmptyLibrary) {
  // Three empty strings mean no search text, no artist and no album filter. With no rows the
  // queries for lists succeed with an empty result, and the sum over no durations comes out as 0.
  auto list = lib_->List(noStop(), "", "", "");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_TRUE(list->empty());
  auto albums = lib_->Albums(noStop());
  ASSERT_TRUE(albums.has_value());
  EXPECT_TRUE(albums->empty());
  auto stats = lib_->Stats(noStop());
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_EQ(stats->Tracks, 0);
  EXPECT_EQ(stats->Artists, 0);
  EXPECT_EQ(stats->Albums, 0);
  EXPECT_EQ(stats->Duration, 0);
  auto books = lib_->Audiobooks(noStop());
  ASSERT_TRUE(books.has_value());
  EXPECT_TRUE(books->empty());
  auto chapters = lib_->AudiobookChapters(noStop(), "/nowhere");
  ASSERT_TRUE(chapters.has_value());
  EXPECT_TRUE(chapters->empty());
  auto playlists = lib_->Playlists(noStop());
  ASSERT_TRUE(playlists.has_value());
  EXPECT_TRUE(playlists->empty());
  auto entries = lib_->PlaylistTracks(noStop(), 1);
  ASSERT_TRUE(entries.has_value());
  EXPECT_TRUE(entries->empty());

  // Asking for a single record by id is different from asking for a list: a missing row is an
  // error of the "not found" kind, not an empty success.
  auto track = lib_->Get(noStop(), 1);
  ASSERT_FALSE(track.has_value());
  EXPECT_TRUE(track.error().isNotFound());
  auto chapter = lib_->AudiobookChapter(noStop(), 1);
  ASSERT_FALSE(chapter.has_value());
  EXPECT_TRUE(chapter.error().isNotFound());

  // One writer takes both values, so the expected text is the two JSON documents directly after
  // one another. An empty list has to appear as [] and not as null.
  core::JsonWriter w;
  musiclib::toJSON(w, *list);
  musiclib::toJSON(w, *stats);
  EXPECT_EQ(w.str(), R"([]{"Tracks":0,"Artists":0,"Albums":0,"Duration":0})");
}

// Checks filters and order together, since the wanted ids are compared as a sequence. Without
// filters the order is traced like this: abba/Arrival (3), ABBA/Waterloo (1, 2), Various/Folk Hits
// with disc 1 track 1 (5), disc 1 track 2 (4) and disc 2 (6), then Zed, where disc and track tie
// and the titles alpha (8), Beta (7), Gamma_x (9) decide. By bytes, Beta would come before alpha.
TEST_F(LibraryTest, ListOrderAndFilters) {
  insertLibrary();
  static const struct {
    const char* name;
    const char* search;
    const char* artist;
    const char* album;
    std::vector<std::int64_t> want;
  } cases[] = {
      // album artist and album without regard to case, then disc, track, case-blind title
      {"everything", "", "", "", {3, 1, 2, 5, 4, 6, 8, 7, 9}},
      {"search ignores ASCII case", "ABBA", "", "", {3, 1, 2}},
      {"search hits the genre", "pop", "", "", {3, 1, 2}},
      {"percent is itself", "50%", "", "", {}},
      {"lone percent", "%", "", "", {}},
      {"underscore is itself", "_", "", "", {9}},
      {"underscore inside a word", "a_x", "", "", {9}},
      {"underscore is no wildcard", "W_terloo", "", "", {}},
      {"upper umlaut finds both cases", "\u00c4", "", "", {5, 6}},
      {"lower umlaut finds both cases", "\u00e4rzte", "", "", {5}},
      {"search is not trimmed", " Queen", "", "", {3}},
      {"no match", "nothing like this", "", "", {}},
      {"artist is exact and by track artist", "", "Various", "", {4}},
      {"artist case matters", "", "abba", "", {3}},
      {"album is exact", "", "", "Waterloo", {1, 2}},
      {"album case matters", "", "", "waterloo", {}},
      {"search and artist", "o", "ABBA", "", {1, 2}},
      {"all three", "Punk", "Die \u00c4rzte", "Folk Hits", {5}},
      {"search and album", "ET", "", "Zed", {7}},
      {"artist and album", "", "ABBA", "Arrival", {}},
  };
  // The search text is matched inside fields without regard to case, while artist and album must
  // be equal to the byte; given filters all have to hold. For "o" with artist "ABBA", Waterloo and
  // Honey Honey remain, and track 3 drops out because its artist is spelled "abba".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lib_->List(noStop(), c.search, c.artist, c.album);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(ids(*got), c.want);
  }
}

// German text the way people type it: any case, "ss" for "ß", and characters that SQL
// patterns would take as wildcards or quotes taken literally.
TEST_F(LibraryTest, SearchKnowsGerman) {
  insertTrack({1, "Stra\u00dfe der Lieder", "\u00d6zdemir", "\u00d6zdemir", "\u00dcber Alles", "",
               0, 0, 0, 1, ""});
  insertTrack({2, "100% Liebe", "O'Brien \"Q\"", "X", "Gr\u00fc\u00dfe", "", 0, 0, 0, 1, ""});
  // Has "ss" where row 1 has "ß", so a search for either spelling must find both rows. Its album
  // MASSE is there for the opposite case: "masse" must not match "Straße" or "Grüße".
  insertTrack({3, "Strasse", "Y", "Y", "MASSE", "", 0, 0, 0, 1, ""});
  static const struct {
    const char* search;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"STRASSE", {1, 3}},     {"stra\u00dfe", {1, 3}}, {"STRA\u1e9eE", {1, 3}},
      {"\u00fcber", {1}},      {"\u00dcBER", {1}},      {"\u00f6zdemir", {1}},
      {"gr\u00fcsse", {2}},    {"100%", {2}},           {"0% L", {2}},
      {"1_0", {}},             {"O'Brien \"Q", {2}},    {"\"", {2}},
      {"%", {2}},              {"masse", {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    auto got = lib_->List(noStop(), c.search, "", "");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // This test is about which rows match, not about their order, so the ids are sorted before the
    // comparison. The wanted lists must therefore be written in ascending order.
    std::vector<std::int64_t> sorted = ids(*got);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.want);
  }
  // A search text of 10,000 characters is just a long text that matches nothing.
  auto got = lib_->List(noStop(), std::string(10000, 'x'), "", "");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->empty());

  // Books by their title or by one of their chapters' titles.
  insertChapter(1, "/b/Reise", "Die lange Reise", "Kapitel Eins.mp3", 10, 0);
  // The filename becomes the chapter title, so this chapter is what lets "grüsse" find the book
  // although the book's own title does not contain it.
  insertChapter(2, "/b/Reise", "Die lange Reise", "Gr\u00fc\u00dfe.mp3", 10, 0);
  insertChapter(3, "/b/Meer", "Das Meer", "Wellen.mp3", 10, 0);
  // The titles are compared in the order the service returns them. "e" matches both books, and
  // "Das Meer" has to come first although its chapter was inserted last. "%" matches nothing
  // because it is taken as a literal character.
  for (const auto& [search, want] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"REISE", {"Die lange Reise"}},
           {"gr\u00fcsse", {"Die lange Reise"}},
           {"wellen", {"Das Meer"}},
           {"e", {"Das Meer", "Die lange Reise"}},
           {"%", {}}}) {
    SCOPED_TRACE(search);
    auto books = lib_->Audiobooks(noStop(), search);
    ASSERT_TRUE(books.has_value()) << books.error().message();
    std::vector<std::string> titles;
    for (const auto& b : *books) titles.push_back(b.Title);
    EXPECT_EQ(titles, want);
    // The search hit just one of the book's two chapters, yet the count must cover the whole book.
    // A filter applied to the chapter rows before grouping would give 1 here.
    if (!books->empty() && search == "gr\u00fcsse") {
      EXPECT_EQ((*books)[0].Chapters, 2);
    }
  }
}

// Albums are groups of album artist and album title, both taken with their case. Folk Hits has
// three different track artists but one album artist, so it stays one album of three tracks.
TEST_F(LibraryTest, AlbumsAndStats) {
  insertLibrary();
  // Two pairs whose plain concatenation would be the same text still count as two albums.
  insertTrack({10, "x", "A", "A", "BC", "", 0, 0, 0, 1, ""});
  // "A" with "BC" and "AB" with "C" both join to "ABC", so a grouping key built without a
  // separator would merge them and report five albums instead of six.
  insertTrack({11, "y", "AB", "AB", "C", "", 0, 0, 0, 1, ""});

  auto albums = lib_->Albums(noStop());
  ASSERT_TRUE(albums.has_value()) << albums.error().message();
  // Pins down how an album is summed up from its tracks. Waterloo holds tracks 1 and 2: the ID is
  // the lower one, the duration is 168.5 + 175 = 343.5, the year is 1975 out of 1974 and 1975, and
  // the cover is the one that is not empty. The albums come sorted by album artist without regard
  // to case.
  core::JsonWriter w;
  musiclib::toJSON(w, *albums);
  EXPECT_EQ(
      w.str(),
      "["
      R"({"ID":10,"Title":"BC","Artist":"A","Cover":"","Year":0,"Tracks":1,"Duration":1},)"
      R"({"ID":11,"Title":"C","Artist":"AB","Cover":"","Year":0,"Tracks":1,"Duration":1},)"
      R"({"ID":3,"Title":"Arrival","Artist":"abba","Cover":"/c/3.jpg","Year":1976,"Tracks":1,"Duration":231},)"
      R"({"ID":1,"Title":"Waterloo","Artist":"ABBA","Cover":"/c/2.jpg","Year":1975,"Tracks":2,"Duration":343.5},)"
      R"({"ID":4,"Title":"Folk Hits","Artist":"Various","Cover":"/c/6.jpg","Year":1991,"Tracks":3,"Duration":450},)"
      R"({"ID":7,"Title":"Zed","Artist":"Zed","Cover":"","Year":0,"Tracks":3,"Duration":60})"
      "]");

  auto stats = lib_->Stats(noStop());
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_EQ(stats->Tracks, 11);
  // Track artists are counted, not album artists, and spellings that differ in case count
  // separately.
  EXPECT_EQ(stats->Artists, 8);  // ABBA abba Various various "Die Ärzte" Zed A AB
  EXPECT_EQ(stats->Albums, 6);
  // Sum over all eleven rows: 1084.5 for the nine tracks of the small library plus 1 for each of
  // the two added here.
  EXPECT_DOUBLE_EQ(stats->Duration, 1086.5);
}

// Nearly every column gets a value of its own, so two columns read into each other's fields would
// show in the JSON. Bitrate and size are beyond 32 bits on purpose, and the names contain quotes,
// angle brackets and an ampersand to exercise the escaping.
TEST_F(LibraryTest, GetReadsEveryColumnIntoItsField) {
  exec(
      "INSERT INTO tracks(id,path,filename,title,artist,album_artist,album,genre,year,"
      "track_number,disc_number,duration,codec,bitrate,sample_rate,channels,container,size,"
      "cover,favorite,play_count,playback_position,modified_at,added_at) VALUES(42,"
      "'/m/a<b>.flac','a<b>.flac','T & \"U\"','Art','AlbArt','Alb','Gen',1999,3,2,213.4666,"
      "'flac',987654321012,44100,2,'flac-container',5000000000,'/covers/42.jpg',1,7,12.25,1,1)");
  auto t = lib_->Get(noStop(), 42);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  core::JsonWriter w;
  musiclib::toJSON(w, *t);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.str(),
            R"({"id":42,"Path":"/m/a\u003cb\u003e.flac","Filename":"a\u003cb\u003e.flac",)"
            R"("Title":"T \u0026 \"U\"","Artist":"Art","AlbumArtist":"AlbArt","Album":"Alb",)"
            R"("Genre":"Gen","Codec":"flac","Container":"flac-container","Cover":"/covers/42.jpg",)"
            R"("Year":1999,"TrackNumber":3,"DiscNumber":2,"SampleRate":44100,"Channels":2,)"
            R"("Duration":213.4666,"Bitrate":987654321012,"Size":5000000000,"Favorite":true,)"
            R"("PlayCount":7,"PlaybackPosition":12.25})");
}

// A stored value that does not fit its field must make the read fail, never be cut down or
// replaced. The full message is compared, including the column index, so adding or moving a column
// in front of year, favorite or play_count in the query changes the expected texts.
TEST_F(LibraryTest, ConversionErrorsFailTheWholeOperation) {
  static const struct {
    const char* name;
    const char* column;
    std::int64_t value;
    const char* want;
  } cases[] = {
      {"favorite other than 0/1", "favorite", 2,
       "sql: Scan error on column index 19, name \"favorite\": sql/driver: couldn't convert 2 "
       "into type bool"},
      {"negative favorite", "favorite", -1,
       "sql: Scan error on column index 19, name \"favorite\": sql/driver: couldn't convert -1 "
       "into type bool"},
      {"year beyond 32 bits", "year", 3000000000,
       "sql: Scan error on column index 8, name \"year\": converting driver.Value type int64 "
       "(\"3000000000\") to a int32: value out of range"},
      {"play count below 32 bits", "play_count", -2147483649,
       "sql: Scan error on column index 20, name \"play_count\": converting driver.Value type "
       "int64 (\"-2147483649\") to a int32: value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from intact rows. Otherwise the bad value from the previous case
    // would still be in row 5 and could be reported in place of the new one.
    exec("DELETE FROM tracks");
    insertLibrary();
    // A column name cannot be bound as a parameter, so it is joined into the SQL text; it comes
    // from the literals in the table above. The value itself is bound.
    exec(std::string("UPDATE tracks SET ") + c.column + "=? WHERE id=5", {Value(c.value)});
    auto one = lib_->Get(noStop(), 5);
    ASSERT_FALSE(one.has_value());
    EXPECT_TRUE(one.error().isInvalid());
    EXPECT_EQ(one.error().message(), c.want);
    // One bad row among nine is enough: the list reports the same error as the single read and
    // returns no partial result.
    auto all = lib_->List(noStop(), "", "", "");
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().message(), c.want);
    // Rows that do not hold the bad value still read.
    EXPECT_TRUE(lib_->Get(noStop(), 4).has_value());
  }

  // The 32-bit edges themselves are fine, and 64-bit fields take 64-bit values.
  exec(
      "UPDATE tracks SET year=2147483647,play_count=-2147483648,size=9223372036854775807 "
      "WHERE id=5");
  auto t = lib_->Get(noStop(), 5);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->Year, 2147483647);
  // The LL suffix matters: the minus sign is not part of the literal, and 2147483648 by itself
  // does not fit a 32-bit int.
  EXPECT_EQ(t->PlayCount, -2147483648LL);
  EXPECT_EQ(t->Size, 9223372036854775807LL);

  // Chapters follow the same rule as tracks: a completed value of 3 is neither 0 nor 1, so the
  // list and the single read below both fail.
  insertChapter(1, "/a/Book", "Book", "1.mp3", 10, 3);
  auto chapters = lib_->AudiobookChapters(noStop(), "/a/Book");
  ASSERT_FALSE(chapters.has_value());
  EXPECT_EQ(chapters.error().message(),
            "sql: Scan error on column index 10, name \"completed\": sql/driver: couldn't "
            "convert 3 into type bool");
  EXPECT_FALSE(lib_->AudiobookChapter(noStop(), 1).has_value());
}

TEST_F(LibraryTest, CanceledTokenEndsTheStatement) {
  insertLibrary();
  std::stop_source src;
  // The stop is requested before the calls, so no timing is involved: both calls receive a token
  // that is already stopped. One is a read and the other a write, and neither may report success.
  src.request_stop();
  auto list = lib_->List(src.get_token(), "", "", "");
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().isBareCancel());
  auto played = lib_->Played(src.get_token(), 1, 5, false);
  ASSERT_FALSE(played.has_value());
  EXPECT_TRUE(played.error().isCanceled());
}

TEST_F(LibraryTest, Played) {
  insertLibrary();
  // Starts from a count and a position that are not zero, so that keeping the count, adding one to
  // it and resetting the position can be told apart from defaults.
  exec("UPDATE tracks SET play_count=4,playback_position=7 WHERE id=1");
  struct Stored {
    double position;
    std::int64_t count;
    std::int64_t lastPlayed;
    bool lastPlayedNull;
  };
  // Reads the row directly from the table, because last_played is not among the fields in a
  // track's JSON and the check should not depend on the service that wrote it.
  auto stored = [&](std::int64_t id) {
    Stored s{};
    auto st = db_->queryRow(
        noStop(), "SELECT playback_position,play_count,last_played FROM tracks WHERE id=?",
        {Value(id)}, [&](const musicdb::Row& r) {
          s.position = r.real(0);
          s.count = r.int64(1);
          s.lastPlayedNull = r.isNull(2);
          // The number has a meaning only when lastPlayedNull is false, so callers look at that
          // flag first.
          s.lastPlayed = r.int64(2);
          return core::ok();
        });
    // The ASSERT macros return without a value on failure and so cannot be used in a lambda that
    // returns a Stored; EXPECT records the failure and goes on.
    EXPECT_TRUE(st.has_value());
    return s;
  };

  EXPECT_TRUE(stored(1).lastPlayedNull);
  // The exact time of the write is unknown, so the stored stamp is bounded by a clock reading
  // taken before the call and one taken after it.
  const std::int64_t before = core::unixNow();
  // Without completion the reported position is stored as it is and the play count stays at 4.
  ASSERT_TRUE(lib_->Played(noStop(), 1, 42.5, false).has_value());
  auto s = stored(1);
  EXPECT_EQ(s.position, 42.5);
  EXPECT_EQ(s.count, 4);
  EXPECT_FALSE(s.lastPlayedNull);
  EXPECT_GE(s.lastPlayed, before);
  EXPECT_LE(s.lastPlayed, core::unixNow());

  // Completion rewinds and counts one play, whatever position was reported with it.
  ASSERT_TRUE(lib_->Played(noStop(), 1, 99, true).has_value());
  s = stored(1);
  // The reported 99 is discarded, so the next playback starts at the beginning, and the count goes
  // from 4 to 5.
  EXPECT_EQ(s.position, 0);
  EXPECT_EQ(s.count, 5);
  EXPECT_GE(s.lastPlayed, before);

  // Other rows are untouched; an unknown id is not an error.
  EXPECT_TRUE(stored(2).lastPlayedNull);
  EXPECT_TRUE(lib_->Played(noStop(), 9999, 1, true).has_value());
  auto t = lib_->Get(noStop(), 1);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->PlayCount, 5);
}

// The name is trimmed before it is tested for emptiness, so a name made up of nothing but white
// space is rejected like an empty one. Unicode spaces count as white space as well. Names need not
// be unique: "Road trip" is created twice and gets two rows.
TEST_F(LibraryTest, CreatePlaylistTrimsAndRequiresAName) {
  static const struct {
    const char* name;
    const char* in;
    const char* want;  // nullptr: rejected
  } cases[] = {
      {"blanks around", "  Road trip  ", "Road trip"},
      {"unicode spaces", "\u00a0\u3000Mix\t\n\u2003", "Mix"},
      {"inner spaces kept", "a  b", "a  b"},
      {"same name again", "Road trip", "Road trip"},
      {"empty", "", nullptr},
      {"only blanks", "   ", nullptr},
      {"only no-break space", "\u00a0", nullptr},
      {"only line breaks", "\r\n\t", nullptr},
  };
  // Carried across the cases to check that each new playlist gets a higher id than the ones before
  // it.
  std::int64_t lastId = 0;
  std::size_t created = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = core::unixNow();
    auto id = lib_->CreatePlaylist(noStop(), c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(id.has_value());
      EXPECT_TRUE(id.error().isInvalid());
      EXPECT_EQ(id.error().message(), "playlist name is required");
    } else {
      ASSERT_TRUE(id.has_value()) << id.error().message();
      EXPECT_GT(*id, lastId);
      lastId = *id;
      ++created;
      std::string name;
      std::int64_t createdAt = 0;
      // Looks at the stored row, not at the returned id alone, to show that the trimmed name is
      // what reaches the database.
      ASSERT_TRUE(db_->queryRow(noStop(), "SELECT name,created_at FROM playlists WHERE id=?",
                                {Value(*id)},
                                [&](const musicdb::Row& r) {
                                  name = r.text(0);
                                  createdAt = r.int64(1);
                                  return core::ok();
                                })
                      .has_value());
      EXPECT_EQ(name, c.want);
      EXPECT_GE(createdAt, before);
    }
    // Runs after rejected names too, so a rejection that still left a row behind would be noticed:
    // the list may only grow when a creation succeeded.
    auto all = lib_->Playlists(noStop());
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), created);
  }
}

TEST_F(LibraryTest, PlaylistsAndTheirTracks) {
  insertLibrary();
  // Created in an order that is neither alphabetical nor by bytes. The list must come back as
  // Empty, road, Zed; by bytes, road would be last, and by id it would be first.
  auto road = lib_->CreatePlaylist(noStop(), "road");
  auto empty = lib_->CreatePlaylist(noStop(), "Empty");
  auto zed = lib_->CreatePlaylist(noStop(), "Zed");
  ASSERT_TRUE(road && empty && zed);
  // Entry order is the position, not the track id nor the insertion order.
  exec("INSERT INTO playlist_tracks(playlist_id,track_id,position) VALUES(?,6,2),(?,1,0),(?,4,1)",
       {Value(*road), Value(*road), Value(*road)});
  exec("INSERT INTO playlist_tracks(playlist_id,track_id,position) VALUES(?,9,0)", {Value(*zed)});

  auto lists = lib_->Playlists(noStop());
  ASSERT_TRUE(lists.has_value()) << lists.error().message();
  core::JsonWriter w;
  musiclib::toJSON(w, *lists);
  // Ids are assigned by the database and therefore inserted into the expected text. The list road
  // adds up tracks 6, 1 and 4: 100 + 168.5 + 200 = 468.5. The playlist without entries must still
  // be listed, with zeros.
  EXPECT_EQ(w.str(), "[" + std::string(R"({"ID":)") + std::to_string(*empty) +
                         R"(,"Name":"Empty","Tracks":0,"Duration":0},)" + R"({"ID":)" +
                         std::to_string(*road) + R"(,"Name":"road","Tracks":3,"Duration":468.5},)" +
                         R"({"ID":)" + std::to_string(*zed) +
                         R"(,"Name":"Zed","Tracks":1,"Duration":30}])");

  auto tracks = lib_->PlaylistTracks(noStop(), *road);
  ASSERT_TRUE(tracks.has_value()) << tracks.error().message();
  // The rows were inserted as 6, 1, 4 with positions 2, 0, 1, so sorting by position gives 1, 4,
  // 6.
  EXPECT_EQ(ids(*tracks), (std::vector<std::int64_t>{1, 4, 6}));
  EXPECT_EQ((*tracks)[2].Title, "schr\u00e4g");
  auto none = lib_->PlaylistTracks(noStop(), *empty);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Removing a track removes its entries; the sums follow.
  exec("DELETE FROM tracks WHERE id=6");
  lists = lib_->Playlists(noStop());
  ASSERT_TRUE(lists.has_value());
  // Index 1 is still road, as the names and so the order have not changed. Without track 6 the
  // duration is 468.5 - 100 = 368.5.
  EXPECT_EQ((*lists)[1].Tracks, 2);
  EXPECT_DOUBLE_EQ((*lists)[1].Duration, 368.5);
}

TEST_F(LibraryTest, AudiobooksAndChapterOrder) {
  // Database order (ascending id) differs from the natural order of the names.
  insertChapter(1, "/a/Book", "Book", "1 outro.mp3", 10, 0, "/ac/1.jpg");
  insertChapter(2, "/a/Book", "Book", "Kapitel 10.mp3", 20, 1, "/ac/2.jpg");
  insertChapter(3, "/a/Book", "Book", "01 intro.mp3", 30, 1);
  insertChapter(4, "/a/Book", "Book", "Kapitel 2.mp3", 40, 0);
  insertChapter(5, "/a/Book", "Book", "B.mp3", 1.5, 0);
  insertChapter(6, "/a/Book", "Book", "a.mp3", 2, 0);
  insertChapter(7, "/b/other", "another", "x.mp3", 5, 1);

  // Numbers come before letters, a before B without regard to case, and "Kapitel 2" before
  // "Kapitel 10" by value. Plain byte order would put B before a and 10 before 2.
  auto chapters = lib_->AudiobookChapters(noStop(), "/a/Book");
  ASSERT_TRUE(chapters.has_value()) << chapters.error().message();
  std::vector<std::string> names;
  for (const auto& c : *chapters) names.push_back(c.Filename);
  // '1 outro' and '01 intro' compare equal and keep database order.
  EXPECT_EQ(names, (std::vector<std::string>{"1 outro.mp3", "01 intro.mp3", "a.mp3", "B.mp3",
                                             "Kapitel 2.mp3", "Kapitel 10.mp3"}));

  auto one = lib_->AudiobookChapter(noStop(), 2);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  core::JsonWriter w;
  musiclib::toJSON(w, *one);
  EXPECT_EQ(w.str(),
            R"({"id":2,"Path":"/a/Book/Kapitel 10.mp3","Filename":"Kapitel 10.mp3",)"
            R"("BookPath":"/a/Book","BookTitle":"Book","Title":"Kapitel 10.mp3","Container":"mp3",)"
            R"("Cover":"/ac/2.jpg","Duration":20,"PlaybackPosition":0,"Completed":true,"Marks":[]})");

  // A book is summed up from its chapters: the lowest chapter id, the total duration 10 + 20 + 30
  // + 40 + 1.5 + 2 = 103.5, and the number of completed chapters, here 2 and 3. "another" precedes
  // "Book" because titles are sorted without regard to case.
  auto books = lib_->Audiobooks(noStop());
  ASSERT_TRUE(books.has_value()) << books.error().message();
  core::JsonWriter bw;
  musiclib::toJSON(bw, *books);
  EXPECT_EQ(
      bw.str(),
      "["
      R"({"ID":7,"Path":"/b/other","Title":"another","Cover":"","Chapters":1,"Duration":5,"Completed":1},)"
      R"({"ID":1,"Path":"/a/Book","Title":"Book","Cover":"/ac/2.jpg","Chapters":6,"Duration":103.5,"Completed":2})"
      "]");
}


TEST_F(LibraryTest, ChaptersInDiscFoldersInOrder) {
  // A book ripped disc by disc: the discs in natural order, then the files within each; a
  // file directly in the book folder sorts among the disc folders by its name.
  const struct {
    std::int64_t id;
    // The path below the book folder. It is also stored as the title, so the expected list shows
    // the folder as well as the file; the bare filenames would be ambiguous, with 01.mp3 occurring
    // three times.
    const char* rel;
  } discs[] = {{20, "CD2/01.mp3"}, {21, "CD10/01.mp3"}, {22, "CD1/02.mp3"}, {23, "CD1/01.mp3"},
               {24, "CD2/02.mp3"}, {25, "Intro.mp3"},   {26, "CD1/10.mp3"}};
  for (const auto& d : discs) {
    const std::string rel = d.rel;
    const std::string path = "/a/Discs/" + rel;
    // For "Intro.mp3" there is no slash and rfind returns npos. Adding 1 wraps around to 0, so
    // substr yields the whole string and no special case is needed.
    const std::string name = rel.substr(rel.rfind('/') + 1);
    exec("INSERT INTO audiobook_chapters(id,path,filename,book_path,book_title,title,size,"
         "modified_at) VALUES(?,?,?,'/a/Discs','Discs',?,1,1)",
         {Value(d.id), Value(std::string_view(path)), Value(std::string_view(name)),
          Value(std::string_view(rel))});
  }
  auto discChapters = lib_->AudiobookChapters(noStop(), "/a/Discs");
  ASSERT_TRUE(discChapters.has_value()) << discChapters.error().message();
  std::vector<std::string> titles;
  for (const auto& c : *discChapters) titles.push_back(c.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"CD1/01.mp3", "CD1/02.mp3", "CD1/10.mp3",
                                              "CD2/01.mp3", "CD2/02.mp3", "CD10/01.mp3",
                                              "Intro.mp3"}));

}

// Names are compared run by run, digits against text, and the first pair that differs decides. Two
// digit runs count as numbers up to 2147483647; if either is larger, both are compared as text,
// which is why "x3000000000" sorts before "x5".
TEST(NaturalLess, Table) {
  static const struct {
    const char* a;
    const char* b;
    // Both directions are listed because false in one of them does not say whether the names are
    // equal or reversed. False in both means equal, as with "Track 007" and "track 7".
    bool aLess;
    bool bLess;
  } cases[] = {
      {"Kapitel 2.mp3", "Kapitel 10.mp3", true, false},
      {"a.mp3", "B.mp3", true, false},
      {"Teil 1", "Teil 1b", true, false},          // the first runs out of runs
      {"Teil 1.mp3", "Teil 1a.mp3", true, false},  // '.mp' against 'a.mp' as text
      {"01 intro.mp3", "1 outro.mp3", false, false},
      {"Track 007", "track 7", false, false},
      {"a1", "a01b", false, false},        // the differing pair decides, not the run count
      {"x3000000000", "x5", true, false},  // above 32 bits: text
      {"x9999999999", "x10000000000", false, true},  // both above: text
      {"x2147483647", "x2147483648", true, false},   // the edge itself is a number
      {"x2147483647", "x300", false, true},          // numbers by value
      {"same", "same", false, false},
      {"", "", false, false},
      {"", "a", true, false},
      {"1", "a", true, false},                         // digits against letters by byte
      {"\u00c4rger 2", "\u00e4rger 10", true, false},  // lower-casing beyond ASCII
      {"\xce\xa3 2", "\xcf\x83 10", true, false},      // capital and small sigma
      {"a\xff", "ab", false, true},                    // invalid bytes kept, compared as bytes
      {"\xc3\xa9", "f", false, true},                  // by unsigned byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(musiclib::naturalLess(c.a, c.b), c.aLess);
    EXPECT_EQ(musiclib::naturalLess(c.b, c.a), c.bLess);
  }
}

// std::sort has undefined behaviour when its comparator is no strict weak ordering.
// musiclib::stableSort has to accept any answers and still return every element exactly once; the
// order itself is not checked here.
TEST(StableSort, AnyComparatorYieldsAPermutation) {
  // The fixed seed makes the generator deliver the same sequence on every run, so a failure can be
  // repeated.
  std::mt19937 rng(12345);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 70; ++n) sizes.push_back(n);
  // Besides every small size, the sizes just below, at and above 128 and 256 are tried, where an
  // algorithm that works in blocks or halves would be likely to slip by one.
  for (std::size_t n : {100, 127, 128, 129, 255, 256, 257, 1000, 4099}) sizes.push_back(n);
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    std::vector<int> v(n);
    // The values are 0 to n-1, once each, so after sorting, position i must hold i. A lost or
    // doubled element shows at once: {0, 0, 2} fails at index 1.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<int>(i);
    std::shuffle(v.begin(), v.end(), rng);
    // Random answers: neither consistent nor even the same for the same pair twice.
    musiclib::stableSort(v, [&rng](int, int) { return (rng() & 1) != 0; });
    // The check sorts a copy with the ordinary int comparison, so v keeps the scrambled order as
    // input for the second call.
    std::vector<int> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], static_cast<int>(i));
    // Always "less": the most hostile consistent lie.
    musiclib::stableSort(v, [](int, int) { return true; });
    sorted = v;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], static_cast<int>(i));
  }
}

TEST(StableSort, SortsAndKeepsEqualElementsInOrder) {
  std::mt19937 rng(99);
  for (std::size_t n : {0, 1, 2, 15, 16, 17, 33, 100, 1000, 5000}) {
    SCOPED_TRACE(n);
    std::vector<std::pair<int, std::size_t>> v(n);
    // Seven possible keys guarantee ties from eight elements on. The second member records the
    // original position, and the comparators ignore it, so it reveals whether equal keys have
    // changed places.
    for (std::size_t i = 0; i < n; ++i) v[i] = {static_cast<int>(rng() % 7), i};
    auto want = v;
    std::stable_sort(want.begin(), want.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    musiclib::stableSort(v, [](const auto& a, const auto& b) { return a.first < b.first; });
    // Compares whole pairs, so the keys must be sorted and the original positions within each key
    // must be ascending, exactly as std::stable_sort leaves them.
    EXPECT_EQ(v, want);
  }
}

TEST(StableSort, NaturalOrderOfAwkwardNames) {
  // Names built from pieces that make naturalLess inconsistent ('01' = '1' < '02' = '2' ...).
  const char* pieces[] = {"0", "1", "01",       "001",         "2",          "02", "a",
                          "A", " ", "\xc3\x84", "99999999999", "2147483648", "."};
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> names(rng() % 300);
    for (auto& s : names) {
      // Zero to four pieces per name, so empty names and duplicates occur, and neighbouring digit
      // pieces join into longer numbers such as "1" and "0" into "10".
      const int k = static_cast<int>(rng() % 5);
      for (int i = 0; i < k; ++i) s += pieces[rng() % std::size(pieces)];
    }
    auto sorted = names;
    // Such names can form a circle: "2" is less than "10" by value, "10" is less than
    // "199999999999" as text, and that is less than "2" as text again. No order satisfies all
    // three, so the sort must cope with it.
    musiclib::stableSort(sorted, [](const std::string& a, const std::string& b) {
      return musiclib::naturalLess(a, b);
    });
    // Both lists are brought into plain byte order and compared, which proves that the same names
    // are present equally often. The order produced by stableSort is not checked, since circular
    // comparisons define no single right one.
    auto x = names;
    auto y = sorted;
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    ASSERT_EQ(x, y);
  }
}

}  // namespace
