#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/unicode.hpp"
#include "musicmeta/subprocess.hpp"
#include "musicscanner/hash.hpp"
#include "musicscanner/lookup.hpp"
#include "musicscanner/moves.hpp"
#include "musicscanner/paths.hpp"
#include "musicscanner/scanner.hpp"
#include "musicscanner/walk.hpp"
#include "support/media.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using musicdb::Row;
using musicdb::val;
using musicscanner::Scanner;
using testsupport::TempDir;

// ---- helpers ---------------------------------------------------------------------------------

// The generated media, made once per test binary with the real ffmpeg.
const std::string& media() { return testsupport::generatedMedia(); }

void put(const std::string& mediaName, const std::string& dest) {
  fs::create_directories(fs::path(dest).parent_path());
  fs::copy_file(media() + "/" + mediaName, dest, fs::copy_options::overwrite_existing);
}

void setMtime(const std::string& path, std::int64_t sec) {
  timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

std::string executable(const std::string& path, const std::string& body) {
  testsupport::writeFile(path, body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Records every log record, so tests can see the scan's warnings.
class Capture : public logging::LogHandler {
 public:
  bool Enabled(int) const override { return true; }
  core::Status Handle(const logging::Record& r) override {
    std::lock_guard lock(mu);
    std::string line = r.message;
    for (const auto& a : r.attrs) {
      line += " " + a.key + "=";
      if (auto s = std::get_if<std::string>(&a.value)) line += *s;
      if (auto e = std::get_if<core::Error>(&a.value)) line += e->message();
    }
    lines.push_back(line);
    return core::ok();
  }
  std::shared_ptr<LogHandler> WithAttrs(std::vector<logging::Attr>) const override {
    return nullptr;
  }
  std::shared_ptr<LogHandler> WithGroup(std::string) const override { return nullptr; }
  bool has(std::string_view prefix) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Takes away, from the calling thread only, the capabilities that let root read any folder, so
// that a folder with mode 0 is unreadable to the scan run on this thread even under root.
class NoReadOverride {
 public:
  NoReadOverride() {
    if (::syscall(SYS_capget, &hdr_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = ::syscall(SYS_capset, &hdr_, lowered) == 0;
  }
  ~NoReadOverride() {
    if (ok_) (void)::syscall(SYS_capset, &hdr_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct hdr_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

// A library in a temporary folder: music and book folders, a database, a scanner.
struct Library {
  TempDir dir;
  std::string music = dir.join("music");
  std::string books = dir.join("books");
  std::string dbPath = dir.join("data/library.db");
  std::unique_ptr<musicdb::Database> db;
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  config::Config cfg;
  std::unique_ptr<Scanner> scanner;

  Library() {
    fs::create_directories(music);
    fs::create_directories(books);
    auto opened = musicdb::Open(dbPath);
    if (!opened) throw std::runtime_error(opened.error().message());
    db = std::move(*opened);
    cfg.DatabasePath = dbPath;
    cfg.Libraries = {music};
    cfg.AudiobookLibraries = {books};
    cfg.FFprobePath = "ffprobe";
    cfg.FFmpegPath = "ffmpeg";
    cfg.ScanWorkers = 1;  // one file after another, unless a test asks for workers
    scanner = std::make_unique<Scanner>(*db, cfg, logging::Logger(capture));
  }

  core::Status scan(std::stop_token stop = {}) {
    scanner->SetConfig(cfg);
    return scanner->Run(stop);
  }

  std::int64_t count(const std::string& sql, std::initializer_list<musicdb::Value> params = {}) {
    std::int64_t n = -1;
    auto s = db->queryRow({}, sql, params, [&](const Row& r) -> core::Status {
      n = r.int64(0);
      return core::ok();
    });
    if (!s) throw std::runtime_error(sql + ": " + s.error().message());
    return n;
  }
  std::string text(const std::string& sql, std::initializer_list<musicdb::Value> params = {}) {
    std::string out;
    auto s = db->queryRow({}, sql, params, [&](const Row& r) -> core::Status {
      out = r.text(0);
      return core::ok();
    });
    if (!s) throw std::runtime_error(sql + ": " + s.error().message());
    return out;
  }
  void exec(const std::string& sql, std::initializer_list<musicdb::Value> params = {}) {
    auto s = db->exec({}, sql, params);
    if (!s) throw std::runtime_error(sql + ": " + s.error().message());
  }
  // A stored track row for a file that may or may not exist.
  void addTrack(const std::string& path, std::int64_t size = 1, std::int64_t mtime = 1,
                const std::string& cover = "") {
    exec("INSERT INTO tracks(path,filename,size,modified_at,added_at,cover) VALUES(?,?,?,?,?,?)",
         {val(path), val(musicscanner::baseElem(path)), val(size), val(mtime), val(1000),
          val(cover)});
  }
  void addChapter(const std::string& path) {
    exec("INSERT INTO audiobook_chapters(path,filename,book_path,book_title,title,size,"
         "modified_at) VALUES(?,?,?,?,?,1,1)",
         {val(path), val(musicscanner::baseElem(path)), val(musicscanner::dirPath(path)),
          val("b"), val("t")});
  }
};

// ---- pure helpers --------------------------------------------------------------------------

TEST(Paths, TextualPathArithmetic) {
  using namespace musicscanner;
  EXPECT_EQ(cleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(cleanPath("/../x"), "/x");
  EXPECT_EQ(cleanPath("a/../../b"), "../b");
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(absPath("music/", "/srv"), "/srv/music");
  EXPECT_EQ(absPath("/x/./y", "/srv"), "/x/y");
  EXPECT_EQ(dirPath("library.db"), ".");
  EXPECT_EQ(dirPath("/library.db"), "/");
  EXPECT_EQ(dirPath("data/library.db"), "data");
  EXPECT_EQ(joinPath(joinPath(dirPath("library.db"), "covers"), "17.jpg"), "covers/17.jpg");
  EXPECT_EQ(baseElem("/srv/books"), "books");
  EXPECT_EQ(baseElem("/"), "/");
  EXPECT_EQ(relPath("/srv/books", "/srv/books/A/CD1/01.mp3"), "A/CD1/01.mp3");
  EXPECT_EQ(relPath("/srv/books", "/srv/books"), ".");
  EXPECT_EQ(relPath("/srv/books", "/srv/booksX/a.mp3"), "");
  EXPECT_EQ(relPath("/", "/a.mp3"), "a.mp3");
  EXPECT_TRUE(under("/m/a.mp3", "/m"));
  EXPECT_FALSE(under("/mx/a.mp3", "/m"));
  EXPECT_TRUE(under("/m/a.mp3", "/"));
  EXPECT_EQ(stripExt("01 Intro.flac"), "01 Intro");
  EXPECT_EQ(stripExt("a.b.mp3"), "a.b");
  EXPECT_EQ(stripExt("noext"), "noext");
  EXPECT_EQ(fmtID(17), "17");
  EXPECT_EQ(fmtID(0), "0");
}

TEST(Paths, AudioExtensions) {
  static constexpr struct {
    const char* name;
    bool audio;
  } cases[] = {
      {"a.mp3", true},    {"FILE.FLAC", true}, {"x.M4a", true},   {"x.aac", true},
      {"x.ogg", true},    {"x.opus", true},    {"x.wav", true},   {"x.wma", true},
      {"x.aiff", true},   {"x.ape", true},     {"cover.jpg", false}, {"mp3", false},
      {"x.mp3.txt", false}, {"x.aif", false},  {".mp3", true},    {"x.mp4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(musicscanner::isAudioName(c.name), c.audio);
  }
}

TEST(QuickHash, HashesAtMostTheFirstMebibyte) {
  TempDir dir;
  testsupport::writeFile(dir.join("abc"), "abc");
  EXPECT_EQ(musicscanner::quickHash(dir.join("abc"), 3).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A size beyond the end of the file hashes what there is.
  EXPECT_EQ(musicscanner::quickHash(dir.join("abc"), 10).value(),
            musicscanner::quickHash(dir.join("abc"), 3).value());

  std::string big(5 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = char(i);
  testsupport::writeFile(dir.join("big"), big);
  testsupport::writeFile(dir.join("head"), big.substr(0, 1 << 20));
  testsupport::writeFile(dir.join("head+1"), big.substr(0, (1 << 20) + 1));
  auto whole = musicscanner::quickHash(dir.join("big"), std::int64_t(big.size()));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 64u);
  EXPECT_EQ(*whole, musicscanner::quickHash(dir.join("head"), 1 << 20).value());
  EXPECT_NE(musicscanner::quickHash(dir.join("head+1"), (1 << 20) + 1).value(),
            musicscanner::quickHash(dir.join("head+1"), 1 << 20).value() + "x");

  auto missing = musicscanner::quickHash(dir.join("nope"), 3);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
}

TEST(Walk, DepthFirstByteOrderWithoutFollowingLinks) {
  TempDir dir;
  const std::string root = dir.join("r");
  testsupport::writeFile(root + "/b.mp3", "");
  testsupport::writeFile(root + "/B/z.mp3", "1234");
  testsupport::writeFile(root + "/a/.hidden/h.mp3", "");
  testsupport::writeFile(root + "/.x.mp3", "");
  fs::create_directory_symlink(root + "/a", root + "/link");
  fs::create_symlink(root + "/b.mp3", root + "/c.mp3");
  fs::create_directory_symlink(root, dir.join("rootlink"));

  std::vector<std::string> seen;
  auto s = musicscanner::walk(root, [&](const std::string& p, const musicscanner::FileInfo* fi,
                                        const core::Error* err) -> core::Status {
    EXPECT_EQ(err, nullptr);
    std::string kind = fi->type == musicscanner::FileType::Directory ? "d"
                       : fi->type == musicscanner::FileType::Symlink ? "l"
                                                                      : "f";
    seen.push_back(kind + " " + p.substr(root.size()));
    return core::ok();
  });
  ASSERT_TRUE(s);
  EXPECT_EQ(seen, (std::vector<std::string>{"d ", "f /.x.mp3", "d /B", "f /B/z.mp3", "d /a",
                                            "d /a/.hidden", "f /a/.hidden/h.mp3", "f /b.mp3",
                                            "l /c.mp3", "l /link"}));

  // The starting path itself is followed when it is a link; the links below it are not.
  std::vector<std::string> viaLink;
  s = musicscanner::walk(dir.join("rootlink"),
                         [&](const std::string& p, const musicscanner::FileInfo*,
                             const core::Error* err) -> core::Status {
                           EXPECT_EQ(err, nullptr);
                           viaLink.push_back(p.substr(dir.join("rootlink").size()));
                           return core::ok();
                         });
  ASSERT_EQ(viaLink.size(), seen.size());
  EXPECT_EQ(viaLink.back(), "/link");

  // A missing root is reported as an error for the root; a step's error ends the walk.
  int errors = 0;
  s = musicscanner::walk(dir.join("missing"), [&](const std::string&,
                                                  const musicscanner::FileInfo* fi,
                                                  const core::Error* err) -> core::Status {
    EXPECT_EQ(fi, nullptr);
    if (err) ++errors;
    return core::ok();
  });
  EXPECT_TRUE(s);
  EXPECT_EQ(errors, 1);
  int visits = 0;
  s = musicscanner::walk(root, [&](const std::string&, const musicscanner::FileInfo*,
                                   const core::Error*) -> core::Status {
    return ++visits == 3 ? core::fail(core::Error::canceled()) : core::ok();
  });
  EXPECT_TRUE(!s && s.error().isBareCancel());
  EXPECT_EQ(visits, 3);
}

TEST(Walk, UnreadableFolderIsReportedOnceAndSkipped) {
  TempDir dir;
  testsupport::writeFile(dir.join("r/closed/a.mp3"), "");
  testsupport::writeFile(dir.join("r/open/b.mp3"), "");
  ::chmod(dir.join("r/closed").c_str(), 0);
  NoReadOverride unprivileged;
  ASSERT_TRUE(unprivileged.ok() || ::geteuid() != 0);
  std::vector<std::string> seen;
  auto s = musicscanner::walk(dir.join("r"), [&](const std::string& p,
                                                 const musicscanner::FileInfo*,
                                                 const core::Error* err) -> core::Status {
    seen.push_back((err ? "! " : "") + p.substr(dir.path().size()));
    return core::ok();
  });
  EXPECT_TRUE(s);
  EXPECT_EQ(seen, (std::vector<std::string>{"/r", "! /r/closed", "/r/open", "/r/open/b.mp3"}));
}

// ---- scanning real media -------------------------------------------------------------------

TEST(Scanner, ZeroStatusBeforeTheFirstRun) {
  Library lib;
  EXPECT_EQ(lib.scanner->GetStatus(), musicscanner::Status{});
  EXPECT_FALSE(lib.scanner->Running());
}

TEST(Scanner, ImportsRescansAndRemovesTracks) {
  Library lib;
  const std::string& m = lib.music;
  put("plain.flac", m + "/Artist/Album/01 Intro.flac");
  put("tagged.mp3", m + "/Artist/Album/tagged.mp3");
  put("plain.mp3", m + "/a.b.mp3");
  put("smallcover.mp3", m + "/solo.mp3");
  put("upper.flac", m + "/LOUD.FLAC");
  put("plain.ogg", m + "/.hidden/h.ogg");
  put("plain.opus", m + "/.h.opus");
  put("corrupt.mp3", m + "/broken.mp3");
  testsupport::writeFile(m + "/cover.jpg", "not counted");
  fs::create_symlink(m + "/Artist/Album/tagged.mp3", m + "/link.mp3");

  ASSERT_TRUE(lib.scan());
  auto st = lib.scanner->GetStatus();
  EXPECT_EQ(st, (musicscanner::Status{.Running = false, .Discovered = 8, .Processed = 8,
                                      .Updated = 7, .Removed = 0, .Errors = 1,
                                      .Phase = "complete", .Tracks = 8, .Chapters = 0,
                                      .Added = 7, .TotalKnown = true}));
  // The failed file is in the run's failure list with the probe's error.
  const auto failures = lib.scanner->Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Path, m + "/broken.mp3");
  EXPECT_EQ(failures[0].Kind, "track");
  EXPECT_TRUE(failures[0].Error.starts_with("ffprobe: ")) << failures[0].Error;
  EXPECT_FALSE(lib.scanner->Running());
  EXPECT_EQ(lib.count("SELECT count(*) FROM tracks"), 7);
  EXPECT_EQ(lib.count("SELECT count(*) FROM tracks WHERE path=?", {val(m + "/link.mp3")}), 0);
  EXPECT_TRUE(lib.capture->has("scan track path=" + m + "/broken.mp3 error=ffprobe: "));

  // Fallbacks.
  const std::string intro = m + "/Artist/Album/01 Intro.flac";
  EXPECT_EQ(lib.text("SELECT title||'|'||artist||'|'||album_artist||'|'||album||'|'||filename "
                     "FROM tracks WHERE path=?",
                     {val(intro)}),
            "01 Intro|Unbekannter Künstler|Unbekannter Künstler|Unbekanntes Album|01 Intro.flac");
  EXPECT_EQ(lib.text("SELECT title FROM tracks WHERE path=?", {val(m + "/a.b.mp3")}), "a.b");
  EXPECT_EQ(lib.text("SELECT album_artist FROM tracks WHERE path=?", {val(m + "/solo.mp3")}),
            "Solo");
  EXPECT_EQ(lib.text("SELECT title||'|'||album_artist||'|'||year FROM tracks WHERE path=?",
                     {val(m + "/LOUD.FLAC")}),
            "Laut|Die Gruppe|2004");

  // Tags and technical data, the hash, the times and the cover of the tagged file.
  const std::string tagged = m + "/Artist/Album/tagged.mp3";
  struct stat sb{};
  ASSERT_EQ(::stat(tagged.c_str(), &sb), 0);
  EXPECT_EQ(lib.text("SELECT title||'|'||artist||'|'||album_artist||'|'||album||'|'||genre||'|'||"
                     "year||'|'||track_number||'|'||disc_number||'|'||codec||'|'||container||'|'"
                     "||channels||'|'||sample_rate||'|'||size||'|'||modified_at FROM tracks "
                     "WHERE path=?",
                     {val(tagged)}),
            "Lied|Band|Die Band|Platte|Rock|2019|3|2|mp3|mp3|1|22050|" +
                std::to_string(sb.st_size) + "|" + std::to_string(sb.st_mtim.tv_sec));
  EXPECT_EQ(lib.text("SELECT hash FROM tracks WHERE path=?", {val(tagged)}),
            musicscanner::quickHash(tagged, sb.st_size).value());
  EXPECT_GT(lib.count("SELECT added_at FROM tracks WHERE path=?", {val(tagged)}), 1700000000);
  const std::int64_t taggedId = lib.count("SELECT id FROM tracks WHERE path=?", {val(tagged)});
  const std::string taggedCover = lib.dir.join("data/covers/" + std::to_string(taggedId) + ".jpg");
  EXPECT_EQ(lib.text("SELECT cover FROM tracks WHERE id=?", {val(taggedId)}), taggedCover);
  EXPECT_TRUE(testsupport::exists(taggedCover));
  EXPECT_EQ(lib.text("SELECT cover FROM tracks WHERE path=?", {val(intro)}), "");
  EXPECT_EQ(fs::status(lib.dir.join("data/covers")).permissions() & fs::perms::all,
            fs::perms(0755));
  EXPECT_EQ(lib.count("SELECT count(*) FROM scan_errors WHERE path=?", {val(m + "/broken.mp3")}),
            1);

  // The second scan runs no tool for the unchanged files: tools that record their calls.
  const std::string calls = lib.dir.join("calls.log");
  lib.cfg.FFprobePath = executable(lib.dir.join("rec-ffprobe"),
                                   "#!/bin/sh\necho \"ffprobe $*\" >> '" + calls +
                                       "'\nexec ffprobe \"$@\"\n");
  lib.cfg.FFmpegPath = executable(lib.dir.join("rec-ffmpeg"),
                                  "#!/bin/sh\necho \"ffmpeg $*\" >> '" + calls +
                                      "'\nexec ffmpeg \"$@\"\n");
  lib.exec("UPDATE tracks SET favorite=1,play_count=5,playback_position=12.5,added_at=1000 "
           "WHERE path=?",
           {val(intro)});
  const std::int64_t introId = lib.count("SELECT id FROM tracks WHERE path=?", {val(intro)});
  ASSERT_TRUE(lib.scan());
  EXPECT_EQ(lib.scanner->GetStatus().Updated, 0);
  EXPECT_EQ(lib.scanner->GetStatus().Errors, 1);
  EXPECT_EQ(testsupport::readFile(calls),
            "ffprobe -v error -show_format -show_streams -show_chapters -of json " + m + "/broken.mp3\n");
  EXPECT_EQ(lib.count("SELECT count(*) FROM scan_errors"), 1);

  // Same size and second but other bytes: still skipped. A touch: probed and stored again,
  // keeping id, added_at and the user's columns; a cover from elsewhere stays when the file
  // has no picture of its own (and a file without one gets no extraction attempt).
  fs::remove(calls);
  {
    std::string bytes = testsupport::readFile(m + "/a.b.mp3");
    bytes.back() ^= 1;
    struct stat ab{};
    ::stat((m + "/a.b.mp3").c_str(), &ab);
    testsupport::writeFile(m + "/a.b.mp3", bytes);
    setMtime(m + "/a.b.mp3", ab.st_mtim.tv_sec);
  }
  lib.exec("UPDATE tracks SET cover='elsewhere/album.jpg' WHERE id=?", {val(introId)});
  setMtime(intro, 1234567890);
  ASSERT_TRUE(lib.scan());
  EXPECT_EQ(lib.scanner->GetStatus().Updated, 1);
  EXPECT_EQ(lib.scanner->GetStatus().Added, 0);  // a changed file is no new row
  EXPECT_EQ(lib.text("SELECT id||'|'||added_at||'|'||favorite||'|'||play_count||'|'||"
                     "playback_position||'|'||modified_at||'|'||cover FROM tracks WHERE path=?",
                     {val(intro)}),
            std::to_string(introId) + "|1000|1|5|12.5|1234567890|elsewhere/album.jpg");
  EXPECT_EQ(testsupport::readFile(calls),
            "ffprobe -v error -show_format -show_streams -show_chapters -of json " + intro + "\n" +
                "ffprobe -v error -show_format -show_streams -show_chapters -of json " + m + "/broken.mp3\n");

  // A fixed file clears its failure row.
  put("plain.mp3", m + "/broken.mp3");
  // Removal: a vanished file loses its row and its cover file; a moved file keeps its row.
  fs::remove(tagged);
  fs::rename(m + "/solo.mp3", m + "/moved.mp3");
  const std::int64_t soloId = lib.count("SELECT id FROM tracks WHERE path=?",
                                        {val(m + "/solo.mp3")});
  const std::string soloCover = lib.text("SELECT cover FROM tracks WHERE id=?", {val(soloId)});
  ASSERT_FALSE(soloCover.empty());
  lib.exec("INSERT INTO playlists(id,name,created_at) VALUES(1,'p',1)");
  lib.exec("INSERT INTO playlist_tracks VALUES(1,?,0)", {val(taggedId)});
  ASSERT_TRUE(lib.scan());
  st = lib.scanner->GetStatus();
  EXPECT_EQ(st.Removed, 1);
  EXPECT_EQ(st.Moved, 1);
  EXPECT_EQ(st.Updated, 2);
  EXPECT_EQ(st.Errors, 0);
  EXPECT_EQ(lib.count("SELECT count(*) FROM scan_errors"), 0);
  EXPECT_FALSE(testsupport::exists(taggedCover));
  EXPECT_TRUE(testsupport::exists(soloCover));
  EXPECT_EQ(lib.count("SELECT count(*) FROM playlist_tracks"), 0);
  EXPECT_EQ(lib.count("SELECT id FROM tracks WHERE path=?", {val(m + "/moved.mp3")}), soloId);
  EXPECT_EQ(lib.text("SELECT cover FROM tracks WHERE id=?", {val(soloId)}), soloCover);
  EXPECT_EQ(lib.count("SELECT count(*) FROM tracks"), 7);
}

TEST(Scanner, AudiobooksTakeTheirBookFromTheFirstFolderLevel) {
  Library lib;
  const std::string reise = lib.books + "/Die lange Reise";
  put("tagged.mp3", reise + "/CD1/01.mp3");
  put("plain.mp3", reise + "/CD1/02.mp3");
  put("plain.mp3", reise + "/CD2/Kapitel 10.mp3");
  put("smallcover.mp3", lib.books + "/Zwei/01.mp3");
  put("tagged.mp3", lib.books + "/Zwei/02.mp3");
  put("plain.mp3", lib.books + "/intro.mp3");
  put("corrupt.mp3", lib.books + "/Zwei/kaputt.mp3");
  // The same book folder name under a second audiobook folder is a different book.
  const std::string other = lib.dir.join("more");
  put("plain.mp3", other + "/Zwei/x.mp3");
  lib.cfg.AudiobookLibraries = {lib.books, other};
  lib.cfg.Libraries = {};

  ASSERT_TRUE(lib.scan());
  auto st = lib.scanner->GetStatus();
  EXPECT_EQ(st.Discovered, 8);
  EXPECT_EQ(st.Updated, 7);
  EXPECT_EQ(st.Errors, 1);
  EXPECT_EQ(st.Chapters, 8);
  EXPECT_EQ(st.Tracks, 0);
  EXPECT_EQ(st.Added, 7);
  EXPECT_EQ(lib.count("SELECT count(*) FROM scan_errors"), 0);  // chapters keep no failure rows
  // ... but the run lists the failure for the page.
  const auto failures = lib.scanner->Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Path, lib.books + "/Zwei/kaputt.mp3");
  EXPECT_EQ(failures[0].Kind, "chapter");
  EXPECT_TRUE(lib.capture->has("scan audiobook chapter path=" + lib.books + "/Zwei/kaputt.mp3"));

  auto row = [&](const std::string& path) {
    return lib.text("SELECT book_path||'|'||book_title||'|'||title||'|'||filename FROM "
                    "audiobook_chapters WHERE path=?",
                    {val(path)});
  };
  EXPECT_EQ(row(reise + "/CD2/Kapitel 10.mp3"),
            reise + "|Die lange Reise|Kapitel 10|Kapitel 10.mp3");
  EXPECT_EQ(row(reise + "/CD1/01.mp3"), reise + "|Die lange Reise|Lied|01.mp3");
  EXPECT_EQ(row(lib.books + "/intro.mp3"), lib.books + "|books|intro|intro.mp3");
  EXPECT_EQ(row(other + "/Zwei/x.mp3"), other + "/Zwei|Zwei|x|x.mp3");

  auto cover = [&](const std::string& path) {
    return lib.text("SELECT cover FROM audiobook_chapters WHERE path=?", {val(path)});
  };
  auto idOf = [&](const std::string& path) {
    return lib.count("SELECT id FROM audiobook_chapters WHERE path=?", {val(path)});
  };
  auto pictureOf = [&](const std::string& path) {
    return lib.dir.join("data/audiobook-covers/" + std::to_string(idOf(path)) + ".jpg");
  };
  // Walk order: CD1/01 (picture) gives it to the book; 02 and Kapitel 10 come later, without.
  EXPECT_EQ(cover(reise + "/CD1/01.mp3"), pictureOf(reise + "/CD1/01.mp3"));
  EXPECT_EQ(cover(reise + "/CD1/02.mp3"), "");
  EXPECT_EQ(cover(reise + "/CD2/Kapitel 10.mp3"), "");
  // Both chapters with pictures: the later one's picture wins for both.
  EXPECT_EQ(cover(lib.books + "/Zwei/01.mp3"), pictureOf(lib.books + "/Zwei/02.mp3"));
  EXPECT_EQ(cover(lib.books + "/Zwei/02.mp3"), pictureOf(lib.books + "/Zwei/02.mp3"));
  EXPECT_TRUE(testsupport::exists(pictureOf(lib.books + "/Zwei/01.mp3")));

  // A changed chapter keeps its listening state and, having a picture, sets the book's cover.
  const std::string first = lib.books + "/Zwei/01.mp3";
  lib.exec("UPDATE audiobook_chapters SET playback_position=42.5,completed=1 WHERE path=?",
           {val(first)});
  const std::int64_t firstId = idOf(first);
  setMtime(first, 1234567890);
  // The same folder configured relative to the working directory gives the same books.
  const std::string cwd = fs::current_path();
  fs::current_path(lib.dir.path());
  lib.cfg.AudiobookLibraries = {"books/", "more"};
  auto s = lib.scan();
  fs::current_path(cwd);
  ASSERT_TRUE(s);
  EXPECT_EQ(lib.scanner->GetStatus().Updated, 1);
  EXPECT_EQ(lib.scanner->GetStatus().Removed, 0);
  EXPECT_EQ(idOf(first), firstId);
  EXPECT_EQ(lib.text("SELECT playback_position||'|'||completed||'|'||book_path FROM "
                     "audiobook_chapters WHERE id=?",
                     {val(firstId)}),
            "42.5|1|" + lib.books + "/Zwei");
  EXPECT_EQ(cover(lib.books + "/Zwei/02.mp3"), pictureOf(first));
  EXPECT_EQ(cover(reise + "/CD1/01.mp3"), pictureOf(reise + "/CD1/01.mp3"));

  // Removed chapters lose their rows, not their pictures.
  const std::string keptPicture = pictureOf(first);
  fs::remove(first);
  lib.cfg.AudiobookLibraries = {lib.books, other};
  ASSERT_TRUE(lib.scan());
  EXPECT_EQ(lib.scanner->GetStatus().Removed, 1);
  EXPECT_TRUE(testsupport::exists(keptPicture));
}

// A folder larger than one lookup batch: every file is answered, the changed ones alone reach
// the tools, and a file that changes while the run is busy with an earlier one keeps its old
// row until the next run (the row always holds what the walk saw, so the change is not lost).
TEST(Scanner, LargeFolderLooksUpEveryFileOnce) {
  Library lib;
  lib.cfg.AudiobookLibraries = {};
  const int n = 2 * int(musicscanner::kLookAheadBatch) + 88;
  auto name = [&](int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "/%04d.mp3", i);
    return lib.music + buf;
  };
  const std::vector<int> changed = {0, int(musicscanner::kLookAheadBatch), n - 1};
  lib.exec("BEGIN");
  for (int i = 0; i < n; ++i) {
    testsupport::writeFile(name(i), "x");
    setMtime(name(i), 1600000000);
    if (std::find(changed.begin(), changed.end(), i) == changed.end()) {
      lib.addTrack(name(i), 1, 1600000000);
    }
  }
  lib.exec("COMMIT");
  // The probe records its calls and fails; probing the first file also grows the second.
  const std::string calls = lib.dir.join("calls.log");
  lib.cfg.FFprobePath =
      executable(lib.dir.join("probe"), "#!/bin/sh\nfor a; do f=$a; done\necho \"$f\" >> '" +
                                            calls + "'\n[ \"$f\" = '" + name(0) +
                                            "' ] && echo more >> '" + name(1) + "'\nexit 1\n");

  ASSERT_TRUE(lib.scan());
  EXPECT_EQ(
      lib.scanner->GetStatus(),
      (musicscanner::Status{.Discovered = n, .Processed = n, .Errors = 3, .Phase = "complete",
                            .Tracks = n, .TotalKnown = true}));
  EXPECT_EQ(testsupport::readFile(calls),
            name(changed[0]) + "\n" + name(changed[1]) + "\n" + name(changed[2]) + "\n");

  fs::remove(calls);
  ASSERT_TRUE(lib.scan());
  EXPECT_EQ(lib.scanner->GetStatus().Errors, 4);
  EXPECT_EQ(testsupport::readFile(calls),
            name(0) + "\n" + name(1) + "\n" + name(changed[1]) + "\n" + name(changed[2]) + "\n");
  EXPECT_EQ(lib.count("SELECT count(*) FROM tracks"), n - 3);
}

// ---- removal rules, run control -----------------------------------------------------------

TEST(Scanner, SharedCoversStayWhileNamed) {
  Library lib;
  const std::string shared = lib.dir.join("data/musicbrainz-covers/rg.jpg");
  testsupport::writeFile(shared, "jpeg");
  testsupport::writeFile(lib.music + "/present.mp3", "x");  // not an empty mount point
  lib.addTrack(lib.music + "/gone1.mp3", 1, 1, shared);
  lib.addTrack(lib.dir.join("elsewhere/kept.mp3"), 1, 1, shared);
  lib.cfg.Libraries = {lib.music};
  lib.cfg.AudiobookLibraries = {};

  // kept.mp3 lies in no configured folder, so both rows go in one pass, and the file with them.
  ASSERT_TRUE(lib.scan());
  EXPECT_EQ(lib.scanner->GetStatus().Removed, 2);
  EXPECT_FALSE(testsupport::exists(shared));

  // A row that stays (its file is still there) keeps the shared file alive.
  testsupport::writeFile(shared, "jpeg");
  testsupport::writeFile(lib.music + "/here.mp3", "x");
  struct stat sb{};
  ::stat((lib.music + "/here.mp3").c_str(), &sb);
  lib.addTrack(lib.music + "/here.mp3", sb.st_size, sb.st_mtim.tv_sec, shared);
  lib.addTrack(lib.music + "/gone2.mp3", 1, 1, shared);
  ASSERT_TRUE(lib.scan());
  EXPECT_EQ(lib.scanner->GetStatus().Removed, 1);
  EXPECT_EQ(lib.scanner->GetStatus().Updated, 0);
  EXPECT_TRUE(testsupport::exists(shared));
}

TEST(Scanner, UnavailableFolderKeepsItsRows) {
  Library lib;
  const std::string disk = lib.dir.join("disk");  // not mounted: does not exist
  lib.addTrack(disk + "/a.mp3");
  lib.addTrack(lib.dir.join("old/b.mp3"));  // a folder no longer configured
  lib.addChapter(lib.dir.join("shelf/Buch/01.mp3"));
  lib.cfg.Libraries = {disk};
  lib.cfg.AudiobookLibraries = {lib.dir.join("shelf")};

  ASSERT_TRUE(lib.scan());
  auto st = lib.scanner->GetStatus();
  EXPECT_EQ(st.Errors, 2);
  EXPECT_EQ(st.Removed, 1);
  EXPECT_EQ(lib.count("SELECT count(*) FROM tracks WHERE path=?", {val(disk + "/a.mp3")}), 1);
  EXPECT_EQ(lib.count("SELECT count(*) FROM audiobook_chapters"), 1);
  EXPECT_TRUE(lib.capture->has("library folder unavailable path=" + disk));

  // With no folders at all, everything goes and the counters stay 0 but Removed.
  lib.cfg.Libraries = {};
  lib.cfg.AudiobookLibraries = {};
  ASSERT_TRUE(lib.scan());
  EXPECT_EQ(lib.scanner->GetStatus(),
            (musicscanner::Status{.Removed = 2, .Phase = "complete", .TotalKnown = true}));
  EXPECT_EQ(lib.count("SELECT count(*) FROM tracks") +
                lib.count("SELECT count(*) FROM audiobook_chapters"),
            0);
}

TEST(Scanner, LinkedFolderIsFollowedAndALoopKeepsItsRows) {
  Library lib;
  put("plain.mp3", lib.music + "/a.mp3");
  const std::string linked = lib.dir.join("linked");
  fs::create_directory_symlink(lib.music, linked);
  lib.cfg.Libraries = {linked};
  lib.cfg.AudiobookLibraries = {};
  ASSERT_TRUE(lib.scan());
  EXPECT_EQ(lib.scanner->GetStatus().Updated, 1);
  ASSERT_EQ(lib.count("SELECT count(*) FROM tracks WHERE path=?", {val(linked + "/a.mp3")}), 1);

  // The link now leads in a circle: the folder cannot be examined and its row stays.
  fs::remove(linked);
  fs::create_directory_symlink(linked, linked);
  ASSERT_TRUE(lib.scan());
  auto st = lib.scanner->GetStatus();
  EXPECT_EQ(st.Errors, 1);
  EXPECT_EQ(st.Spared, 1);
  EXPECT_EQ(st.Removed, 0);
  EXPECT_EQ(lib.count("SELECT count(*) FROM tracks"), 1);
  EXPECT_TRUE(lib.capture->has("library folder unavailable path=" + linked));
}

// A probe that hangs until killed, after leaving a mark that it started.
std::string hangingProbe(Library& lib) {
  return executable(lib.dir.join("hang"),
                    "#!/bin/sh\ntouch '" + lib.dir.join("started") + "'\nexec sleep 60\n");
}

void waitFor(const std::string& path) {
  for (int i = 0; i < 3000 && !testsupport::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(testsupport::exists(path));
}

TEST(Scanner, CancelledRunStopsAtOnceAndDeletesNothing) {
  Library lib;
  testsupport::writeFile(lib.music + "/a.mp3", "x");
  testsupport::writeFile(lib.music + "/b.mp3", "x");
  lib.addTrack(lib.music + "/vanished.mp3");
  lib.cfg.FFprobePath = hangingProbe(lib);

  std::stop_source stop;
  core::Status result;
  std::thread runner([&] { result = lib.scan(stop.get_token()); });
  waitFor(lib.dir.join("started"));

  // While the first run hangs in its tool: a second start is refused and changes nothing.
  EXPECT_TRUE(lib.scanner->Running());
  auto during = lib.scanner->GetStatus();
  EXPECT_EQ(during, (musicscanner::Status{.Running = true, .Discovered = 1,
                                          .Phase = "discovering", .Tracks = 1}));
  auto second = lib.scanner->Run({});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "scan already running");
  EXPECT_EQ(lib.scanner->GetStatus(), during);

  stop.request_stop();
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().isBareCancel());
  auto st = lib.scanner->GetStatus();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Phase, "complete");
  EXPECT_EQ(st.Discovered, 1);  // b.mp3 was never reached
  EXPECT_EQ(st.Removed, 0);
  EXPECT_FALSE(lib.scanner->Running());
  EXPECT_EQ(lib.count("SELECT count(*) FROM tracks"), 1);
}

TEST(Scanner, HangingToolsAreCutOffAndTheNextRunIsAccepted) {
  using namespace std::chrono_literals;
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    Library lib;
    lib.cfg.ScanWorkers = workers;
    put("plain.mp3", lib.music + "/a-hang.mp3");
    put("tagged.mp3", lib.music + "/b.mp3");
    put("corrupt.mp3", lib.music + "/c.mp3");
    // The probe hangs on one file, fails on another and answers at once for the third (with a
    // picture, so that its cover is extracted); every cover extraction hangs.
    lib.cfg.FFprobePath = executable(
        lib.dir.join("probe"),
        "#!/bin/sh\ncase \"$*\" in *hang*) exec sleep 60;; */c.mp3*) echo broken; exit 1;; esac\n"
        "echo '{\"format\":{\"format_name\":\"mp3\",\"tags\":{\"title\":\"Lied\"}},"
        "\"streams\":[{\"codec_type\":\"audio\"},{\"codec_type\":\"video\"}]}'\n");
    lib.cfg.FFmpegPath = executable(lib.dir.join("cover"), "#!/bin/sh\nexec sleep 60\n");
    lib.scanner->SetToolLimits({.probe = 300ms, .cover = 300ms});

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto s = lib.scan();
      ASSERT_TRUE(s) << s.error().message();  // the second run is accepted: nothing hangs on
      auto st = lib.scanner->GetStatus();
      EXPECT_EQ(st, (musicscanner::Status{.Discovered = 3,
                                          .Processed = 3,
                                          .Updated = round == 0 ? 1 : 0,
                                          .Errors = 2,
                                          .Phase = "complete",
                                          .Tracks = 3,
                                          .Added = round == 0 ? 1 : 0,
                                          .TotalKnown = true}));
      EXPECT_EQ(lib.text("SELECT group_concat(error,'|') FROM (SELECT error FROM scan_errors "
                         "ORDER BY path)"),
                "ffprobe: time limit of 300 ms exceeded: |ffprobe: exit status 1: broken");
      // The file between the two failures is stored; its cover run was cut off as well.
      EXPECT_EQ(lib.text("SELECT title||'|'||cover FROM tracks WHERE path=?",
                         {val(lib.music + "/b.mp3")}),
                "Lied|");
    }
  }
}

// Several files read at once are written exactly as one file after another writes them: the
// same rows under the same ids, the same covers, the same counters.
TEST(Scanner, WorkersWriteInWalkOrder) {
  Library lib;
  for (int i = 0; i < 12; ++i) {
    const char* name = i % 5 == 0 ? "tagged.mp3" : i % 5 == 3 ? "corrupt.mp3" : "plain.mp3";
    put(name, lib.music + "/" + std::string(1, char('a' + i)) + ".mp3");
  }
  put("smallcover.mp3", lib.books + "/Buch/1.mp3");
  put("plain.ogg", lib.books + "/Buch/2.ogg");
  auto dump = [&] {
    std::string out;
    auto s =
        lib.db->query({},
                      "SELECT id||' '||path||' '||title||' '||(cover<>'') FROM tracks UNION ALL "
                      "SELECT id||' '||path||' '||title||' '||(cover<>'') FROM audiobook_chapters",
                      {}, [&](const Row& r) -> core::Status {
                        out += r.text(0) + "\n";
                        return core::ok();
                      });
    EXPECT_TRUE(s);
    return out;
  };
  std::string serial;
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    lib.exec("DELETE FROM tracks");
    lib.exec("DELETE FROM audiobook_chapters");
    lib.cfg.ScanWorkers = workers;
    ASSERT_TRUE(lib.scan());
    EXPECT_EQ(
        lib.scanner->GetStatus(),
        (musicscanner::Status{
            .Discovered = 14,
            .Processed = 14,
            .Updated = 12,
            .Errors = 2,
            .Phase = "complete",
            .Tracks = 12,
            .Chapters = 2,
            .Added = 12,
            .TotalKnown = true}));
    if (workers == 1)
      serial = dump();
    else
      EXPECT_EQ(dump(), serial);
  }
  EXPECT_TRUE(lib.capture->has("scan started mode=in-process"));
}

TEST(Scanner, CancelWithWorkersKillsEveryTool) {
  Library lib;
  lib.cfg.ScanWorkers = 4;
  for (int i = 0; i < 8; ++i)
    testsupport::writeFile(lib.music + "/" + std::to_string(i) + ".mp3", "x");
  const std::string pids = lib.dir.join("pids");
  lib.cfg.FFprobePath =
      executable(lib.dir.join("hang"), "#!/bin/sh\necho $$ >> '" + pids + "'\nexec sleep 60\n");
  core::Status result;
  std::thread runner([&] { result = lib.scan(); });
  for (int i = 0; i < 3000 && testsupport::readFile(pids).size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  lib.scanner->Cancel();
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().isBareCancel());
  auto st = lib.scanner->GetStatus();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Updated, 0);
  EXPECT_LE(st.Processed, st.Discovered);
  EXPECT_EQ(st.Errors, st.Processed);  // every file read was cut off; none was counted twice
  std::istringstream in(testsupport::readFile(pids));
  int started = 0;
  for (pid_t pid; in >> pid; ++started) EXPECT_TRUE(testsupport::processGone(pid)) << pid;
  EXPECT_GE(started, 1);
  EXPECT_LE(started, 4);  // no file was begun after the cancellation
}

TEST(Scanner, CancelKillsTheToolAndEndsTheRun) {
  Library lib;
  testsupport::writeFile(lib.music + "/a.mp3", "x");
  lib.cfg.FFprobePath = hangingProbe(lib);
  core::Status result;
  std::thread runner([&] { result = lib.scan(); });
  waitFor(lib.dir.join("started"));
  lib.scanner->Cancel();
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().isBareCancel());
  EXPECT_FALSE(lib.scanner->Running());
  lib.scanner->Cancel();  // without a run: nothing happens
}

// findOnPath gives the full name of a program on PATH, as a configured tool path would name
// it: the scanner then runs that program instead of reading in-process.
std::string findOnPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/bin:/bin";
  while (!path.empty()) {
    auto colon = path.find(':');
    std::string candidate = std::string(path.substr(0, colon)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return "/usr/bin/" + name;
}

void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-nostdin", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = musicmeta::runProgram({}, "ffmpeg", all);
  ASSERT_TRUE(r.status) << r.output;
}

// The files of the mode comparison: the generated media, and files made here for the cases the
// shared set lacks.
const std::string& modeMedia() {
  static const std::string dir = [] {
    std::string d = media() + "/modes";
    fs::create_directories(d);
    const std::string tone = "sine=frequency=440:sample_rate=22050:duration=0.4";
    // Ogg Vorbis and Opus carry their comments on the audio stream.
    ffmpeg({"-f", "lavfi", "-i", tone, "-c:a", "libvorbis", "-metadata", "title=Ogg Lied",
            "-metadata", "artist=Ogg Band", "-metadata", "album=Ogg Platte", "-metadata",
            "TRACKNUMBER=4", "-metadata", "date=2011", d + "/tagged.ogg"});
    ffmpeg({"-f", "lavfi", "-i", "sine=sample_rate=48000:duration=0.4", "-c:a", "libopus",
            "-metadata", "title=Opus Lied", "-metadata", "ALBUM=Opus Platte", d + "/tagged.opus"});
    // No duration or bit rate in the header (written to a pipe): N/A.
    auto r =
        musicmeta::runProgram({}, "sh",
                              {"-c", "ffmpeg -nostdin -loglevel error -f lavfi -i " + tone +
                                         " -c:a flac -f flac pipe:1 > '" + d + "/nadur.flac'"});
    EXPECT_TRUE(r.status) << r.output;
    // A picture in a FLAC block, a text that is not UTF-8, a tag above the 64 KiB bound.
    ffmpeg({"-f",
            "lavfi",
            "-i",
            tone,
            "-i",
            media() + "/cover_small.png",
            "-map",
            "0:a",
            "-map",
            "1:v",
            "-c:a",
            "flac",
            "-c:v",
            "png",
            "-disposition:v",
            "attached_pic",
            "-metadata",
            "title=caf\xe9",
            "-metadata",
            "artist=" + std::string(70 * 1024, 'a'),
            d + "/picture.flac"});
    ffmpeg({"-f", "lavfi", "-i", tone, "-c:a", "libmp3lame", "-metadata",
            std::string("title=caf") + char(0xe9) + " au lait", d + "/latin1.mp3"});
    // Pictures but no audio, as a video stream rather than an attached picture.
    ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=640x360:d=0.2", "-c:v", "mjpeg", "-f", "mp4",
            d + "/noaudio.m4a"});
    // Unreadable: empty, and cut off in the middle of its picture.
    testsupport::writeFile(d + "/empty.mp3", "");
    testsupport::writeFile(d + "/truncated.mp3",
                           testsupport::readFile(media() + "/tagged.mp3").substr(0, 3000));
    return d;
  }();
  return dir;
}

