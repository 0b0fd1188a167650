/*
 * Checks how stored audio and covers reach a client over HTTP: byte ranges, conditional requests,
 * content types, error replies and the release of file descriptors. Apart from a table test of the
 * container mapping, the tests share a fixture that starts the application on a loopback port. A
 * typical test writes a file, stores its path through an insert helper, builds a URL from the
 * returned row id and compares the reply. The last test fills the database with a real scan
 * instead. Rows may name files that do not exist, which is how the error cases are made.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "musicdb/database.hpp"
#include "musiclib/library.hpp"
#include "musicscanner/scanner.hpp"
#include "musicweb/app.hpp"
#include "musicweb/conditional.hpp"
#include "musicweb/media_handlers.hpp"
#include "musicweb/server.hpp"
#include "support/http_client.hpp"
#include "support/support.hpp"
#include "support/web_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpHeaders;
using testsupport::HttpResponse;

constexpr std::int64_t kModTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// The fixed seed gives the same bytes on every run, so a failing comparison can be repeated. Each
// value keeps the low 8 bits of one generator step, so NUL and line-end bytes can occur and would
// expose a body treated as text.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Must run after the file is written, since writing sets the time to now. The nanoseconds are zero
// because HTTP dates count whole seconds, so the file time and its formatted date agree exactly. A
// failed assertion leaves only this helper, not the calling test.
void setModTime(const std::string& path, std::int64_t t) {
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// How many descriptors of this process are open on path (the server runs in-process).
int openCount(const std::string& path) {
  // The link text is compared as a whole, so path has to be absolute and free of symbolic links,
  // as the kernel reports it.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between listing it and reading its link. The error overload then
    // returns an empty path, which matches nothing, instead of throwing.
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

// The whole application over loopback HTTP on a fresh database.
class MediaServer : public ::testing::Test, protected testsupport::WebApp {
 protected:
  void SetUp() override {
    cfg.Libraries = {dir.join("music")};
    cfg.AudiobookLibraries = {dir.join("books")};
    ASSERT_NO_FATAL_FAILURE(start());
  }

  // Stores 0 for size and times, so the lengths and dates that tests expect in a reply can only
  // come from the file itself. The file is not checked here. A failed insert is reported and gives
  // id 0, because a function with a return value cannot use the ASSERT macros.
  std::int64_t insertTrack(const std::string& path, const std::string& container,
                           const std::string& coverPath = "") {
    auto r = db->exec({},
                      "INSERT INTO tracks(path,filename,container,size,modified_at,added_at,cover) "
                      "VALUES(?,?,?,0,0,0,?)",
                      {musicdb::val(path), musicdb::val(core::baseName(path)),
                       musicdb::val(container), musicdb::val(coverPath)});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->lastInsertId : 0;
  }

  std::int64_t insertChapter(const std::string& path, const std::string& container,
                             const std::string& coverPath = "") {
    auto r =
        db->exec({},
                 "INSERT INTO audiobook_chapters(path,filename,book_path,book_title,title,"
                 "container,size,modified_at,cover) VALUES(?,?,'book','Book','Kapitel',?,0,0,?)",
                 {musicdb::val(path), musicdb::val(core::baseName(path)), musicdb::val(container),
                  musicdb::val(coverPath)});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->lastInsertId : 0;
  }

  HttpResponse get(const std::string& target, const HttpHeaders& headers = {}) {
    return testsupport::httpRequest(port, "GET", target, headers);
  }
};

// The container name is compared as a whole and without regard to case. The comma-separated list
// starting with mov is not split, and a trailing blank is not trimmed, so both fall to the generic
// binary type.
TEST(AudioMIME, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"mp3", "audio/mpeg"},
      {"MP3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"Opus", "audio/ogg"},
      {"wav", "audio/wav"},
      {"flac", "audio/flac"},
      {"mov", "audio/mp4"},
      {"mov,mp4,m4a,3gp,3g2,mj2", "application/octet-stream"},
      {"matroska", "application/octet-stream"},
      {"aac", "application/octet-stream"},
      {"mp3 ", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [container, want] : cases) {
    SCOPED_TRACE(container);
    EXPECT_EQ(musicweb::audioMIME(container), want);
  }
}

TEST_F(MediaServer, RangesAndConditions) {
  const std::string content = randomBytes(1000, 1);
  const std::string path = dir.join("music/a.mp3");
  testsupport::writeFile(path, content);
  setModTime(path, kModTime);
  const auto id = std::to_string(insertTrack(path, "mp3"));
  const std::string lastModified = musicweb::formatHTTPDate(kModTime);
  const std::string target = "/stream/" + id;

  struct Case {
    const char* name;
    HttpHeaders headers;
    int status;
    std::string contentRange;  // "" means: no such header
    std::string body;
  };
  // The suffix -500 starts at 1000 - 500 = 500, and 0-99 with 50-149 join to 0-149, 150 bytes. Two
  // full ranges ask for 2000 bytes, more than the file, so the whole file goes out with 200
  // although merging them would give 0-999. If-None-Match makes If-Modified-Since irrelevant; as
  // no entity tag is sent, "x" cannot match while * does. An If-Range date one second off turns
  // the range request into a full reply.
  const Case cases[] = {
      {"plain", {}, 200, "", content},
      {"from zero", {{"Range", "bytes=0-"}}, 206, "bytes 0-999/1000", content},
      {"closed", {{"Range", "bytes=100-199"}}, 206, "bytes 100-199/1000", content.substr(100, 100)},
      {"open", {{"Range", "bytes=990-"}}, 206, "bytes 990-999/1000", content.substr(990)},
      {"suffix", {{"Range", "bytes=-500"}}, 206, "bytes 500-999/1000", content.substr(500)},
      {"overlapping merged",
       {{"Range", "bytes=0-99,50-149"}},
       206,
       "bytes 0-149/1000",
       content.substr(0, 150)},
      {"more than the file", {{"Range", "bytes=0-999,0-999"}}, 200, "", content},
      {"beyond the end",
       {{"Range", "bytes=1000-2000"}},
       416,
       "bytes */1000",
       "invalid range: failed to overlap\n"},
      {"malformed", {{"Range", "bytes=x-y"}}, 416, "", "invalid range\n"},
      {"too many ranges",
       {{"Range",
         [] {
           // Builds 201 one-byte ranges: 0-0, 3-3 and so on up to 600-600. They lie two bytes
           // apart and add up to 201 bytes, so neither merging nor the size rule explains the full
           // reply: it is their number that makes the server ignore the header.
           std::string h = "bytes=0-0";
           for (int i = 1; i <= 200; ++i)
             h += "," + std::to_string(i * 3) + "-" + std::to_string(i * 3);
           return h;
         }()}},
       200,
       "",
       content},
      {"modified since equal", {{"If-Modified-Since", lastModified}}, 304, "", ""},
      {"modified since older",
       {{"If-Modified-Since", musicweb::formatHTTPDate(kModTime - 60)}},
       200,
       "",
       content},
      {"none-match hides modified since",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", lastModified}},
       200,
       "",
       content},
      {"none-match star", {{"If-None-Match", "*"}}, 304, "", ""},
      {"unmodified since older",
       {{"If-Unmodified-Since", musicweb::formatHTTPDate(kModTime - 60)}},
       412,
       "",
       ""},
      {"if-range matching",
       {{"Range", "bytes=100-199"}, {"If-Range", lastModified}},
       206,
       "bytes 100-199/1000",
       content.substr(100, 100)},
      {"if-range stale",
       {{"Range", "bytes=100-199"}, {"If-Range", musicweb::formatHTTPDate(kModTime - 1)}},
       200,
       "",
       content},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = get(target, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Range"), c.contentRange);
    EXPECT_EQ(r.body, c.body);
    // Expected with each status in the table, also 304, 412 and 416.
    EXPECT_EQ(r.header("Last-Modified"), lastModified);
    EXPECT_FALSE(r.hasHeader("Etag"));
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.header("Content-Type"), "audio/mpeg");
      EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    }
    if (c.status == 416) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(MediaServer, SeveralRangesAsMultipart) {
  const std::string content = randomBytes(1000, 2);
  const std::string path = dir.join("music/b.ogg");
  testsupport::writeFile(path, content);
  const auto id = std::to_string(insertTrack(path, "ogg"));
  // The ranges are apart and in descending order. They are neither merged nor sorted: the parts
  // come back as asked, 500-599 first. The blank after the comma is accepted.
  const auto r = get("/stream/" + id, {{"Range", "bytes=500-599, 0-9"}});
  ASSERT_EQ(r.status, 206);
  const std::string type = r.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The server picks the boundary, so it is read from the header before the expected body can be
  // put together.
  const std::string b = type.substr(prefix.size());
  // Each part repeats the audio type and names its own range, then a blank line and the raw bytes
  // follow. The closing delimiter has two extra dashes.
  const std::string want =
      "--" + b + "\r\nContent-Range: bytes 500-599/1000\r\nContent-Type: audio/ogg\r\n\r\n" +
      content.substr(500, 100) + "\r\n--" + b +
      "\r\nContent-Range: bytes 0-9/1000\r\nContent-Type: audio/ogg\r\n\r\n" +
      content.substr(0, 10) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(want.size()));
  EXPECT_FALSE(r.hasHeader("Content-Range"));
}

