#include "musicwatch/watcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "logging/store.hpp"
#include "musicdb/database.hpp"
#include "support/media.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using musicdb::val;

// A library watched by a Watcher (settling after 400 ms unless told otherwise): music and book folders, a database
// (inside the music folder, as a careless set-up would have it), a scanner, a log kept in memory.
struct Watched {
  testsupport::TempDir dir;
  std::string music = dir.join("music");
  std::shared_ptr<logging::Store> log = logging::NewStore(100);
  std::unique_ptr<musicdb::Database> db;
  config::Config cfg;
  std::unique_ptr<musicscanner::Scanner> scanner;
  std::unique_ptr<musicwatch::Watcher> watcher;

  explicit Watched(musicwatch::Options opts = {.settle = 400ms}) {
    fs::create_directories(music + "/Sub");
    fs::create_directories(dir.join("books"));
    cfg.DatabasePath = music + "/data/library.db";
    cfg.Libraries = {music};
    cfg.AudiobookLibraries = {dir.join("books")};
    cfg.FFprobePath = "ffprobe";
    cfg.FFmpegPath = "ffmpeg";
    db = std::move(*musicdb::Open(cfg.DatabasePath));
    logging::Logger logger(
        logging::NewHandler(logging::NewTextHandler(std::make_shared<logging::StdoutWriter>()), log));
    scanner = std::make_unique<musicscanner::Scanner>(*db, cfg.Clone(), logger);
    watcher = std::make_unique<musicwatch::Watcher>(*scanner, logger, opts);
  }
  ~Watched() { watcher->Stop(); }

  void start() {
    ASSERT_TRUE(watcher->Start(cfg));
    // The watches are set up on the watcher's thread.
    waitUntil([&] { return watcher->Watches() >= 3; });  // music, music/Sub, books
  }
  std::int64_t count(const std::string& sql, std::initializer_list<musicdb::Value> params = {}) {
    std::int64_t n = -1;
    (void)db->queryRow({}, sql, params, [&](const musicdb::Row& r) -> core::Status {
      n = r.int64(0);
      return core::ok();
    });
    return n;
  }
  bool logged(std::string_view message) {
    for (const auto& e : log->List(0)) {
      if (e.Message.starts_with(message)) return true;
    }
    return false;
  }
  // Waits until the watcher's scans settle down: no scan running and none started for 1.5 s.
  // quiet waits until no scan runs and none has started for two checks in a row: changes seen
  // while a scan ran are read when it ends and start the next one a settling time later.
  void quiet() {
    auto last = watcher->Scans();
    for (int i = 0, calm = 0; i < 600 && calm < 2; ++i) {
      std::this_thread::sleep_for(1500ms);
      const auto now = watcher->Scans();
      calm = !scanner->Running() && now == last ? calm + 1 : 0;
      last = now;
    }
  }
  static void waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(done());
  }
};

void copyMedia(const std::string& name, const std::string& dest) {
  fs::create_directories(fs::path(dest).parent_path());
  fs::copy_file(testsupport::generatedMedia() + "/" + name, dest,
                fs::copy_options::overwrite_existing);
}

TEST(Watcher, BurstOfCopiesGivesOneScanAndMovesKeepTheirRows) {
  Watched w;
  copyMedia("tagged.mp3", w.music + "/Sub/loved.mp3");
  ASSERT_TRUE(w.scanner->Run({}));
  w.db->exec({}, "UPDATE tracks SET favorite=1,play_count=9,playback_position=12.5");
  w.db->exec({}, "INSERT INTO playlists(id,name,created_at) VALUES(1,'p',1)");
  w.db->exec({}, "INSERT INTO playlist_tracks SELECT 1,id,0 FROM tracks");
  const auto id = w.count("SELECT id FROM tracks");
  w.start();

  // Ten copies, a folder made on the way and the loved file moved into it: one scan.
  for (int i = 0; i < 10; ++i) copyMedia("plain.mp3", w.music + "/Copies/" + std::to_string(i) + ".mp3");
  fs::rename(w.music + "/Sub/loved.mp3", w.music + "/Copies/loved.mp3");
  w.quiet();
  EXPECT_EQ(w.watcher->Scans(), 1);
  EXPECT_EQ(w.count("SELECT count(*) FROM tracks"), 11);
  EXPECT_EQ(w.count("SELECT id FROM tracks WHERE path=? AND favorite=1 AND play_count=9 AND "
                    "playback_position=12.5",
                    {val(w.music + "/Copies/loved.mp3")}),
            id);
  EXPECT_EQ(w.count("SELECT track_id FROM playlist_tracks"), id);
  EXPECT_EQ(w.scanner->GetStatus().Moved, 1);
  EXPECT_GE(w.watcher->Watches(), 4u);  // the new folder is watched too

  // The database and its cover pictures live in the music folder: the scan's own writes did not
  // start another scan. A file deleted for real goes with the next one.
  fs::remove(w.music + "/Copies/0.mp3");
  w.quiet();
  EXPECT_EQ(w.watcher->Scans(), 2);
  EXPECT_EQ(w.count("SELECT count(*) FROM tracks"), 10);
}