// imageSize reads a picture's width and height with the tool.
std::string imageSize(const std::string& path) {
  auto r = musicmeta::runProgram({}, "ffprobe",
                                 {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=width,height", "-of", "csv=p=0:s=x", path});
  return r.status ? std::string(core::trimSpace(r.output)) : "unreadable";
}

TEST(Scanner, InProcessAndToolsStoreTheSameRows) {
  const std::string& extra = modeMedia();
  Library lib;
  for (const char* name : {"plain.mp3", "plain.flac", "plain.m4a", "plain.aac", "plain.ogg",
                           "plain.opus", "plain.wav", "plain.wma", "plain.aiff", "tagged.mp3",
                           "smallcover.mp3", "upper.flac", "yearonly.flac", "corrupt.mp3"}) {
    put(name, lib.music + "/" + name);
  }
  for (const auto& e : fs::directory_iterator(extra)) {
    fs::copy_file(e.path(), lib.music + "/x-" + e.path().filename().string());
  }
  put("tagged.mp3", lib.books + "/Buch/01.mp3");
  put("plain.ogg", lib.books + "/Buch/02.ogg");

  struct Outcome {
    std::vector<std::string> rows;    // every column but the id, the time added and the cover name
    std::vector<std::string> covers;  // path and picture size
    std::vector<std::string> errors;  // path and the tool's name before the reason
  };
  auto scanIn = [&](const std::string& probe, const std::string& cover) {
    Outcome o;
    lib.exec("DELETE FROM tracks");
    lib.exec("DELETE FROM audiobook_chapters");
    lib.exec("DELETE FROM scan_errors");
    fs::remove_all(lib.dir.join("data/covers"));
    fs::remove_all(lib.dir.join("data/audiobook-covers"));
    lib.cfg.FFprobePath = probe;
    lib.cfg.FFmpegPath = cover;
    EXPECT_TRUE(lib.scan());
    auto collect = [&](const std::string& sql, std::vector<std::string>& out) {
      auto s = lib.db->query({}, sql, {}, [&](const Row& r) -> core::Status {
        std::string line;
        for (int c = 0; c < r.columns(); ++c) line += r.text(c) + "|";
        out.push_back(line);
        return core::ok();
      });
      ASSERT_TRUE(s) << s.error().message();
    };
    collect(
        "SELECT path,filename,title,artist,album_artist,album,genre,year,track_number,"
        "disc_number,printf('%.17g',duration),codec,bitrate,sample_rate,channels,container,"
        "size,hash,modified_at,playback_position,play_count,favorite FROM tracks ORDER BY path",
        o.rows);
    collect(
        "SELECT path,filename,book_path,book_title,title,printf('%.17g',duration),container,"
        "size,modified_at FROM audiobook_chapters ORDER BY path",
        o.rows);
    std::vector<std::string> covers;
    collect(
        "SELECT path,cover FROM tracks WHERE cover<>'' UNION ALL "
        "SELECT path,cover FROM audiobook_chapters WHERE cover<>'' ORDER BY 1",
        covers);
    for (const auto& c : covers) {
      auto bar = c.find('|');
      o.covers.push_back(c.substr(0, bar) + " " + imageSize(c.substr(bar + 1, c.size() - bar - 2)));
    }
    collect("SELECT path,substr(error,1,instr(error,':')) FROM scan_errors ORDER BY path",
            o.errors);
    return o;
  };
  lib.cfg.ScanWorkers = 4;
  Outcome inProcess = scanIn("ffprobe", "ffmpeg");
  Outcome tools = scanIn(findOnPath("ffprobe"), findOnPath("ffmpeg"));
  EXPECT_TRUE(lib.capture->has("scan started mode=in-process"));
  EXPECT_TRUE(lib.capture->has("scan started mode=subprocess"));

  ASSERT_EQ(inProcess.rows.size(), tools.rows.size());
  for (std::size_t i = 0; i < tools.rows.size(); ++i) EXPECT_EQ(inProcess.rows[i], tools.rows[i]);
  EXPECT_EQ(inProcess.covers, tools.covers);
  EXPECT_EQ(inProcess.errors, tools.errors);

  // What the comparison covers, seen in the in-process rows.
  auto row = [&](const std::string& name) {
    for (const auto& r : inProcess.rows) {
      if (r.starts_with(lib.music + "/" + name + "|")) return r;
    }
    return std::string("missing");
  };
  EXPECT_NE(row("x-tagged.ogg").find("|Ogg Lied|Ogg Band|Ogg Band|Ogg Platte||2011|4|"),
            std::string::npos)
      << row("x-tagged.ogg");
  EXPECT_NE(row("x-tagged.opus").find("|Opus Lied|Unbekannter Künstler|"), std::string::npos);
  EXPECT_NE(row("x-nadur.flac").find("|0|flac|0|"), std::string::npos) << row("x-nadur.flac");
  EXPECT_NE(row("x-latin1.mp3").find("|caf\xEF\xBF\xBD au lait|"), std::string::npos)
      << row("x-latin1.mp3");
  EXPECT_NE(row("x-picture.flac").find("|Unbekannter Künstler|"), std::string::npos)
      << "a 70 KiB artist counts as absent";
  EXPECT_NE(row("x-noaudio.m4a").find("|mov|"), std::string::npos) << row("x-noaudio.m4a");
  EXPECT_EQ(inProcess.covers,
            (std::vector<std::string>{
                lib.books + "/Buch/01.mp3 600x400", lib.music + "/smallcover.mp3 300x200",
                lib.music + "/tagged.mp3 600x400", lib.music + "/x-noaudio.m4a 600x338",
                lib.music + "/x-picture.flac 300x200"}));
  EXPECT_EQ(inProcess.errors, (std::vector<std::string>{lib.music + "/corrupt.mp3|ffprobe:|",
                                                        lib.music + "/x-empty.mp3|ffprobe:|",
                                                        lib.music + "/x-truncated.mp3|ffprobe:|"}));
}

// A book that is one file: three chapter marks (the second untitled, given out of order) are
// read in both modes and stored in start order; a changed file brings
// its own marks, and a file with a single chapter has none.
TEST(Scanner, ChapterMarksOfOneFileBooks) {
  Library lib;
  const std::string meta = lib.dir.join("marks.txt");
  testsupport::writeFile(meta,
                         ";FFMETADATA1\ntitle=Nacht\n"
                         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=Der Mond\n"
                         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2000\nEND=3000\ntitle=Der Morgen\n"
                         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\n");
  const std::string book = lib.books + "/Nacht/Nacht.m4b";
  fs::create_directories(lib.books + "/Nacht");
  auto encode = [&](const std::string& seconds, const std::string& chapters) {
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=22050:duration=" + seconds,
            "-i", chapters, "-map", "0:a", "-map_metadata", "1", "-map_chapters", "1", "-c:a",
            "aac", "-b:a", "32k", book});
  };
  encode("3", meta);
  const std::string marks =
      "SELECT group_concat(position||':'||printf('%.3f',start)||':'||title,' | ') FROM "
      "(SELECT * FROM chapter_marks ORDER BY chapter_id,position)";
  const std::string want = "0:0.000:Der Mond | 1:1.000:Kapitel 2 | 2:2.000:Der Morgen";
  for (const std::string& probe : {std::string("ffprobe"), findOnPath("ffprobe")}) {
    SCOPED_TRACE(probe);
    lib.exec("DELETE FROM audiobook_chapters");
    lib.cfg.FFprobePath = probe;
    ASSERT_TRUE(lib.scan());
    EXPECT_EQ(lib.count("SELECT count(*) FROM audiobook_chapters"), 1);
    EXPECT_EQ(lib.text(marks), want);
  }
  EXPECT_EQ(lib.count("SELECT count(*) FROM chapter_marks"), 3) << "a deleted chapter takes its marks";

  // The file changes to one with a single chapter: the old marks go.
  testsupport::writeFile(meta, ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=2000\n"
                               "title=Alles\n");
  encode("2", meta);
  fs::last_write_time(book, fs::last_write_time(book) + std::chrono::seconds(5));
  ASSERT_TRUE(lib.scan());
  EXPECT_EQ(lib.count("SELECT count(*) FROM chapter_marks"), 0);
}

TEST(Scanner, FailedRemovalQueryFailsTheRun) {
  Library lib;
  lib.exec("DROP TABLE playlist_tracks");
  lib.exec("DROP TABLE tracks");
  testsupport::writeFile(lib.music + "/a.mp3", "x");
  auto s = lib.scan();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("no such table"), std::string::npos);
  auto st = lib.scanner->GetStatus();
  EXPECT_EQ(st.Phase, "complete");
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Errors, 1);  // the lookup of a.mp3 failed too
}