TEST_F(MediaServer, ContentTypeByContainer) {
  const std::pair<const char*, const char*> cases[] = {
      {"MP3", "audio/mpeg"},
      {"opus", "audio/ogg"},
      {"mov", "audio/mp4"},
      {"flac", "audio/flac"},
      {"matroska", "application/octet-stream"},
      {"aac", "application/octet-stream"},
  };
  int n = 0;
  for (const auto& [container, want] : cases) {
    SCOPED_TRACE(container);
    // The file name has no extension, so the type can only come from the container column.
    const std::string path = dir.join("music/t" + std::to_string(++n));
    testsupport::writeFile(path, "audio");
    const auto r = get("/stream/" + std::to_string(insertTrack(path, container)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), want);
    EXPECT_EQ(r.body, "audio");
  }
}

TEST_F(MediaServer, NotFoundCases) {
  const std::string kept = dir.join("music/kept.mp3");
  const std::string gone = dir.join("music/gone.mp3");
  testsupport::writeFile(kept, "x");
  testsupport::writeFile(gone, "y");
  const auto keptID = insertTrack(kept, "mp3");
  const auto goneID = insertTrack(gone, "mp3");
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  const auto chapterID = insertChapter(dir.join("books/c1.mp3"), "mp3");
  // A folder named by the database is not a file to send.
  const auto folderID = insertTrack(dir.join("music"), "mp3");

  // The routes answer alike whether the id is no number, is too large for 64 bits (the limit is
  // 9223372036854775807), has no row, or names a row without a usable file.
  const std::string cases[] = {
      "/stream/abc",
      "/stream/99999999999999999999",
      "/stream/12345",
      "/stream/" + std::to_string(goneID),
      "/stream/" + std::to_string(folderID),
      "/audiobook-stream/" + std::to_string(chapterID),  // the chapter's file does not exist
      "/audiobook-stream/" + std::to_string(keptID + 1000),
      "/cover/" + std::to_string(keptID),  // no cover
      "/audiobook-cover/x",
  };
  for (const auto& target : cases) {
    SCOPED_TRACE(target);
    const auto r = get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_FALSE(r.hasHeader("Cache-Control"));
  }
  // The id is only ever looked up: a track id is no chapter id.
  EXPECT_EQ(get("/stream/" + std::to_string(keptID)).status, 200);
  // Even if a chapter happens to have the same number, its file c1.mp3 was never written. A reply
  // of 200 would mean that the track's file was sent through the chapter route.
  EXPECT_EQ(get("/audiobook-stream/" + std::to_string(keptID)).status, 404);
}