TEST(Watcher, SlowlyWrittenFileIsTakenOnceItSettles) {
  Watched w({.settle = 1500ms});  // ten times the pause between the writes, for a busy machine
  w.start();
  std::string bytes = testsupport::readFile(testsupport::generatedMedia() + "/plain.flac");
  {
    std::ofstream out(w.music + "/slow.flac", std::ios::binary);
    const std::size_t piece = bytes.size() / 8 + 1;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      out.write(bytes.data() + at, std::streamsize(std::min(piece, bytes.size() - at)));
      out.flush();
      std::this_thread::sleep_for(150ms);  // shorter than the settling time
      EXPECT_EQ(w.watcher->Scans(), 0);
    }
  }
  w.quiet();
  EXPECT_EQ(w.watcher->Scans(), 1);
  EXPECT_EQ(w.count("SELECT size FROM tracks WHERE path=?", {val(w.music + "/slow.flac")}),
            std::int64_t(bytes.size()));
}

TEST(Watcher, ChangeDuringAScanLeadsToExactlyOneMore) {
  Watched w;
  // A probe that takes a second per file, so the change below lands inside the first scan.
  const std::string probe = w.dir.join("slowprobe");
  testsupport::writeFile(probe, "#!/bin/sh\nsleep 1\nexec ffprobe \"$@\"\n");
  ::chmod(probe.c_str(), 0755);
  w.cfg.FFprobePath = probe;
  w.scanner->SetConfig(w.cfg);
  w.start();
  copyMedia("plain.mp3", w.music + "/a.mp3");
  Watched::waitUntil([&] { return w.scanner->Running(); });
  copyMedia("plain.ogg", w.music + "/b.ogg");
  copyMedia("plain.flac", w.music + "/c.flac");
  // The button's scan meanwhile is refused: one scan at a time.
  EXPECT_FALSE(w.scanner->Run({}));
  w.quiet();
  EXPECT_EQ(w.watcher->Scans(), 2);
  EXPECT_EQ(w.count("SELECT count(*) FROM tracks"), 3);
}

TEST(Watcher, WatchLimitIsReportedOnceAndThePeriodicScanGoesOn) {
  Watched w({.settle = 400ms, .maxWatches = 1});
  w.cfg.ScanInterval = std::int64_t(700) * 1'000'000;  // 0.7 s
  ASSERT_TRUE(w.watcher->Start(w.cfg));
  Watched::waitUntil([&] { return w.logged("folder watch limit reached"); });
  EXPECT_EQ(w.watcher->Watches(), 1u);
  // Sub is not watched: the file is found by the periodic scan.
  copyMedia("plain.mp3", w.music + "/Sub/late.mp3");
  Watched::waitUntil([&] { return w.count("SELECT count(*) FROM tracks") == 1; });
  int warnings = 0;
  for (const auto& e : w.log->List(0)) warnings += e.Message.starts_with("folder watch limit");
  EXPECT_EQ(warnings, 1);

  // Without an interval there is no periodic scan.
  w.cfg.ScanInterval = 0;
  w.scanner->SetConfig(w.cfg);
  w.watcher->SetConfig(w.cfg);
  std::this_thread::sleep_for(300ms);
  const auto scans = w.watcher->Scans();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(w.watcher->Scans(), scans);
}

}  // namespace
