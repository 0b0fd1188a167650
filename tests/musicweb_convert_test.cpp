// Converted streams: the stream routes with ?format=, and sendConverted as other interfaces
// call it, over loopback HTTP with the real ffmpeg, the output checked with ffprobe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "logging/store.hpp"
#include "musicmeta/convert.hpp"
#include "musicmeta/subprocess.hpp"
#include "musicweb/converted.hpp"
#include "musicweb/media_handlers.hpp"
#include "musicweb/server.hpp"
#include "support/http_client.hpp"
#include "support/support.hpp"
#include "support/web_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpResponse;

void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = musicmeta::runProgram({}, "ffmpeg", all);
  ASSERT_TRUE(r.status) << r.status.error().message() << r.output;
}

struct Probed {
  std::string codec;
  double duration = 0;
  double bitRate = 0;  // bits per second of the whole file
};

// probe reads what ffprobe says of the bytes in body.
Probed probe(const std::string& dir, const std::string& body) {
  static std::atomic<int> n{0};
  const std::string path = dir + "/probe" + std::to_string(n++);
  testsupport::writeFile(path, body);
  auto r =
      musicmeta::runProgram({}, "ffprobe",
                            {"-v", "error", "-show_entries",
                             "format=duration,bit_rate:stream=codec_name", "-of", "json", path});
  Probed p;
  if (!r.status) return p;
  auto v = boost::json::parse(r.output);
  const auto& streams = v.at("streams").as_array();
  if (!streams.empty()) p.codec = streams[0].at("codec_name").as_string().c_str();
  const auto& f = v.at("format").as_object();
  if (auto* d = f.if_contains("duration")) p.duration = std::atof(d->as_string().c_str());
  if (auto* b = f.if_contains("bit_rate")) p.bitRate = std::atof(b->as_string().c_str());
  return p;
}

// ffmpegChildren returns the ids of this process's ffmpeg children (zombies included).
std::set<pid_t> ffmpegChildren() {
  std::set<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == self && line.substr(open + 1, close - open - 1) == "ffmpeg") {
      out.insert(std::stoi(name));
    }
  }
  return out;
}

bool waitNoChildren(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ffmpegChildren().empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ffmpegChildren().empty();
}

// The media every test here uses, made once: a 6 s tone as AIFF (a file the browser can't
// play), a long one for streams that must stay open, and a file that is no audio.
struct Media {
  testsupport::TempDir dir;
  std::string aiff, wma, longFile, corrupt;
  Media() {
    aiff = dir.join("tone.aiff");
    wma = dir.join("tone.wma");
    longFile = dir.join("long.flac");
    corrupt = dir.join("corrupt.mp3");
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=6", "-c:a",
            "pcm_s16be", aiff});
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100:duration=6", "-c:a", "wmav2",
            "-b:a", "64k", wma});
    ffmpeg({"-f", "lavfi", "-i", "anoisesrc=d=120:c=pink:r=22050", "-c:a", "flac", longFile});
    testsupport::writeFile(corrupt, "this is not audio\n");
  }
};

const Media& media() {
  static const Media m;
  return m;
}

class Converted : public ::testing::Test, protected testsupport::WebApp {
 protected:
  void startWith(musicmeta::ConversionLimits limits = {}) {
    musicweb::Options o;
    o.conversions = limits;
    ASSERT_NO_FATAL_FAILURE(start(std::move(o)));
  }

  std::int64_t insertTrack(const std::string& path, const std::string& container, double duration) {
    auto r = db->exec({},
                      "INSERT INTO tracks(path,filename,container,size,modified_at,added_at,"
                      "duration) VALUES(?,?,?,0,0,0,?)",
                      {musicdb::val(path), musicdb::val(core::baseName(path)),
                       musicdb::val(container), musicdb::val(duration)});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->lastInsertId : 0;
  }

  std::int64_t insertChapter(const std::string& path, double duration) {
    auto r =
        db->exec({},
                 "INSERT INTO audiobook_chapters(path,filename,book_path,book_title,title,"
                 "container,size,modified_at,duration) "
                 "VALUES(?,?,'book','Book','Kapitel','aiff',0,0,?)",
                 {musicdb::val(path), musicdb::val(core::baseName(path)), musicdb::val(duration)});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->lastInsertId : 0;
  }