TEST_F(MediaServer, Covers) {
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + randomBytes(300, 3);
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + randomBytes(100, 4);
  struct Case {
    const char* name;
    std::string file;  // written unless empty
    std::string content;
    bool remove = false;  // the file is gone again before the request
    int status;
    std::string type;
  };
  // A known extension decides first: 1.jpg is sent as JPEG though its content is text. With an
  // unknown extension or none, the first bytes decide. The HTML sample comes back as plain text,
  // so a browser does not run a script kept in a cover file.
  const Case cases[] = {
      {"jpeg by name", "covers/1.jpg", "not even a jpeg", false, 200, "image/jpeg"},
      {"sniffed png", "covers/2.img", png, false, 200, "image/png"},
      {"sniffed jpeg without extension", "covers/3", jpeg, false, 200, "image/jpeg"},
      {"plain text is never markup", "covers/4.dat", "<html><script>x</script>", false, 200,
       "text/plain; charset=utf-8"},
      {"deleted", "covers/5.jpg", jpeg, true, 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string coverPath = dir.join(c.file);
    std::filesystem::create_directories(dir.join("covers"));
    testsupport::writeFile(coverPath, c.content);
    setModTime(coverPath, kModTime);
    const std::string audio = dir.join(std::string("music/") + c.name);
    testsupport::writeFile(audio, "a");
    const auto trackID = insertTrack(audio, "mp3", coverPath);
    // This audio path is never written; a cover is served without needing the audio file.
    const auto chapterID = insertChapter(audio + ".chapter", "mp3", coverPath);
    if (c.remove) {
      ASSERT_EQ(::unlink(coverPath.c_str()), 0);
    }
    for (const std::string& target :
         {"/cover/" + std::to_string(trackID), "/audiobook-cover/" + std::to_string(chapterID)}) {
      SCOPED_TRACE(target);
      const auto r = get(target);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.header("Content-Type"), c.type);
      if (c.status == 200) {
        EXPECT_EQ(r.body, c.content);
        // 86400 seconds are one day. The error branch below expects no such header, so a missing
        // cover is not remembered for that long.
        EXPECT_EQ(r.header("Cache-Control"), "public,max-age=86400");
        EXPECT_EQ(r.header("Last-Modified"), musicweb::formatHTTPDate(kModTime));
        // Covers are cacheable, and a revalidation costs no body.
        const auto again = get(target, {{"If-Modified-Since", r.header("Last-Modified")}});
        EXPECT_EQ(again.status, 304);
      } else {
        EXPECT_EQ(r.body, "404 page not found\n");
        EXPECT_FALSE(r.hasHeader("Cache-Control"));
        EXPECT_FALSE(r.hasHeader("Last-Modified"));
      }
    }
  }
}