// ---- a library that follows the disk --------------------------------------------------------

// What the user built up on a track row, in one comparable line: favourite, play count, last
// played, position and the playlists it is in.
std::string trackState(Library& lib, const std::string& path) {
  return lib.text(
      "SELECT id||' '||favorite||' '||play_count||' '||ifnull(last_played,'-')||' '||"
      "playback_position||' '||(SELECT group_concat(playlist_id||':'||position) FROM "
      "playlist_tracks WHERE track_id=tracks.id) FROM tracks WHERE path=?",
      {val(path)});
}

// Marks every track as played and loved, each its own way, and puts them all in one playlist.
void useEveryTrack(Library& lib) {
  lib.exec("UPDATE tracks SET favorite=1,play_count=id+3,last_played=1000+id,"
           "playback_position=id*1.5");
  lib.exec("INSERT INTO playlists(id,name,created_at) VALUES(7,'Liste',1)");
  lib.exec("INSERT INTO playlist_tracks SELECT 7,id,id*10 FROM tracks");
}

TEST(Scanner, MissingDiskAndUnreadableFolderKeepEverything) {
  Library lib;
  lib.cfg.AudiobookLibraries = {};
  const std::string top = lib.music + "/top.mp3";
  const std::string inner = lib.music + "/Sub/a.mp3";
  put("smallcover.mp3", top);
  put("plain.mp3", inner);
  ASSERT_TRUE(lib.scan());
  useEveryTrack(lib);
  const std::string cover = lib.text("SELECT cover FROM tracks WHERE path=?", {val(top)});
  ASSERT_TRUE(testsupport::exists(cover));
  const std::string topState = trackState(lib, top);
  const std::string innerState = trackState(lib, inner);
  ASSERT_NE(topState.find(" 7:"), std::string::npos) << topState;

  // The disk is not mounted: its mount point is there, but empty.
  const std::string away = lib.dir.join("away");
  fs::rename(lib.music, away);
  fs::create_directory(lib.music);
  ASSERT_TRUE(lib.scan());
  auto st = lib.scanner->GetStatus();
  EXPECT_EQ(st.Spared, 2);
  EXPECT_EQ(st.Removed, 0);
  EXPECT_EQ(trackState(lib, top), topState);
  EXPECT_EQ(trackState(lib, inner), innerState);
  EXPECT_TRUE(testsupport::exists(cover));
  EXPECT_TRUE(lib.capture->has("library folder holds no audio file, its rows are kept path=" +
                               lib.music));

  // Mounted again: nothing to import, nothing spared.
  fs::remove(lib.music);
  fs::rename(away, lib.music);
  ASSERT_TRUE(lib.scan());
  st = lib.scanner->GetStatus();
  EXPECT_EQ(st.Updated, 0);
  EXPECT_EQ(st.Spared, 0);

  // A folder below it cannot be read: the rows below it stay, the rest is scanned as usual.
  ::chmod((lib.music + "/Sub").c_str(), 0);
  {
    NoReadOverride unprivileged;
    ASSERT_TRUE(unprivileged.ok() || ::geteuid() != 0);
    ASSERT_TRUE(lib.scan());
  }
  ::chmod((lib.music + "/Sub").c_str(), 0755);
  st = lib.scanner->GetStatus();
  EXPECT_EQ(st.Errors, 1);
  EXPECT_EQ(st.Spared, 1);
  EXPECT_EQ(st.Removed, 0);
  EXPECT_EQ(trackState(lib, inner), innerState);
  EXPECT_TRUE(lib.capture->has("folder unreadable, its rows are kept path=" + lib.music + "/Sub"));

  // A file really gone (its folder was read completely) loses its row and its playlist entry.
  fs::remove(inner);
  ASSERT_TRUE(lib.scan());
  st = lib.scanner->GetStatus();
  EXPECT_EQ(st.Removed, 1);
  EXPECT_EQ(st.Spared, 0);
  EXPECT_EQ(lib.count("SELECT count(*) FROM playlist_tracks"), 1);
  EXPECT_EQ(trackState(lib, top), topState);
}