  HttpResponse get(const std::string& target) {
    return testsupport::httpRequest(port, "GET", target);
  }

  void TearDown() override {
    stop();
    EXPECT_TRUE(waitNoChildren(5s)) << "an ffmpeg outlived its stream";
  }
};

TEST(ConvertArgs, BitRatesAndSeek) {
  const std::pair<int, int> rates[] = {{0, 128},   {-5, 128},  {1, 64},    {80, 64},   {81, 96},
                                       {128, 128}, {160, 128}, {161, 192}, {300, 320}, {9999, 320}};
  for (const auto& [asked, want] : rates) {
    SCOPED_TRACE(asked);
    EXPECT_EQ(musicmeta::nearestBitRate(asked), want);
  }
  musicmeta::ConvertSpec s{"/m/-x.aiff", musicmeta::AudioFormat::MP3, 192, 12.5};
  const auto a = musicmeta::convertArgs(s);
  const auto at = [&](std::string_view v) { return std::find(a.begin(), a.end(), v) - a.begin(); };
  EXPECT_EQ(a[at("-ss") + 1], "12.500");
  EXPECT_LT(at("-ss"), at("-i"));  // a seek of the input, not a cut of the output
  EXPECT_EQ(a[at("-i") + 1], "file:/m/-x.aiff");
  EXPECT_EQ(a[at("-c:a") + 1], "libmp3lame");
  EXPECT_EQ(a[at("-b:a") + 1], "192k");
  EXPECT_EQ(a.back(), "pipe:1");
  EXPECT_NE(std::find(a.begin(), a.end(), "-nostdin"), a.end());
  s.offset = 0;
  const auto b = musicmeta::convertArgs(s);
  EXPECT_EQ(std::find(b.begin(), b.end(), "-ss"), b.end());
}