TEST_F(MediaServer, UnreadableCoverIsForbidden) {
  // Permission bits do not stop root, so the open would succeed and no 403 could appear.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string coverPath = dir.join("secret.jpg");
  testsupport::writeFile(coverPath, "x");
  // Mode 0 takes away reading for the owner too. The file can still be deleted at cleanup, which
  // needs write permission on the folder only.
  ASSERT_EQ(::chmod(coverPath.c_str(), 0), 0);
  const std::string audio = dir.join("music/a.mp3");
  testsupport::writeFile(audio, "a");
  const auto r = get("/cover/" + std::to_string(insertTrack(audio, "mp3", coverPath)));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "403 Forbidden\n");
  EXPECT_FALSE(r.hasHeader("Cache-Control"));
}

TEST_F(MediaServer, ClientLeavingMidStreamClosesTheFile) {
  const std::string path = dir.join("music/big.flac");
  // 32 << 20 is 33554432 bytes, far more than socket buffers usually take, so the server is still
  // sending when the client leaves.
  testsupport::writeFile(path, randomBytes(32 << 20, 5));
  const auto id = std::to_string(insertTrack(path, "flac"));
  {
    testsupport::RawConn conn(port);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send("GET /stream/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    char buf[4096];
    // Waiting for the first bytes makes sure the file has been opened; counted earlier, the result
    // could still be 0.
    ASSERT_GT(::read(conn.fd(), buf, sizeof buf), 0);  // the reply has started
    EXPECT_EQ(openCount(path), 1);
  }  // the client goes away with most of the file unsent
  // A sender notices a closed connection only at a later write, so the count is polled, at most
  // 500 times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && openCount(path) > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(openCount(path), 0);
  // The server goes on serving, and the file is closed after a complete reply as well.
  const auto r = get("/stream/" + id, {{"Range", "bytes=-10"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), 10u);
  EXPECT_EQ(openCount(path), 0);
}

// End to end: a file made by ffmpeg, imported by a real scan, then streamed with its cover.
TEST_F(MediaServer, ScannedTrackStreamsWithItsCover) {
  std::filesystem::create_directories(dir.join("music"));
  const std::string mp3 = dir.join("music/tagged.mp3");
  // Makes half a second of a 440 Hz tone and a single red 64x64 frame, attached as the ID3 cover
  // picture. The quotes keep blanks in the temporary path from splitting the argument.
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
      "sine=frequency=440:sample_rate=22050:duration=0.5 -f lavfi -i color=c=red:s=64x64:d=0.1 "
      "-frames:v 1 -map 0:a -map 1:v -c:a libmp3lame -b:a 32k -c:v mjpeg -id3v2_version 3 "
      "-disposition:v attached_pic -metadata title=Lied '" +
      mp3 + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "ffmpeg could not make the test media";
  ASSERT_TRUE(scanner->Run({}));
  auto tracks = lib->List({}, "", "", "");
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 1u);
  const auto& t = tracks->front();
  const auto r = get("/stream/" + std::to_string(t.ID));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(r.body, testsupport::readFile(mp3));
  ASSERT_FALSE(t.Cover.empty());
  const auto c = get("/cover/" + std::to_string(t.ID));
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(c.body, testsupport::readFile(t.Cover));
}

}  // namespace