TEST(Scanner, MovedFilesKeepTheirIdentity) {
  Library lib;
  const std::string m = lib.music;
  const std::string m2 = lib.dir.join("music2");
  fs::create_directories(m2);
  lib.cfg.Libraries = {m, m2};
  put("tagged.mp3", m + "/A/one.mp3");
  put("smallcover.mp3", m + "/A/two.mp3");
  put("plain.flac", m + "/A/three.flac");
  put("plain.mp3", m + "/X/a.mp3");  // two identical files
  put("plain.mp3", m + "/X/b.mp3");
  put("plain.ogg", lib.books + "/Old Book/01.ogg");
  put("plain.opus", lib.books + "/Old Book/02.opus");
  ASSERT_TRUE(lib.scan());
  ASSERT_EQ(lib.count("SELECT count(*) FROM tracks WHERE hash<>''"), 5);
  useEveryTrack(lib);
  lib.exec("UPDATE audiobook_chapters SET playback_position=id*2.5,completed=id%2");
  // The identical pair as the user tells them apart: a is a favourite, b is not.
  lib.exec("UPDATE tracks SET favorite=0 WHERE path=?", {val(m + "/X/b.mp3")});

  struct Move {
    std::string from, to;
  };
  const Move moves[] = {
      {m + "/A/one.mp3", m + "/A/uno.mp3"},        // renamed
      {m + "/A/two.mp3", m + "/B/two.mp3"},        // to another folder
      {m + "/A/three.flac", m2 + "/three.flac"},   // to another music folder
      {m + "/X/a.mp3", m + "/Z/a.mp3"},            // two identical files at once
      {m + "/X/b.mp3", m + "/Z/b.mp3"},
  };
  std::vector<std::string> before;
  for (const auto& mv : moves) before.push_back(trackState(lib, mv.from));
  const std::string chapters =
      "SELECT group_concat(id||' '||filename||' '||playback_position||' '||completed||' '||"
      "book_title,'|') FROM (SELECT * FROM audiobook_chapters ORDER BY id)";
  std::string chaptersBefore = lib.text(chapters);
  const std::string twoCover = lib.text("SELECT cover FROM tracks WHERE path=?", {val(moves[1].from)});

  for (const auto& mv : moves) {
    fs::create_directories(fs::path(mv.to).parent_path());
    fs::rename(mv.from, mv.to);
  }
  fs::rename(lib.books + "/Old Book", lib.books + "/New Book");
  ASSERT_TRUE(lib.scan());

  auto st = lib.scanner->GetStatus();
  EXPECT_EQ(st.Moved, 7);
  EXPECT_EQ(st.Removed, 0);
  EXPECT_EQ(lib.count("SELECT count(*) FROM tracks"), 5);
  EXPECT_EQ(lib.count("SELECT count(*) FROM playlist_tracks"), 5);
  for (std::size_t i = 0; i < std::size(moves); ++i) {
    SCOPED_TRACE(moves[i].to);
    EXPECT_EQ(trackState(lib, moves[i].to), before[i]);
    EXPECT_EQ(lib.text("SELECT filename FROM tracks WHERE path=?", {val(moves[i].to)}),
              musicscanner::baseElem(moves[i].to));
  }
  // The cover was extracted again and carries the row's own id; none is left under another.
  EXPECT_EQ(lib.text("SELECT cover FROM tracks WHERE path=?", {val(moves[1].to)}), twoCover);
  EXPECT_TRUE(testsupport::exists(twoCover));
  std::size_t coverFiles = 0;
  for (const auto& e : fs::directory_iterator(lib.dir.join("data/covers"))) {
    (void)e;
    ++coverFiles;
  }
  EXPECT_EQ(coverFiles, std::size_t(lib.count("SELECT count(DISTINCT cover) FROM tracks WHERE cover<>''")));

  // The book is found under its new name, with every position and completed mark.
  for (std::string* s : {&chaptersBefore}) {
    std::size_t at;
    while ((at = s->find("Old Book")) != std::string::npos) s->replace(at, 8, "New Book");
  }
  EXPECT_EQ(lib.text(chapters), chaptersBefore);
  EXPECT_EQ(lib.count("SELECT count(*) FROM audiobook_chapters WHERE book_path=?",
                      {val(lib.books + "/New Book")}),
            2);

  // A second scan finds nothing more to do.
  ASSERT_TRUE(lib.scan());
  st = lib.scanner->GetStatus();
  EXPECT_EQ(st.Moved, 0);
  EXPECT_EQ(st.Updated, 0);
}

TEST(Moves, PairsEachRowOnceAndPrefersTheSameName) {
  using musicscanner::MoveCandidate;
  const std::vector<MoveCandidate> vanished = {
      {1, "/m/X/a.mp3", 10, "h"}, {2, "/m/X/b.mp3", 10, "h"}, {3, "/m/c.mp3", 10, "h"},
      {4, "/m/d.mp3", 10, ""},    {5, "/m/e.mp3", 11, "h"}};
  const std::vector<MoveCandidate> added = {
      {11, "/m/Z/b.mp3", 10, "h"}, {12, "/m/Z/a.mp3", 10, "h"}, {13, "/m/d.mp3x", 10, ""}};
  auto pairs = musicscanner::pairMoves(vanished, added);
  std::sort(pairs.begin(), pairs.end());
  // a and b find their own names; c finds nothing left; no hash or another size never pairs.
  EXPECT_EQ(pairs, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 0}}));
}

}  // namespace
