#pragma once
// Test data for the scan benchmark: a music tree of small audio files laid out
// artist/album/track, and a database whose rows already match them.
//
// Unchanged-library trees are built from hard links: every file of one artist is a link to
// that artist's own copy of one short MP3. The walk examines each name like any other file
// (same size, same modification time), while the disk holds only one copy per artist, so even
// 100,000 files take seconds to lay out and no real space.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "musicdb/database.hpp"
#include "musicmeta/subprocess.hpp"

namespace scanbench {

namespace fs = std::filesystem;

// makeClip writes one MP3 to path with the real ffmpeg: a tone of seconds10ths tenths of a
// second, tags, and an embedded square cover picture of coverPixels a side (none for 0).
inline void makeClip(const std::string& path, int seconds10ths = 5, int coverPixels = 800) {
  std::string dur = std::to_string(seconds10ths / 10) + "." + std::to_string(seconds10ths % 10);
  std::vector<std::string> args = {
      "-nostdin", "-hide_banner", "-loglevel",
      "error",    "-y",           "-f",
      "lavfi",    "-i",           "sine=frequency=440:sample_rate=22050:duration=" + dur};
  if (coverPixels > 0) {
    const std::string side = std::to_string(coverPixels);
    for (const std::string& a :
         {std::string("-f"), std::string("lavfi"), std::string("-i"),
          "color=c=green:s=" + side + "x" + side + ":d=0.1", std::string("-map"),
          std::string("0:a"), std::string("-map"), std::string("1:v"), std::string("-frames:v"),
          std::string("1"), std::string("-c:v"), std::string("mjpeg"),
          std::string("-disposition:v"), std::string("attached_pic")}) {
      args.push_back(a);
    }
  }
  for (const char* a : {"-c:a", "libmp3lame", "-b:a", "32k", "-id3v2_version", "3", "-metadata",
                        "title=Bench", "-metadata", "artist=Bench", "-metadata", "album=Bench"}) {
    args.push_back(a);
  }
  args.push_back(path);
  auto r = musicmeta::runProgram({}, "ffmpeg", args);
  if (!r.status) throw std::runtime_error("ffmpeg: " + r.output);
}

// trackPath names file i of a tree: 100 tracks per album, 10 albums per artist.
inline std::string trackPath(const std::string& root, int i) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "/Artist %04d/Album %02d/%03d Track.mp3", i / 1000,
                (i / 100) % 10, i % 100);
  return root + buf;
}

// makeLinkedTree lays out n files below root (hard links, see above) and returns their paths.
inline std::vector<std::string> makeLinkedTree(const std::string& root, int n,
                                               const std::string& clip) {
  std::vector<std::string> paths;
  paths.reserve(std::size_t(n));
  std::string source;
  for (int i = 0; i < n; ++i) {
    std::string p = trackPath(root, i);
    fs::create_directories(fs::path(p).parent_path());
    if (i % 1000 == 0) {  // one copy per artist keeps each inode far below the link limit
      fs::copy_file(clip, p, fs::copy_options::overwrite_existing);
      source = p;
    } else {
      fs::create_hard_link(source, p);
    }
    paths.push_back(std::move(p));
  }
  return paths;
}

// makeCopiedTree lays out n independent copies of clip (for first scans).
inline std::vector<std::string> makeCopiedTree(const std::string& root, int n,
                                               const std::string& clip) {
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    std::string p = trackPath(root, i);
    fs::create_directories(fs::path(p).parent_path());
    fs::copy_file(clip, p, fs::copy_options::overwrite_existing);
    paths.push_back(std::move(p));
  }
  return paths;
}

// storeMatchingRows writes one track row per path with the file's size and modification
// second, so that a scan finds every file unchanged.
inline void storeMatchingRows(musicdb::Database& db, const std::vector<std::string>& paths) {
  auto s = db.transaction({}, [&](musicdb::Database::Tx& tx) -> core::Status {
    for (const auto& p : paths) {
      struct stat st{};
      if (::stat(p.c_str(), &st) != 0) return core::fail(core::Error::fromErrno("stat " + p, errno));
      std::string name = fs::path(p).filename();
      auto r = tx.exec(
          "INSERT INTO tracks(path,filename,title,artist,album_artist,album,size,modified_at,"
          "added_at) VALUES(?,?,?,?,?,?,?,?,?)",
          {musicdb::val(p), musicdb::val(name), musicdb::val(name), musicdb::val("Bench"),
           musicdb::val("Bench"), musicdb::val("Bench"), musicdb::val(std::int64_t(st.st_size)),
           musicdb::val(std::int64_t(st.st_mtim.tv_sec)), musicdb::val(1700000000)});
      if (!r) return core::fail(r.error());
    }
    return core::ok();
  });
  if (!s) throw std::runtime_error("store rows: " + s.error().message());
}

}  // namespace scanbench