TEST_F(Converted, PageRoutesConvertToOpusAndStartLater) {
  ASSERT_NO_FATAL_FAILURE(startWith());
  const auto& m = media();
  const auto track = std::to_string(insertTrack(m.aiff, "aiff", 6));
  const auto wma = std::to_string(insertTrack(m.wma, "asf", 6));
  const auto chapter = std::to_string(insertChapter(m.aiff, 6));

  struct Case {
    std::string target;
    const char* type;
    const char* codec;
    double duration;
  };
  const Case cases[] = {
      {"/stream/" + track + "?format=opus", "audio/ogg", "opus", 6},
      {"/stream/" + wma + "?format=opus", "audio/ogg", "opus", 6},
      {"/stream/" + track + "?format=mp3", "audio/mpeg", "mp3", 6},
      {"/stream/" + track + "?format=opus&t=4", "audio/ogg", "opus", 2},
      {"/stream/" + track + "?t=4.25&format=opus", "audio/ogg", "opus", 1.75},
      {"/audiobook-stream/" + chapter + "?format=opus", "audio/ogg", "opus", 6},
      {"/audiobook-stream/" + chapter + "?format=opus&t=3", "audio/ogg", "opus", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = get(c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Accept-Ranges"), "none");
    EXPECT_FALSE(r.hasHeader("Content-Length"));
    EXPECT_GE(r.chunks, 1);
    const Probed p = probe(dir.path(), r.body);
    EXPECT_EQ(p.codec, c.codec);
    EXPECT_NEAR(p.duration, c.duration, 0.15);
    // 128 kbit/s; Opus varies its rate around the goal, MP3 keeps it.
    EXPECT_NEAR(p.bitRate, 128000, c.codec == std::string("mp3") ? 3000 : 40000);
  }

  // Without a format the route sends the stored file as it always has.
  const auto raw = get("/stream/" + track + "?t=4");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(raw.body, testsupport::readFile(m.aiff));
}

TEST_F(Converted, BadFormatOrStartTime) {
  ASSERT_NO_FATAL_FAILURE(startWith());
  const auto& m = media();
  const auto track = "/stream/" + std::to_string(insertTrack(m.aiff, "aiff", 6));
  const auto corrupt = "/stream/" + std::to_string(insertTrack(m.corrupt, "mp3", 6));
  const auto gone = "/stream/" + std::to_string(insertTrack(dir.join("missing.aiff"), "aiff", 6));
  struct Case {
    std::string target;
    int status;
    const char* body;
  };
  const char* badFormat = "Unbekanntes Format: erlaubt sind opus und mp3.\n";
  const char* badTime =
      "Ungültige Startzeit: t ist eine Zahl von Sekunden ab 0 (zum Beispiel 12.5).\n";
  const Case cases[] = {
      {track + "?format=flac", 400, badFormat},
      {track + "?format=", 400, badFormat},
      {track + "?format=OPUS", 400, badFormat},
      {track + "?format=opus&t=-1", 400, badTime},
      {track + "?format=opus&t=abc", 400, badTime},
      {track + "?format=opus&t=1e3", 400, badTime},
      {track + "?format=opus&t=nan", 400, badTime},
      {track + "?format=opus&t=inf", 400, badTime},
      {track + "?format=opus&t=", 400, badTime},
      {track + "?format=opus&t=1.", 400, badTime},
      {track + "?format=opus&t=1.2.3", 400, badTime},
      {track + "?format=opus&t=%201", 400, badTime},
      {track + "?format=opus&t=12345678901", 400, badTime},
      {"/stream/abc?format=opus", 404, "404 page not found\n"},
      {"/stream/999?format=opus", 404, "404 page not found\n"},
      {"/stream/abc?format=wav", 400, badFormat},
      {gone + "?format=opus", 404, "404 page not found\n"},
      {track + "?format=opus&t=6", 416, "Die Startzeit liegt hinter dem Ende der Aufnahme.\n"},
      {track + "?format=mp3&t=100", 416, "Die Startzeit liegt hinter dem Ende der Aufnahme.\n"},
      {corrupt + "?format=opus", 500, "Die Umwandlung ist fehlgeschlagen.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// A machine without the tool: the stream is a clear 500, the log says why.
TEST_F(Converted, MissingToolIsAServerError) {
  cfg.FFmpegPath = dir.join("no-such-ffmpeg");
  logRecords = 100;
  ASSERT_NO_FATAL_FAILURE(startWith());
  const auto id = std::to_string(insertTrack(media().aiff, "aiff", 6));
  const auto r = get("/stream/" + id + "?format=opus");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Die Umwandlung ist fehlgeschlagen.\n");
  int logged = 0;
  for (const auto& e : store->List(0)) logged += e.Level == "WARN" && e.Message == "convert";
  EXPECT_EQ(logged, 1);
}

TEST_F(Converted, ClientLeavingOrServerStoppingEndsTheTool) {
  ASSERT_NO_FATAL_FAILURE(startWith());
  const auto id = std::to_string(insertTrack(media().longFile, "flac", 120));
  for (const char* how : {"after the head", "at once"}) {
    SCOPED_TRACE(how);
    {
      testsupport::RawConn conn(port);
      ASSERT_TRUE(
          conn.send("GET /stream/" + id + "?format=mp3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      if (std::string(how) == "after the head") {
        // Read the first bytes only: the tool then waits on the full pipe.
        char buf[512];
        ASSERT_GT(::recv(conn.fd(), buf, sizeof buf, 0), 0);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(ffmpegChildren().size(), 1u);
      }
    }
    EXPECT_TRUE(waitNoChildren(3s)) << "ffmpeg still there after its client left";
  }

  // An HTTP/1.0 client gets the body up to the end of the connection.
  const auto shortId = std::to_string(insertTrack(media().aiff, "aiff", 6));
  {
    testsupport::RawConn conn(port);
    ASSERT_TRUE(conn.send("GET /stream/" + shortId + "?format=opus HTTP/1.0\r\n\r\n"));
    const auto r = conn.readResponse(10s);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.hasHeader("Transfer-Encoding"));
    EXPECT_TRUE(r.closed);
    EXPECT_NEAR(probe(dir.path(), r.body).duration, 6, 0.15);
  }
  EXPECT_TRUE(waitNoChildren(3s));

  // A server that stops while a stream is open ends its tool too.
  testsupport::RawConn conn(port);
  ASSERT_TRUE(conn.send("GET /stream/" + id + "?format=opus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  char buf[512];
  ASSERT_GT(::recv(conn.fd(), buf, sizeof buf, 0), 0);
  stop();
  EXPECT_TRUE(waitNoChildren(3s)) << "ffmpeg still there after the server stopped";
}

TEST_F(Converted, ConcurrentConversionsWaitForASlotThenFail) {
  ASSERT_NO_FATAL_FAILURE(startWith({.running = 1, .waiting = 2, .wait = 400ms}));
  const auto& m = media();
  const auto longId = std::to_string(insertTrack(m.longFile, "flac", 120));
  const auto shortId = std::to_string(insertTrack(m.aiff, "aiff", 6));
  const std::string request =
      "GET /stream/" + longId + "?format=opus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  auto holder = std::make_unique<testsupport::RawConn>(port);
  ASSERT_TRUE(holder->send(request));
  char buf[256];
  ASSERT_GT(::recv(holder->fd(), buf, sizeof buf, 0), 0);  // it has the one slot

  // Two more wait the whole time and fail after it; a third beyond the waiting room fails at
  // once.
  const auto began = std::chrono::steady_clock::now();
  auto a =
      std::async(std::launch::async, [&] { return get("/stream/" + shortId + "?format=opus"); });
  auto b =
      std::async(std::launch::async, [&] { return get("/stream/" + shortId + "?format=mp3"); });
  std::this_thread::sleep_for(100ms);
  const auto c = get("/audiobook-stream/1?format=opus");  // no such chapter: never waits
  EXPECT_EQ(c.status, 404);
  for (auto* f : {&a, &b}) {
    const auto r = f->get();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "Zu viele Umwandlungen gleichzeitig. Bitte gleich noch einmal versuchen.\n");
    EXPECT_EQ(r.header("Retry-After"), "5");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);

  // One that waits gets the slot the moment the holder leaves.
  auto d =
      std::async(std::launch::async, [&] { return get("/stream/" + shortId + "?format=opus"); });
  std::this_thread::sleep_for(100ms);
  holder.reset();
  const auto r = d.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(probe(dir.path(), r.body).codec, "opus");
}

// sendConverted as another interface calls it: MP3 at a chosen rate with an estimated length,
// which the body keeps exactly (filled up or cut), on one kept-alive connection.
TEST_F(Converted, EstimatedLengthIsKeptExactly) {
  ASSERT_NO_FATAL_FAILURE(openDatabase());
  lib = std::make_unique<musiclib::Service>(*db);
  log = std::make_unique<logging::Logger>(logging::discardLogger());
  scanner = std::make_unique<musicscanner::Scanner>(*db, cfg, *log);
  musicweb::App app(*lib, *db, *scanner, cfg, configPath, *log, {});
  app.conversions = std::make_unique<musicmeta::ConversionSlots>();
  musicweb::Server srv("127.0.0.1:0", [&](musicweb::Request& req, musicweb::Reply& rep) {
    musicweb::ConvertedStream s;
    s.path = media().aiff;
    s.format = musicmeta::AudioFormat::MP3;
    s.bitRate = 180;  // the nearest rate is 192
    s.estimateContentLength = true;
    // The stored duration may be off either way: longer than the file (the body is filled
    // up) or shorter (it is cut).
    s.duration = req.path == "/long" ? 9 : 3;
    s.offset = 1;
    if (auto st = musicweb::sendConverted(app, req, rep, s); !st) {
      rep.status = 500;
      rep.body = st.error().message();
    }
  });
  std::thread serving([&] { (void)srv.ListenAndServe(); });
  const int p = srv.port();
  {
    testsupport::RawConn conn(p);
    for (const char* path : {"/long", "/short", "/long"}) {
      SCOPED_TRACE(path);
      const auto r = conn.request("GET", path, {{"Host", "127.0.0.1"}});
      ASSERT_EQ(r.status, 200) << r.body;
      const double seconds = std::string(path) == "/long" ? 8 : 2;
      const auto want = musicweb::estimatedLength(seconds + 1, 1, 192);
      EXPECT_EQ(want, static_cast<std::uint64_t>(seconds * 192000 / 8));
      EXPECT_EQ(r.header("Content-Length"), std::to_string(want));
      EXPECT_EQ(r.body.size(), want);
      EXPECT_EQ(r.header("Content-Type"), "audio/mpeg");
      EXPECT_EQ(r.header("Accept-Ranges"), "none");
      EXPECT_FALSE(r.closed);
      const Probed got = probe(dir.path(), r.body);
      EXPECT_EQ(got.codec, "mp3");
    }
  }
  srv.Shutdown(2s);
  serving.join();
}

}  // namespace

namespace {

// A piped body over a pipe the test writes itself; it notes when the server lets go of it.
class TestPipe final : public musicweb::PipeBody {
 public:
  TestPipe(core::UniqueFd readEnd, std::optional<bool> result, std::atomic<bool>& gone)
      : result_(result), gone_(gone) {
    fd = std::move(readEnd);
  }
  ~TestPipe() override { gone_ = true; }
  std::optional<bool> finished() override { return result_; }

 private:
  std::optional<bool> result_;
  std::atomic<bool>& gone_;
};

// readAll reads what the server sends until it closes the connection (or 10 s pass).
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A writer that fails after its first bytes cuts the reply: no closing chunk, the connection
// ends. One that ends well gets the closing chunk and keeps the connection.
TEST(PipedBody, AFailedWriterCutsTheReply) {
  for (const bool good : {false, true}) {
    SCOPED_TRACE(good ? "ends well" : "fails");
    std::atomic<bool> gone{false};
    musicweb::Server srv("127.0.0.1:0", [&](musicweb::Request&, musicweb::Reply& rep) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
      core::UniqueFd r(fds[0]), w(fds[1]);
      ASSERT_EQ(::write(w.get(), "hello", 5), 5);
      rep.pipe = std::make_shared<TestPipe>(std::move(r), good, gone);
    });
    std::thread serving([&] { (void)srv.ListenAndServe(); });
    {
      testsupport::RawConn conn(srv.port());
      ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      if (good) {
        const auto r = conn.readResponse(5s);
        EXPECT_EQ(r.body, "hello");
        EXPECT_FALSE(r.closed);
      } else {
        const std::string got = readAll(conn.fd());
        EXPECT_NE(got.find("\r\n\r\n5\r\nhello\r\n"), std::string::npos) << got;
        EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << got;
      }
    }
    srv.Shutdown(1s);
    serving.join();
    EXPECT_TRUE(gone);
  }
}

// A client that stops reading a piped body is given up after the stall limit (scaled down to
// one second here), and the body's writer with it; the writer meanwhile is held up by the full
// pipe rather than buffered without end.
TEST(PipedBody, ConcurrentStalledReaderIsReleased) {
  std::atomic<bool> gone{false};
  std::atomic<std::uint64_t> written{0};
  std::thread writer;
  musicweb::ServerLimits limits;
  limits.streamStall = 1s;
  musicweb::Server srv(
      "127.0.0.1:0",
      [&](musicweb::Request&, musicweb::Reply& rep) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        auto w = std::make_shared<core::UniqueFd>(fds[1]);
        writer = std::thread([w, &gone, &written] {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &set, nullptr);
          const std::string chunk(65536, 'x');
          while (!gone) {
            pollfd p{w->get(), POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::write(w->get(), chunk.data(), chunk.size());
            if (n < 0 && errno == EPIPE) break;
            if (n > 0) written += static_cast<std::uint64_t>(n);
          }
        });
        rep.pipe = std::make_shared<TestPipe>(core::UniqueFd(fds[0]), true, gone);
      },
      10s, limits);
  std::thread serving([&] { (void)srv.ListenAndServe(); });
  testsupport::RawConn conn(srv.port());
  // A small receive buffer, so the server's writes back up soon.
  const int small = 16384;
  ::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  char buf[1024];
  ASSERT_GT(::recv(conn.fd(), buf, sizeof buf, 0), 0);
  const auto began = std::chrono::steady_clock::now();
  while (!gone && std::chrono::steady_clock::now() - began < 10s) std::this_thread::sleep_for(50ms);
  // The body goes when the server has closed the connection (what it had sent already still
  // trickles into the small receive buffer).
  EXPECT_TRUE(gone) << "the server still holds a reader that takes nothing";
  EXPECT_GE(std::chrono::steady_clock::now() - began, 900ms);
  // What the writer got rid of stayed within the pipe, the piece in hand and the socket
  // buffers: far less than a stream left to run on would have written by then.
  EXPECT_LT(written.load(), 16u << 20);
  srv.Shutdown(1s);
  serving.join();
  if (writer.joinable()) writer.join();
}

}  // namespace
