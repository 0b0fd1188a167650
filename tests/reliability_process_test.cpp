// The whole program under load, faults and hostile input: the built quaverdeck is started as a
// process over real media made with ffmpeg, a real SQLite file and real HTTP over loopback.
//
// What each group proves:
//  - Faulty tools: an ffprobe that prints garbage, floods its output, dies by a signal or cannot
//    even be started is counted as a failed file; the scan goes on and ends normally, and no
//    shell ever sees the tool path or a file name.
//  - Crash: kill -9 in the middle of a scan leaves a database that opens, and the next scan
//    completes the library with no duplicate rows.
//  - Locked database: another process holding the write lock makes writes wait the busy
//    time-out and then fail cleanly (a plain-text 500, a counted scan error), while reads go on.
//  - Full disk: the configuration file, the log folder and the cover folder on a tiny tmpfs.
//  - Load: slow headers, a thousand idle keep-alive connections, clients leaving mid-stream,
//    SIGTERM with streams in progress; threads, descriptors and memory are read from /proc.
//  - Hostile input: ids, Range headers, JSON and form bodies of absurd size or shape,
//    cross-origin writes, and names full of quotes, '<', '&', "../" and line breaks.
// Figures of the load tests are printed as "figure:" lines (docs/RELIABILITY.md quotes them).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "musicdb/database.hpp"
#include "musicmeta/subprocess.hpp"
#include "support/fake_services.hpp"
#include "support/http_client.hpp"
#include "support/media.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Child;
using testsupport::HttpHeaders;
using testsupport::HttpResponse;
using testsupport::RawConn;
using testsupport::TempDir;

// ---------------------------------------------------------------------------------------------
// Media, made once per test program with the real ffmpeg.

const std::string& media() {
  static const std::string& dir = []() -> const std::string& {
    const std::string& d = testsupport::generatedMedia();
    auto join = [&d](const char* name) { return d + "/" + name; };
    // A long file, so that a stream of it is still going when a test acts on it.
    auto r = musicmeta::runProgram({}, "ffmpeg",
                              {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "sine=frequency=220:sample_rate=44100:duration=60", "-ac", "2",
                               "-c:a", "pcm_s16le", join("big.wav")});
    if (!r.status) throw std::runtime_error("ffmpeg big.wav: " + r.output);
    // A title that is an attack on the page.
    r = musicmeta::runProgram(
        {}, "ffmpeg",
        {"-nostdin", "-loglevel", "error", "-y", "-i", join("plain.mp3"), "-c", "copy",
         "-metadata", "title=<script>alert(1)</script> & \"x\" 'y'", "-metadata",
         "album=</div><img src=x onerror=alert(2)>", join("hostile.mp3")});
    if (!r.status) throw std::runtime_error("ffmpeg hostile.mp3: " + r.output);
    return d;
  }();
  return dir;
}

std::string mediaFile(const std::string& name) { return media() + "/" + name; }

std::string slurp(const std::string& path) { return testsupport::readFile(path); }

// ---------------------------------------------------------------------------------------------
// A working folder with its configuration, database and media folders.

struct Home {
  TempDir dir;
  std::string music = dir.join("music");
  std::string books = dir.join("books");
  std::string dbPath = dir.join("data/library.db");
  std::string configPath = dir.join("config.toml");
  config::Config cfg = config::defaults();
  int port = 0;

  Home() {
    fs::create_directories(music);
    fs::create_directories(books);
    cfg.DatabasePath = dbPath;
    cfg.Libraries = {music};
    cfg.AudiobookLibraries = {books};
  }

  void save() {
    if (auto s = config::Save(configPath, cfg); !s) throw std::runtime_error(s.error().message());
  }

  testsupport::RunResult scan(std::chrono::milliseconds limit = 120s) {
    save();
    return testsupport::run(testsupport::binaryPath(), {"-config", configPath, "-scan"},
                            dir.path(), limit);
  }

  std::string tool(const std::string& name, const std::string& body) {
    const std::string path = dir.join(name);
    testsupport::writeFile(path, body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::int64_t count(const std::string& sql, std::initializer_list<musicdb::Value> params = {}) {
    auto db = musicdb::Open(dbPath);
    if (!db) throw std::runtime_error(db.error().message());
    std::int64_t n = -1;
    auto s = (*db)->queryRow({}, sql, params, [&](const musicdb::Row& r) -> core::Status {
      n = r.int64(0);
      return core::ok();
    });
    if (!s) throw std::runtime_error(sql + ": " + s.error().message());
    return n;
  }

  std::string text(const std::string& sql, std::initializer_list<musicdb::Value> params = {}) {
    auto db = musicdb::Open(dbPath);
    if (!db) throw std::runtime_error(db.error().message());
    std::string out;
    auto s = (*db)->queryRow({}, sql, params, [&](const musicdb::Row& r) -> core::Status {
      out = r.text(0);
      return core::ok();
    });
    if (!s) throw std::runtime_error(sql + ": " + s.error().message());
    return out;
  }

  std::int64_t trackID(const std::string& path) {
    return std::stoll(text("SELECT CAST(id AS TEXT) FROM tracks WHERE path=?", {musicdb::val(path)}));
  }
};

// A quaverdeck serving on a free loopback port, ready when the constructor returns.
struct Server {
  std::unique_ptr<Child> child;
  int port = 0;

  // launcher, when given, is a program and its arguments that run the server in their turn
  // (the server's own command line is appended); args go after the server's own.
  explicit Server(Home& h, std::vector<std::string> launcher = {},
                  const std::vector<std::string>& args = {}) {
    port = testsupport::freePort();
    h.cfg.ListenAddress = "127.0.0.1:" + std::to_string(port);
    h.port = port;
    h.save();
    for (const std::string& a : {testsupport::binaryPath(), std::string("-config"), h.configPath}) {
      launcher.push_back(a);
    }
    launcher.insert(launcher.end(), args.begin(), args.end());
    const std::string program = launcher.front();
    launcher.erase(launcher.begin());
    child = std::make_unique<Child>(program, launcher, h.dir.path());
    if (!child->waitForOutput("music library ready")) {
      throw std::runtime_error("server did not start: " + child->out() + child->err());
    }
    for (int i = 0; i < 500; ++i) {
      if (testsupport::httpRequest(port, "GET", "/health").status == 200) return;
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("server does not answer: " + child->out() + child->err());
  }

  HttpResponse get(const std::string& target, const HttpHeaders& headers = {}) const {
    return testsupport::httpRequest(port, "GET", target, headers);
  }
  HttpResponse send(const std::string& method, const std::string& target,
                    const HttpHeaders& headers = {}, const std::string& body = {}) const {
    return testsupport::httpRequest(port, method, target, headers, body);
  }
};

// What /proc says about a process.
struct ProcFigures {
  long threads = -1;
  long rssKiB = -1;
  long fds = -1;
};

ProcFigures procFigures(pid_t pid) {
  ProcFigures f;
  const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  auto field = [&](const std::string& name) -> long {
    const auto at = status.find("\n" + name + ":");
    if (at == std::string::npos) return -1;
    return std::stol(status.substr(at + name.size() + 2));
  };
  f.threads = field("Threads");
  f.rssKiB = field("VmRSS");
  f.fds = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++f.fds;
    }
    ::closedir(d);
  }
  return f;
}

void figure(const std::string& name, const std::string& value) {
  std::printf("figure: %s = %s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
}

// The load tests hold well over a thousand sockets on each side.
void raiseDescriptorLimit(rlim_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(want, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// readSome reads up to n bytes of a reply from a raw connection (headers included).
std::size_t readSome(int fd, std::size_t n, std::chrono::milliseconds limit = 5s) {
  std::size_t got = 0;
  char buf[16384];
  const auto until = Clock::now() + limit;
  while (got < n && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got), 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

void resetOnClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// A tmpfs of the given size mounted on dir for the life of the object.
struct SmallDisk {
  std::string dir;
  bool mounted = false;
  std::string why;

  SmallDisk(const std::string& at, const char* size) : dir(at) {
    fs::create_directories(dir);
    const std::string opts = std::string("size=") + size;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0) {
      mounted = true;
    } else {
      why = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
  // fill writes a file until the disk is full.
  void fill() const {
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // The last partial block, byte by byte.
    while (::write(fd, "f", 1) > 0) {
    }
    ::close(fd);
  }
  void empty() const { fs::remove(dir + "/filler"); }
};

// Another process's write lock on the database: BEGIN IMMEDIATE on a connection of our own.
struct WriteLock {
  sqlite3* db = nullptr;
  explicit WriteLock(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open lock db");
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("lock: ") + sqlite3_errmsg(db));
    }
  }
  ~WriteLock() {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

std::string urlEncode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Memory figures of a sanitizer build say little (freed memory sits in quarantine), so the
// memory bounds are checked on ordinary builds only; the figures are printed either way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryBounds = false;
#else
constexpr bool kMemoryBounds = true;
#endif

std::size_t countOf(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

// =============================================================================================
// Faulty tools and crashes during a scan.

TEST(ReliabilityScan, FaultyProbeToolsAreCountedAndTheScanGoesOn) {
  static const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"garbage", "#!/bin/sh\necho '{\"format\": {\"duration\": [garbage'\n"},
      {"endless output", "#!/bin/sh\nexec yes 'garbage garbage garbage garbage'\n"},
      {"death by signal", "#!/bin/sh\nkill -SEGV $$\n"},
      {"report then failure", "#!/bin/sh\necho '{\"format\":{}}'\nexit 3\n"},
      {"error text and success", "#!/bin/sh\necho 'moov atom not found' >&2\necho '{}'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    fs::copy_file(mediaFile("plain.mp3"), h.music + "/a.mp3");
    fs::copy_file(mediaFile("plain.flac"), h.books + "/01.flac");
    h.cfg.FFprobePath = h.tool("ffprobe-fake", c.script);
    auto r = h.scan(60s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(countOf(r.out, "msg=\"scan track\""), 1u) << r.out;
    EXPECT_EQ(countOf(r.out, "msg=\"scan audiobook chapter\""), 1u) << r.out;
    EXPECT_EQ(r.out.find("level=ERROR"), std::string::npos) << r.out;
    EXPECT_EQ(h.count("SELECT count(*) FROM tracks"), 0);
    if (&c != &cases[0]) continue;
    // The real tool afterwards imports both: nothing of the failure sticks.
    h.cfg.FFprobePath = "ffprobe";
    r = h.scan();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(h.count("SELECT count(*) FROM tracks"), 1);
    EXPECT_EQ(h.count("SELECT count(*) FROM audiobook_chapters"), 1);
  }
}

TEST(ReliabilityScan, NoShellSeesToolPathsOrFileNames) {
  Home h;
  const std::string pwned = h.dir.join("pwned");
  // File names that a shell would run, and a tool path that a shell would split.
  // (The scan runs in h.dir, so a relative "pwned" lands there.)
  fs::copy_file(mediaFile("plain.mp3"), h.music + "/$(touch pwned).mp3");
  fs::copy_file(mediaFile("plain.mp3"), h.music + "/`touch pwned`;.mp3");
  auto r = h.scan();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(h.count("SELECT count(*) FROM tracks"), 2);
  EXPECT_FALSE(testsupport::exists(pwned));

  h.cfg.FFprobePath = "ffprobe; touch pwned";
  h.cfg.FFmpegPath = "ffmpeg && touch pwned";
  fs::copy_file(mediaFile("tagged.mp3"), h.music + "/new.mp3");
  r = h.scan();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(countOf(r.out, "msg=\"scan track\""), 1u) << r.out;
  EXPECT_FALSE(testsupport::exists(pwned));
}

TEST(ReliabilityScan, KillDuringScanThenRestartCompletesWithoutDuplicates) {
  Home h;
  constexpr int kTracks = 8, kChapters = 2;
  for (int i = 0; i < kTracks; ++i) {
    fs::copy_file(mediaFile(i % 2 ? "tagged.mp3" : "plain.mp3"),
                  h.music + "/t" + std::to_string(i) + ".mp3");
  }
  fs::create_directories(h.books + "/Buch");
  for (int i = 0; i < kChapters; ++i) {
    fs::copy_file(mediaFile("plain.mp3"), h.books + "/Buch/k" + std::to_string(i) + ".mp3");
  }
  // A slow probe, so that the kill lands in the middle of the run.
  const std::string calls = h.dir.join("calls");
  h.cfg.FFprobePath =
      h.tool("slow-ffprobe", "#!/bin/sh\necho x >> '" + calls + "'\nsleep 0.2\nexec ffprobe \"$@\"\n");
  h.save();
  // The kill comes as soon as the first rows are committed: with the scan's workers the probes
  // run four at a time, and the next four take at least the tool's 0.2 s.
  auto storedRows = [&] {
    sqlite3* db = nullptr;
    std::int64_t n = 0;
    if (sqlite3_open_v2(h.dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM tracks", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        n = sqlite3_column_int64(st, 0);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  };
  {
    Child c(testsupport::binaryPath(), {"-config", h.configPath, "-scan"}, h.dir.path());
    for (int i = 0; i < 3000 && storedRows() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(storedRows(), 0) << c.out();
    c.signal(SIGKILL);
    EXPECT_EQ(c.wait(10s), 128 + SIGKILL);
  }
  const std::int64_t before = h.count("SELECT count(*) FROM tracks");
  EXPECT_GT(before, 0);
  EXPECT_LT(before, kTracks);
  figure("rows stored before kill -9", std::to_string(before) + " of " + std::to_string(kTracks));

  h.cfg.FFprobePath = "ffprobe";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "restart" : "second scan");
    auto r = h.scan();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(h.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(h.count("SELECT count(*) FROM tracks"), kTracks);
    EXPECT_EQ(h.count("SELECT count(DISTINCT path) FROM tracks"), kTracks);
    EXPECT_EQ(h.count("SELECT count(*) FROM audiobook_chapters"), kChapters);
    EXPECT_EQ(h.count("SELECT count(DISTINCT path) FROM audiobook_chapters"), kChapters);
  }
}

TEST(ReliabilityScan, LockedDatabaseCountsErrorsAndTheScanGoesOn) {
  Home h;
  ASSERT_EQ(h.scan().status, 0);  // creates the database
  fs::copy_file(mediaFile("plain.mp3"), h.music + "/a.mp3");
  testsupport::RunResult r;
  {
    WriteLock lock(h.dbPath);
    r = h.scan(60s);
  }
  // Every write waited the busy time-out and failed; the file was counted, not lost.
  EXPECT_NE(r.status, -1) << "the scan did not end";
  EXPECT_LT(r.status, 128) << r.out << r.err;
  EXPECT_NE(r.out.find("msg=\"scan track\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("locked"), std::string::npos) << r.out;
  EXPECT_EQ(h.count("SELECT count(*) FROM tracks"), 0);

  r = h.scan();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(h.count("SELECT count(*) FROM tracks"), 1);
}

// =============================================================================================
// A full disk.

TEST(ReliabilityDisk, FullDiskUnderConfigurationLogsAndCovers) {
  Home h;
  fs::copy_file(mediaFile("tagged.mp3"), h.music + "/cover1.mp3");
  fs::copy_file(mediaFile("smallcover.mp3"), h.music + "/cover2.mp3");

  // Cover and log folders on full disks: the scan stores every row and ends normally.
  fs::create_directories(h.dir.join("data"));
  SmallDisk covers(h.dir.join("data/covers"), "256k");
  if (!covers.mounted) GTEST_SKIP() << covers.why;
  SmallDisk logs(h.dir.join("data/logs"), "64k");
  covers.fill();
  logs.fill();
  auto r = h.scan();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(h.count("SELECT count(*) FROM tracks"), 2);
  // A cover that could not be written whole is not named by its row.
  for (const auto& e : fs::directory_iterator(covers.dir)) {
    if (e.path().filename() == "filler") continue;
    const std::string name = e.path().string();
    const std::int64_t named =
        h.count("SELECT count(*) FROM tracks WHERE cover=?", {musicdb::val(name)});
    if (named == 0) continue;
    const std::string jpeg = slurp(name);
    ASSERT_GE(jpeg.size(), 4u) << name;
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xff\xd9") << name << " is cut off";
  }

  // The configuration file on a full disk: the settings form fails with a clear error and the
  // file stays whole.
  SmallDisk confDisk(h.dir.join("conf"), "64k");
  h.configPath = confDisk.dir + "/config.toml";
  Server s(h);
  const std::string before = slurp(h.configPath);
  confDisk.fill();
  const std::string form = "libraries=" + h.music + "%0A" + confDisk.dir + "&audiobook_libraries=" +
                           "&listen_address=127.0.0.1%3A1&ffmpeg_path=ffmpeg&ffprobe_path=ffprobe";
  auto res = s.send("POST", "/settings", {{"Content-Type", "application/x-www-form-urlencoded"}},
                    form);
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_NE(res.body.find("space"), std::string::npos) << res.body;
  EXPECT_EQ(slurp(h.configPath), before);
  EXPECT_EQ(s.get("/health").status, 200);

  confDisk.empty();
  res = s.send("POST", "/settings", {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
  EXPECT_EQ(res.status, 303) << res.body;
  auto saved = config::Load(h.configPath);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Libraries, (std::vector<std::string>{h.music, confDisk.dir}));
  s.child->signal(SIGTERM);
  EXPECT_EQ(s.child->wait(20s), 0);
}

// =============================================================================================
// The server under load and hostile input. One server over a small library serves the group.

class ReliabilityServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    raiseDescriptorLimit(8192);
    home_ = new Home();
    Home& h = *home_;
    weird_ = h.music + "/Band \"X\" <i>&amp; it's..";
    fs::create_directories(weird_);
    // The folder name ends in "..", so the stored path holds "../" without leaving the folder.
    hostilePath_ = weird_ + "/Lied \"1\" <b>&amp;\n'zwei' ...mp3";
    fs::copy_file(mediaFile("hostile.mp3"), hostilePath_);
    fs::copy_file(mediaFile("big.wav"), h.music + "/big.wav");
    fs::copy_file(mediaFile("tagged.mp3"), h.music + "/small.mp3");
    fs::create_directories(h.books + "/Buch <1> & \"2\"");
    fs::copy_file(mediaFile("plain.mp3"), h.books + "/Buch <1> & \"2\"/Kapitel\n1.mp3");
    auto r = h.scan();
    if (r.status != 0) throw std::runtime_error("scan: " + r.out);
    server_ =
        new Server(h, {}, {"-allowed-host", "musik.fritz.box", "-allowed-host=radio.home.arpa"});
  }
  static void TearDownTestSuite() {
    if (server_) {
      server_->child->signal(SIGTERM);
      server_->child->wait(20s);
    }
    delete server_;
    delete home_;
    server_ = nullptr;
    home_ = nullptr;
  }

  static Home& home() { return *home_; }
  static Server& server() { return *server_; }
  static int port() { return server_->port; }
  static pid_t pid() { return server_->child->pid(); }
  static std::int64_t bigID() { return home_->trackID(home_->music + "/big.wav"); }
  static std::int64_t smallID() { return home_->trackID(home_->music + "/small.mp3"); }

  // Simple requests that must keep working with the right answers whatever else goes on.
  static void expectServing() {
    auto health = server().get("/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_NE(health.body.find("\"ok\":true"), std::string::npos) << health.body;
    auto small = server().get("/stream/" + std::to_string(smallID()));
    EXPECT_EQ(small.status, 200);
    EXPECT_TRUE(small.body == slurp(home().music + "/small.mp3")) << "stream content differs";
  }

  static Home* home_;
  static Server* server_;
  static std::string weird_;
  static std::string hostilePath_;
};

Home* ReliabilityServer::home_ = nullptr;
Server* ReliabilityServer::server_ = nullptr;
std::string ReliabilityServer::weird_;
std::string ReliabilityServer::hostilePath_;

TEST_F(ReliabilityServer, SlowHeadersAreDroppedWhileOthersAreServed) {
  constexpr int kSlow = 500;
  const ProcFigures before = procFigures(pid());
  const auto start = Clock::now();
  // From two addresses: one address may hold no more than 256 connections.
  const char* const from[] = {"127.0.0.20", "127.0.0.21"};
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConn>(port(), from[i % 2]));
    ASSERT_TRUE(slow.back()->ok()) << i;
    slow.back()->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  // Every slow client sends one more header line every two seconds and never finishes; the
  // others are served meanwhile.
  int served = 0, failed = 0;
  auto nextTrickle = Clock::now() + 2s;
  while (Clock::now() - start < 8s) {
    if (Clock::now() >= nextTrickle) {
      for (auto& c : slow) c->send("X-Slow: 1\r\n");
      nextTrickle += 2s;
    }
    auto r = server().get("/health");
    (r.status == 200 && r.body.find("\"ok\":true") != std::string::npos) ? ++served : ++failed;
    std::this_thread::sleep_for(50ms);
  }
  const ProcFigures during = procFigures(pid());
  expectServing();
  // The header time limit is 10 seconds from the accept.
  int dropped = 0;
  const auto until = start + 16s;
  for (auto& c : slow) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (c->waitClosed(std::max(left, std::chrono::milliseconds(1)))) ++dropped;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(dropped, kSlow);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(served, 0);
  EXPECT_EQ(during.threads, before.threads);
  slow.clear();
  figure("slow-header clients dropped", std::to_string(dropped) + " of " + std::to_string(kSlow) +
                                            " within " + std::to_string(took.count()) + " ms");
  figure("requests served beside them", std::to_string(served) + ", failed " +
                                            std::to_string(failed));
  figure("threads before/during slow headers",
         std::to_string(before.threads) + "/" + std::to_string(during.threads));
}

TEST_F(ReliabilityServer, ThousandIdleKeepAliveConnections) {
  constexpr int kIdle = 1000;
  // From four addresses: one address may hold no more than 256 connections.
  const char* const from[] = {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"};
  expectServing();
  const ProcFigures before = procFigures(pid());
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawConn>(port(), from[i % 4]));
    auto r = idle.back()->request("GET", "/health");
    ASSERT_EQ(r.status, 200) << i;
    ASSERT_FALSE(r.closed);
  }
  const ProcFigures held = procFigures(pid());

  // Requests and whole streams go on beside them.
  int served = 0, failed = 0;
  const std::string big = slurp(home().music + "/big.wav");
  for (int i = 0; i < 100; ++i) {
    auto r = server().get("/api/playlists");
    (r.status == 200) ? ++served : ++failed;
  }
  for (int i = 0; i < 3; ++i) {
    auto r = server().get("/stream/" + std::to_string(bigID()));
    (r.status == 200 && r.body == big) ? ++served : ++failed;
  }
  // The idle ones still work after all that.
  for (int i = 0; i < kIdle; i += 10) {
    auto r = idle[i]->request("GET", "/health");
    (r.status == 200) ? ++served : ++failed;
  }
  const ProcFigures after = procFigures(pid());
  idle.clear();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(held.threads, before.threads);
  EXPECT_EQ(after.threads, before.threads);
  // Flat: a few kilobytes per idle connection, nothing that grows with the requests.
  if (kMemoryBounds) {
    EXPECT_LT(after.rssKiB - before.rssKiB, 64 * 1024);
  }
  figure("idle keep-alive connections held", std::to_string(kIdle));
  figure("requests served while held", std::to_string(served) + ", failed " + std::to_string(failed));
  figure("threads before/held/after", std::to_string(before.threads) + "/" +
                                          std::to_string(held.threads) + "/" +
                                          std::to_string(after.threads));
  figure("RSS KiB before/held/after", std::to_string(before.rssKiB) + "/" +
                                          std::to_string(held.rssKiB) + "/" +
                                          std::to_string(after.rssKiB));
  figure("descriptors before/held", std::to_string(before.fds) + "/" + std::to_string(held.fds));
}

TEST_F(ReliabilityServer, ClientsLeavingMidStreamLeaveNothingBehind) {
  constexpr int kClients = 100;
  const std::string target = "/stream/" + std::to_string(bigID());
  // Warm up, so that lazily made things (statement cache, pools) are in the baseline.
  for (int i = 0; i < 3; ++i) {
    RawConn c(port());
    c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    readSome(c.fd(), 65536);
  }
  std::this_thread::sleep_for(300ms);
  const ProcFigures before = procFigures(pid());
  for (int i = 0; i < kClients; ++i) {
    RawConn c(port());
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (i % 3 == 1) req += "Range: bytes=1000-\r\n";
    if (i % 3 == 2) req += "Range: bytes=0-99,5000000-\r\n";
    c.send(req + "\r\n");
    EXPECT_GT(readSome(c.fd(), 64 * 1024 + static_cast<std::size_t>(i) * 1000), 0u);
    if (i % 2) resetOnClose(c.fd());
  }
  // The server notices each departure on its next write; give it a moment.
  ProcFigures after = procFigures(pid());
  for (int i = 0; i < 100 && after.fds > before.fds; ++i) {
    std::this_thread::sleep_for(100ms);
    after = procFigures(pid());
  }
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.threads, before.threads);
  if (kMemoryBounds) {
    EXPECT_LT(after.rssKiB - before.rssKiB, 32 * 1024);
  }
  expectServing();
  auto whole = server().get(target);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == slurp(home().music + "/big.wav"));
  figure("mid-stream disconnects", std::to_string(kClients));
  figure("descriptors before/after disconnects",
         std::to_string(before.fds) + "/" + std::to_string(after.fds));
  figure("RSS KiB before/after disconnects",
         std::to_string(before.rssKiB) + "/" + std::to_string(after.rssKiB));
}

TEST_F(ReliabilityServer, LockedDatabaseMakesWritesFailCleanlyAndReadsGoOn) {
  const std::string fav = "/api/tracks/" + std::to_string(smallID()) + "/favorite";
  const std::string before = home().text("SELECT CAST(favorite AS TEXT) FROM tracks WHERE id=?",
                                         {musicdb::val(smallID())});
  {
    WriteLock lock(home().dbPath);
    auto page = server().get("/");
    EXPECT_EQ(page.status, 200);
    auto r = server().send("POST", fav);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(r.body.find("locked"), std::string::npos) << r.body;
    expectServing();
  }
  EXPECT_EQ(home().text("SELECT CAST(favorite AS TEXT) FROM tracks WHERE id=?",
                        {musicdb::val(smallID())}),
            before);
  EXPECT_EQ(server().send("POST", fav).status, 200);
  EXPECT_EQ(server().send("POST", fav).status, 200);  // and back
}

// A request a hostile page may try: method, target, Content-Type ("" for none) and body.
struct Attempt {
  const char* method;
  std::string target;
  const char* type;
  std::string body;
};

TEST_F(ReliabilityServer, CrossOriginWritesAreRefused) {
  const std::string id = std::to_string(smallID());
  const std::string host = "127.0.0.1:" + std::to_string(port());
  const std::string config = slurp(home().configPath);
  static const struct {
    const char* name;
    const char* header;
    const char* value;
  } origins[] = {
      {"other site", "Origin", "http://evil.example"},
      {"same host, other port", "Origin", "http://127.0.0.1:1"},
      {"opaque origin", "Origin", "null"},
      {"fetch metadata cross-site", "Sec-Fetch-Site", "cross-site"},
      {"fetch metadata same-site", "Sec-Fetch-Site", "same-site"},
  };
  const Attempt writes[] = {
      {"POST", "/api/tracks/" + id + "/favorite", "", ""},
      {"PUT", "/api/tracks/" + id + "/progress", "application/json", "{\"position\":12}"},
      {"POST", "/settings", "application/x-www-form-urlencoded", "libraries=%2Fetc"},
      {"POST", "/api/scan", "", ""},
      {"POST", "/api/playlists", "application/x-www-form-urlencoded", "name=evil"},
  };
  for (const auto& o : origins) {
    for (const auto& w : writes) {
      SCOPED_TRACE(std::string(o.name) + " " + w.method + " " + w.target);
      HttpHeaders hs{{o.header, o.value}};
      if (*w.type) hs.emplace_back("Content-Type", w.type);
      auto r = server().send(w.method, w.target, hs, w.body);
      EXPECT_EQ(r.status, 403) << r.body;
    }
  }
  EXPECT_EQ(slurp(home().configPath), config);
  EXPECT_EQ(home().count("SELECT count(*) FROM playlists WHERE name='evil'"), 0);
  EXPECT_EQ(home().text("SELECT CAST(playback_position AS TEXT) FROM tracks WHERE id=?",
                        {musicdb::val(smallID())}),
            "0.0");
  // The page itself may write: its own origin passes.
  auto own = server().send("POST", "/api/tracks/" + id + "/favorite",
                           {{"Origin", "http://" + host}, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(server().send("POST", "/api/tracks/" + id + "/favorite").status, 200);
}

TEST_F(ReliabilityServer, HostileIdsRangesAndBodies) {
  const std::string small = slurp(home().music + "/small.mp3");
  const std::string id = std::to_string(smallID());
  const std::string digits(500, '9');

  // Ids: never a server error, never a file.
  for (const std::string& target : std::vector<std::string>{
           "/stream/" + digits, "/stream/-1", "/stream/0", "/stream/%31", "/stream/1.0",
        "/stream/0x10", "/stream/+-1", "/stream/9223372036854775808",
        "/stream/-9223372036854775808", "/cover/" + digits, "/audiobook-stream/" + digits,
        "/audiobook-cover/-0", "/stream/..%2F..%2Fconfig.toml", "/stream/../../config.toml",
        "/../config.toml", "//etc/passwd", "/stream/" + id + "/../../config.toml"}) {
    SCOPED_TRACE(target);
    auto r = server().get(target);
    EXPECT_TRUE(r.status == 400 || r.status == 404) << r.status;
    EXPECT_EQ(r.body.find("listen_address"), std::string::npos);
  }
  for (const std::string& target : {"/api/tracks/" + digits + "/progress",
                                    "/api/audiobook-chapters/" + digits + "/progress",
                                    "/api/tracks/-" + digits + "/progress"}) {
    SCOPED_TRACE(target);
    auto r = server().send("PUT", target, {{"Content-Type", "application/json"}},
                           "{\"position\":1}");
    EXPECT_TRUE(r.status == 400 || r.status == 404) << r.status;
  }

  // Range headers: an answer that is right for what was asked, or a refusal.
  std::string manyRanges = "bytes=0-0";
  for (int i = 1; i < 2000; ++i) manyRanges += "," + std::to_string(i) + "-" + std::to_string(i);
  std::string overlapping = "bytes=0-";
  for (int i = 0; i < 200; ++i) overlapping += ",0-";
  for (const std::string& range :
       {std::string("bytes=0-0"), std::string("bytes=-0"), std::string("bytes=5-1"),
        std::string("bytes=99999999999999999999999999-"), std::string("bytes=-99999999999999999999"),
        std::string("bytes=") + std::string(60000, '1') + "-", std::string("bytes=--5"),
        std::string("bytes=0-1,,,,2-3"), std::string("lines=0-5"), std::string("bytes="),
        manyRanges, overlapping}) {
    SCOPED_TRACE(range.substr(0, 60));
    auto r = server().get("/stream/" + id, {{"Range", range}});
    EXPECT_TRUE(r.status == 200 || r.status == 206 || r.status == 416 || r.status == 400)
        << r.status;
    if (r.status == 200) {
      EXPECT_TRUE(r.body == small);
    }
    const std::string cr = r.header("Content-Range");
    if (r.status == 206 && !cr.empty()) {
      unsigned long long first = 0, last = 0, total = 0;
      ASSERT_EQ(std::sscanf(cr.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total), 3) << cr;
      EXPECT_EQ(total, small.size());
      EXPECT_TRUE(r.body == small.substr(first, last - first + 1));
    }
  }
  // A header block beyond the limit.
  {
    RawConn c(port());
    c.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n");
    auto r = c.readResponse(10s);
    EXPECT_TRUE(r.status == 431 || r.status == 0) << r.status;
  }

  // JSON bodies: refused, and the stored position untouched (and still writable as JSON).
  const std::string progress = "/api/tracks/" + id + "/progress";
  for (const std::string& body :
       {std::string(200000, '['), std::string("{\"position\":") + std::string(100000, '9') + "}",
        std::string("{\"position\":\"12\"}"), std::string("{\"position\":[1]}"),
        std::string("{\"completed\":1}"), "{\"position\":1,\"x\":\"" + std::string(3 << 20, 'x') + "\"}",
        std::string("\xff\xfe{}"), std::string("{\"position\":NaN}"), std::string("{")}) {
    SCOPED_TRACE(body.substr(0, 40));
    auto r = server().send("PUT", progress, {{"Content-Type", "application/json"}}, body);
    EXPECT_TRUE(r.status == 400 || r.status == 413) << r.status << " " << r.body;
    const std::string pos = home().text(
        "SELECT CAST(playback_position AS TEXT) FROM tracks WHERE id=?", {musicdb::val(smallID())});
    EXPECT_EQ(pos, "0.0");
  }
  {
    auto r = server().send("PUT", progress, {{"Content-Type", "application/json"}},
                           std::string(11 << 20, ' '));
    EXPECT_TRUE(r.status == 413 || r.status == 0) << r.status;
  }

  // Forms: nothing absurd reaches the configuration file, and the file always loads again.
  const std::string config = slurp(home().configPath);
  std::string manyFields;
  for (int i = 0; i < 200000; ++i) manyFields += "f" + std::to_string(i) + "=1&";
  for (const std::string& body :
       {manyFields, std::string("libraries=%zz%")}) {
    SCOPED_TRACE(body.substr(0, 40) + " (" + std::to_string(body.size()) + " bytes)");
    auto r = server().send("POST", "/settings",
                           {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
    EXPECT_NE(r.status, 0);
    EXPECT_LT(r.status, 500) << r.body;
    auto loaded = config::Load(home().configPath);
    EXPECT_TRUE(loaded) << "the settings form wrote a file that cannot be read: "
                        << loaded.error().message();
    if (r.status == 303) testsupport::writeFile(home().configPath, config);
  }
  {
    const std::string boundary(5000, 'B');
    auto r = server().send("POST", "/settings",
                           {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                           "--" + boundary + "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n" +
                               std::string(100000, 'x'));
    EXPECT_TRUE(r.status == 400 || r.status == 413) << r.status << " " << r.body;
  }
  EXPECT_EQ(slurp(home().configPath), config);
  expectServing();
  auto page = server().get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_GT(page.body.size(), 100u);
}

TEST_F(ReliabilityServer, HostileNamesAreStoredShownLinkedAndStreamedIntact) {
  // Stored exactly as on disk.
  const std::int64_t id = home().trackID(hostilePath_);
  const std::string content = slurp(hostilePath_);
  auto r = server().get("/stream/" + std::to_string(id));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == content);
  const std::string chapterPath = home().books + "/Buch <1> & \"2\"/Kapitel\n1.mp3";
  const std::string chapter = home().text("SELECT CAST(id AS TEXT) FROM audiobook_chapters WHERE path=?",
                                          {musicdb::val(chapterPath)});
  ASSERT_FALSE(chapter.empty());
  r = server().get("/audiobook-stream/" + chapter);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == slurp(chapterPath));

  // Shown: never as markup. Whatever view shows the tags, the page and every fragment hold
  // them escaped.
  const std::string book = home().books + "/Buch <1> & \"2\"";
  for (const std::string& target :
       {std::string("/"), std::string("/?view=tracks"), std::string("/?view=favorites"),
        std::string("/?view=audiobooks"), "/?view=audiobooks&book=" + urlEncode(book),
        "/?view=albums&album=" + urlEncode("</div><img src=x onerror=alert(2)>"),
        "/?view=tracks&q=" + urlEncode("<script>alert(1)</script>"),
        "/?view=" + urlEncode("<script>alert(1)</script>"), std::string("/settings")}) {
    SCOPED_TRACE(target);
    auto page = server().get(target);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("<script>alert(1)"), std::string::npos);
    EXPECT_EQ(page.body.find("<img src=x onerror"), std::string::npos);
    EXPECT_EQ(page.body.find("<b>&amp;"), std::string::npos);
    EXPECT_EQ(page.body.find("<i>&amp;"), std::string::npos);
    EXPECT_EQ(page.body.find("Buch <1>"), std::string::npos);
  }
  // Linked: the page names media only by id.
  auto page = server().get("/?view=tracks");
  EXPECT_EQ(page.body.find(weird_), std::string::npos);
}

// =============================================================================================
// Stopping with streams in progress.

TEST(ReliabilityStop, SigtermWhileStreamsAreInProgress) {
  raiseDescriptorLimit(4096);
  Home h;
  fs::copy_file(mediaFile("big.wav"), h.music + "/big.wav");
  ASSERT_EQ(h.scan().status, 0);
  Server s(h);
  const std::string target = "/stream/" + std::to_string(h.trackID(h.music + "/big.wav"));
  // Readers that take a little and then stop reading: their streams stay in progress.
  std::vector<std::unique_ptr<RawConn>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<RawConn>(s.port));
    streams.back()->send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_GT(readSome(streams.back()->fd(), 32768), 0u);
  }
  const auto start = Clock::now();
  s.child->signal(SIGTERM);
  const int status = s.child->wait(15s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(status, 0) << s.child->out() << s.child->err();
  EXPECT_EQ(s.child->out().find("level=ERROR"), std::string::npos) << s.child->out();
  figure("SIGTERM with 8 stalled streams: process ended after", std::to_string(took.count()) + " ms");
  // Nothing listens any more.
  EXPECT_EQ(s.get("/health").status, 0);
}

// A tool that hangs while the server ends: an orderly stop kills its whole process group, and a
// server killed outright still takes the tool with it (the kernel kills it when its parent goes).
TEST(ReliabilityStop, NoToolOutlivesTheServer) {
  static const struct {
    const char* name;
    int sig;
    bool groupGoes;  // the tool's own children too, not only the tool
  } cases[] = {{"SIGTERM", SIGTERM, true}, {"kill -9", SIGKILL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    fs::copy_file(mediaFile("plain.mp3"), h.music + "/a.mp3");
    const std::string pids = h.dir.join("pids");
    h.cfg.FFprobePath =
        h.tool("ffprobe-hang", "#!/bin/sh\nsleep 60 &\necho $$ $! > '" + pids + ".part'\nmv '" +
                                   pids + ".part' '" + pids + "'\nwait\n");
    Server s(h);
    ASSERT_EQ(s.send("POST", "/api/scan").status, 200);
    for (int i = 0; i < 2000 && !testsupport::exists(pids); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(testsupport::exists(pids)) << s.child->out();
    pid_t tool = 0, grandchild = 0;
    std::istringstream(slurp(pids)) >> tool >> grandchild;
    ASSERT_GT(tool, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_FALSE(testsupport::processGone(tool, 0ms));

    s.child->signal(c.sig);
    const int status = s.child->wait(15s);
    EXPECT_EQ(status, c.sig == SIGTERM ? 0 : 128 + SIGKILL) << s.child->out();
    EXPECT_TRUE(testsupport::processGone(tool)) << "tool " << tool << " still runs";
    if (c.groupGoes) {
      EXPECT_TRUE(testsupport::processGone(grandchild)) << "its child " << grandchild;
    } else {
      ::kill(grandchild, SIGKILL);
    }
  }
}

// One header value of 64 KiB or more, well inside the 1 MiB header limit, must be refused or
// served like any other request, and must never end the process.
TEST(ReliabilityHeaders, LongHeaderValueIsNoReasonToDie) {
  Home h;
  Server s(h);
  auto r = s.get("/health", {{"X-Long", std::string(70000, 'a')}});
  // Longer than Beast can hold: refused like any header too large, and the process goes on.
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(s.get("/health").status, 200) << s.child->err();
}

// A number beyond the range of a double is no position: it must be refused, not stored as an
// infinity that no JSON reply can carry afterwards.
TEST_F(ReliabilityServer, OutOfRangePositionIsRefused) {
  const std::string progress = "/api/tracks/" + std::to_string(smallID()) + "/progress";
  for (const char* body : {"{\"position\":1e999}", "{\"position\":-1e999}"}) {
    SCOPED_TRACE(body);
    auto r = server().send("PUT", progress, {{"Content-Type", "application/json"}}, body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(home().text("SELECT CAST(playback_position AS TEXT) FROM tracks WHERE id=?",
                          {musicdb::val(smallID())}),
              "0.0");
  }
}

// The settings form must never write a configuration that the next start cannot read.
TEST_F(ReliabilityServer, OverlongSettingIsNotSaved) {
  const std::string config = slurp(home().configPath);
  for (std::size_t n : {std::size_t{70000}, std::size_t{200000}}) {
    auto r = server().send("POST", "/settings",
                           {{"Content-Type", "application/x-www-form-urlencoded"}},
                           "libraries=" + std::string(n, 'b'));
    EXPECT_EQ(r.status, 400) << r.body;
    auto loaded = config::Load(home().configPath);
    EXPECT_TRUE(loaded) << loaded.error().message();
    testsupport::writeFile(home().configPath, config);
  }
}

// A page on another name that later resolves to this machine (DNS rebinding) sends its own
// origin and "same-origin"; only the Host tells it apart, and that is refused before any route.
TEST_F(ReliabilityServer, RebindingHostsAreRefused) {
  const std::string id = std::to_string(smallID());
  const std::string p = ":" + std::to_string(port());
  const std::string evil = "rebind.attacker.example" + p;
  const std::string config = slurp(home().configPath);
  const std::string favorite = home().text("SELECT CAST(favorite AS TEXT) FROM tracks WHERE id=?",
                                           {musicdb::val(smallID())});
  const Attempt tries[] = {
      {"GET", "/", "", ""},
      {"GET", "/settings", "", ""},
      {"GET", "/stream/" + id, "", ""},
      {"GET", "/cover/" + id, "", ""},
      {"GET", "/api/playlists", "", ""},
      {"GET", "/api/scan/status", "", ""},
      {"POST", "/settings", "application/x-www-form-urlencoded", "libraries=%2Fetc"},
      {"POST", "/api/scan", "", ""},
      {"POST", "/api/tracks/" + id + "/favorite", "", ""},
      {"POST", "/api/playlists", "application/x-www-form-urlencoded", "name=evil"},
  };
  for (const auto& t : tries) {
    SCOPED_TRACE(std::string(t.method) + " " + t.target);
    HttpHeaders hs{{"Host", evil}, {"Origin", "http://" + evil}, {"Sec-Fetch-Site", "same-origin"}};
    if (*t.type) hs.emplace_back("Content-Type", t.type);
    auto r = server().send(t.method, t.target, hs, t.body);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(r.body.find("-allowed-host"), std::string::npos) << r.body;
  }
  EXPECT_EQ(slurp(home().configPath), config);
  EXPECT_EQ(home().count("SELECT count(*) FROM playlists WHERE name='evil'"), 0);
  EXPECT_EQ(home().text("SELECT CAST(favorite AS TEXT) FROM tracks WHERE id=?",
                        {musicdb::val(smallID())}),
            favorite);
  // The health check answers under any name.
  EXPECT_EQ(server().get("/health", {{"Host", evil}}).status, 200);
  // The names of this server: IP literals, localhost, the names given with -allowed-host.
  for (const std::string& host : {"127.0.0.1" + p, "localhost" + p, "[::1]" + p,
                                  "musik.fritz.box" + p, std::string("RADIO.home.arpa")}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(server().get("/api/playlists", {{"Host", host}}).status, 200);
  }
}

// Bodies are bounded by their route (forms and JSON 64 KiB, the settings form 256 KiB) and a
// form by its field count; a body announced over the limit is refused on its head alone.
TEST_F(ReliabilityServer, BodiesAreBoundedByRouteAndFieldCount) {
  const std::string config = slurp(home().configPath);
  const std::string progress = "/api/tracks/" + std::to_string(smallID()) + "/progress";
  const ProcFigures before = procFigures(pid());
  // Forty clients announce 9 MiB and send nothing more: each is answered at once.
  {
    std::vector<std::unique_ptr<RawConn>> announced;
    for (int i = 0; i < 40; ++i) {
      announced.push_back(std::make_unique<RawConn>(port()));
      announced.back()->send(
          "POST /settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
          "application/x-www-form-urlencoded\r\nContent-Length: 9437184\r\n\r\n");
    }
    for (auto& c : announced) EXPECT_EQ(c->readResponse(10s).status, 413);
  }
  // Forty bodies that stall just below their limit hold no more than that.
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<RawConn>(port()));
    stalled.back()->send("PUT " + progress +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Content-Length: 65536\r\n\r\n" +
                         std::string(65000, ' '));
  }
  std::this_thread::sleep_for(500ms);
  const ProcFigures held = procFigures(pid());
  expectServing();
  stalled.clear();
  if (kMemoryBounds) {
    EXPECT_LT(held.rssKiB - before.rssKiB, 16 * 1024);
  }

  const std::string form = "application/x-www-form-urlencoded";
  std::string fields1001;
  for (int i = 0; i < 1001; ++i) fields1001 += "a=&";
  std::string parts1001;
  for (int i = 0; i < 1001; ++i) {
    parts1001 += "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n";
  }
  parts1001 += "--b--\r\n";
  const struct {
    const char* name;
    const char* method;
    std::string target;
    std::string type;
    std::string body;
    int status;
  } cases[] = {
      {"JSON one byte over 64 KiB", "PUT", progress, "application/json",
       "{\"position\":1" + std::string(64 << 10, ' ') + "}", 413},
      {"playlist form over 64 KiB", "POST", "/api/playlists", form,
       "name=" + std::string(64 << 10, 'x'), 413},
      {"settings form of 200 KiB reaches the form check", "POST", "/settings", form,
       "libraries=" + std::string(200 << 10, 'b'), 400},
      {"settings form over 256 KiB", "POST", "/settings", form,
       "libraries=" + std::string(256 << 10, 'b'), 413},
      {"1,001 URL-encoded fields", "POST", "/settings", form, fields1001, 413},
      {"1,001 multipart fields", "POST", "/settings", "multipart/form-data; boundary=b", parts1001,
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = server().send(c.method, c.target, {{"Content-Type", c.type}}, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  EXPECT_EQ(slurp(home().configPath), config);
  EXPECT_EQ(home().text("SELECT CAST(playback_position AS TEXT) FROM tracks WHERE id=?",
                        {musicdb::val(smallID())}),
            "0.0");
  figure("RSS KiB before/with 40 stalled 64 KiB bodies",
         std::to_string(before.rssKiB) + "/" + std::to_string(held.rssKiB));
}

// One address holds at most 256 connections; more are closed at once and everyone else is served.
TEST_F(ReliabilityServer, ConnectionsFromOneAddressAreCapped) {
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 300; ++i) conns.push_back(std::make_unique<RawConn>(port(), "127.0.0.7"));
  int kept = 0, closed = 0;
  for (auto& c : conns) {
    auto r = c->request("GET", "/health");
    (r.status == 200) ? ++kept : ++closed;
  }
  EXPECT_EQ(kept, 256);
  EXPECT_EQ(closed, 44);
  expectServing();
  conns.clear();
  // The address gets its share back once its connections end.
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    RawConn again(port(), "127.0.0.7");
    served = again.request("GET", "/health").status == 200;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  figure("connections from one address kept/closed",
         std::to_string(kept) + "/" + std::to_string(closed));
}

// Sixteen searches against a MusicBrainz that accepts and never answers: one is asked, four
// wait for their turn, the rest are told at once to come back (429); none of them holds a worker
// that pages, streams and the health check need.
TEST(ReliabilityOutbound, HangingMusicBrainzHoldsNoRequestWorker) {
  testsupport::FakeServer mb;
  mb.handle("/", [](const testsupport::FakeRequest&) {
    auto r = testsupport::FakeReply::json("{}");
    r.delay = 120s;
    return r;
  });
  Home h;
  fs::copy_file(mediaFile("tagged.mp3"), h.music + "/small.mp3");
  ASSERT_EQ(h.scan().status, 0);
  Server s(h, {}, {"-musicbrainz-url", mb.url()});
  const std::string stream = "/stream/" + std::to_string(h.trackID(h.music + "/small.mp3"));

  constexpr int kSearches = 16;
  std::vector<std::unique_ptr<RawConn>> searches;
  for (int i = 0; i < kSearches; ++i) {
    searches.push_back(std::make_unique<RawConn>(s.port));
    searches.back()->send("GET /api/musicbrainz/search?album=Album" + std::to_string(i) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  for (int i = 0; i < 500 && mb.count("/ws/2/") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(mb.count("/ws/2/"), 1u);

  // Everything else is served while they hang.
  auto slowest = Clock::duration::zero();
  int served = 0;
  for (int i = 0; i < 10; ++i) {
    for (const std::string& target : {std::string("/health"), std::string("/"), stream}) {
      const auto start = Clock::now();
      auto r = s.get(target);
      slowest = std::max(slowest, Clock::now() - start);
      EXPECT_EQ(r.status, 200) << target;
      served += r.status == 200;
    }
  }

  int tooMany = 0, waiting = 0;
  for (auto& c : searches) {
    pollfd p{c->fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) {
      ++waiting;
      continue;
    }
    auto r = c->readResponse(5s);
    EXPECT_EQ(r.status, 429);
    EXPECT_NE(r.body.find("Bitte gleich noch einmal"), std::string::npos) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    tooMany += r.status == 429;
  }
  EXPECT_EQ(tooMany, kSearches - 1 - 4);
  EXPECT_EQ(waiting, 1 + 4);
  EXPECT_EQ(mb.count("/ws/2/"), 1u);
  figure("searches hanging/answered 429", std::to_string(waiting) + "/" + std::to_string(tooMany));
  figure(
      "requests served beside them, slowest ms",
      std::to_string(served) + ", " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  // The searches' clients leave; the server stops as usual.
  searches.clear();
  s.child->signal(SIGTERM);
  EXPECT_EQ(s.child->wait(20s), 0);
}

// Sixteen clients ask for the track list of a large library and read nothing: a quarter of the
// workers never waits for such a client (the clients beyond are cut at once), the others give
// up after 10 seconds; the health check, other pages and streams are served all along.
TEST(ReliabilityOutbound, StalledPageReadersReleaseTheirWorkers) {
  Home h;
  fs::copy_file(mediaFile("tagged.mp3"), h.music + "/small.mp3");
  ASSERT_EQ(h.scan().status, 0);
  {
    auto db = musicdb::Open(h.dbPath);
    ASSERT_TRUE(db) << db.error().message();
    auto st = (*db)->transaction({}, [](musicdb::Database::Tx& tx) -> core::Status {
      for (int i = 0; i < 20000; ++i) {
        const std::string n = std::to_string(i);
        auto r = tx.exec(
            "INSERT INTO tracks(path,filename,title,artist,album_artist,album,duration,codec,"
            "container,size,modified_at,added_at) VALUES(?,?,?,?,?,?,200.5,'mp3','mp3',1000,1,1)",
            {musicdb::val("/nowhere/" + n + ".mp3"), musicdb::val(n + ".mp3"),
             musicdb::val("Ein ziemlich langer Titel Nummer " + n),
             musicdb::val("Künstler " + std::to_string(i / 1000)),
             musicdb::val("Künstler " + std::to_string(i / 1000)),
             musicdb::val("Album " + std::to_string(i / 100))});
        if (!r) return core::fail(r.error());
      }
      return core::ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    (void)(*db)->close();
  }
  Server s(h);
  const std::string stream = "/stream/" + std::to_string(h.trackID(h.music + "/small.mp3"));

  constexpr int kStalled = 16;
  const ProcFigures before = procFigures(s.child->pid());
  const auto start = Clock::now();
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<RawConn>(s.port));
    stalled.back()->send("GET /?view=tracks HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  std::this_thread::sleep_for(2s);  // the handlers are under way
  const std::string targets[] = {"/health", "/settings", stream};
  Clock::duration slowest[3] = {};
  int served = 0;
  for (int i = 0; i < 10; ++i) {
    for (int t = 0; t < 3; ++t) {
      const auto t0 = Clock::now();
      auto r = s.get(targets[t]);
      slowest[t] = std::max(slowest[t], Clock::now() - t0);
      EXPECT_EQ(r.status, 200) << targets[t];
      served += r.status == 200;
    }
  }
  // Each stalled client is given up 10 s after its handler began to wait for it: the server's
  // descriptors for them are gone (the test reads nothing, so it watches the server's side).
  ProcFigures now = procFigures(s.child->pid());
  while (now.fds > before.fds && Clock::now() - start < 60s) {
    std::this_thread::sleep_for(100ms);
    now = procFigures(s.child->pid());
  }
  const auto released = Clock::now() - start;
  EXPECT_LE(now.fds, before.fds);
  figure("16 stalled page readers all given up after ms",
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(released).count()));
  auto ms = [](Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  figure(
      "requests served beside stalled page readers, slowest ms health/settings/stream",
      std::to_string(served) + ", " + ms(slowest[0]) + "/" + ms(slowest[1]) + "/" + ms(slowest[2]));
}

// =============================================================================================
// What the server opens: nothing but its own files, the media the database names, and the
// system files every program loads. Every open(2) of the process and its threads is traced
// (strace -f), over ordinary requests and over requests that try to name other files.

namespace {

// findProgram looks a program up on PATH; "" when it is not there.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return "";
}

// One traced open: when, the path asked for (made absolute against the folder it was relative
// to) and, when it succeeded, the file it opened (symbolic links resolved by the kernel).
struct TracedOpen {
  double when = 0;
  std::string asked;
  std::string opened;
  bool folder = false;  // opened with O_DIRECTORY: listed, never read
};

// unhex decodes strace's -xx form, in which every byte is written as \xHH.
std::string unhex(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// tracedOpens reads a log of `strace -f -ttt -y -xx -e trace=open,openat,openat2`. A call
// split by another thread ("<unfinished ...>" ... "<... openat resumed>") gives its path on
// the first line and its result on the second; both are kept as separate entries.
std::vector<TracedOpen> tracedOpens(const std::string& log) {
  std::vector<TracedOpen> out;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t nl = log.find('\n', at);
    if (nl == std::string::npos) nl = log.size();
    const std::string_view line(log.data() + at, nl - at);
    at = nl + 1;
    TracedOpen t;
    t.folder = line.find("O_DIRECTORY") != std::string_view::npos;
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    t.when = std::strtod(std::string(line.substr(sp + 1, 30)).c_str(), nullptr);
    const std::size_t call = line.find("open", sp);
    if (call == std::string_view::npos) continue;
    // The folder a relative path starts from: "AT_FDCWD<dir>" or "<fd><dir>" before the path.
    std::string base;
    const std::size_t quote = line.find('"', call);
    const std::size_t paren = line.find('(', call);
    if (quote != std::string_view::npos && paren != std::string_view::npos && paren < quote) {
      const std::string_view args = line.substr(paren + 1, quote - paren - 1);
      if (const auto lt = args.find('<'); lt != std::string_view::npos) {
        base = unhex(args.substr(lt + 1, args.find('>', lt) - lt - 1));
      }
      const std::size_t end = line.find('"', quote + 1);
      fs::path asked = unhex(line.substr(quote + 1, end - quote - 1));
      if (asked.is_relative() && !base.empty()) asked = fs::path(base) / asked;
      t.asked = asked.lexically_normal().string();
    }
    // The result: "= 3<path>" on success.
    if (const auto eq = line.rfind(") = "); eq != std::string_view::npos) {
      const std::string_view result = line.substr(eq + 4);
      if (const auto lt = result.find('<'); lt != std::string_view::npos && result[0] != '-') {
        t.opened = unhex(result.substr(lt + 1, result.rfind('>') - lt - 1));
      }
    }
    if (!t.asked.empty() || !t.opened.empty()) out.push_back(std::move(t));
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The system files the server may open, and when. While it starts: the dynamic loader's cache,
// the shared libraries and the time zone. At any time: the C library's count of processors
// (thread pools size themselves from it; /proc/stat where the first is missing), the random
// device (hash seeds, connection ids), /dev/null, and the kernel's description of the process
// itself (the sanitizers read their memory map at start and at exit). Nothing else under /etc,
// /usr, /proc or /sys.
bool isSystemFile(const std::string& p, bool starting, pid_t self) {
  const std::string own = "/proc/" + std::to_string(self) + "/";
  for (const std::string& prefix :
       {std::string("/proc/self/"), std::string("/proc/thread-self/"), own}) {
    if (startsWith(p, prefix)) return true;
  }
  for (const char* exact :
       {"/sys/devices/system/cpu/online", "/proc/stat", "/dev/urandom", "/dev/null"}) {
    if (p == exact) return true;
  }
  if (!starting) return false;
  for (const char* prefix :
       {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/", "/usr/share/zoneinfo/"}) {
    if (startsWith(p, prefix)) return true;
  }
  // The libraries that FFmpeg's pull in look at the processor, memory nodes, file systems and
  // crypto settings when they are loaded.
  for (const char* prefix : {"/sys/devices/system/", "/etc/gcrypt/"}) {
    if (startsWith(p, prefix)) return true;
  }
  return p == "/etc/ld.so.cache" || p == "/etc/localtime" || p == "/proc/filesystems" ||
         p == "/proc/sys/crypto/fips_enabled" ||
         // OpenSSL reads its configuration as it is set up at start (the lock's hashes and tokens).
         p == "/etc/ssl/openssl.cnf";
}

}  // namespace

TEST(ReliabilityFiles, TheServerOpensNoFileTheDatabaseDoesNotName) {
  const std::string strace = findProgram("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  {
    auto probe = testsupport::run(strace, {"-f", "-o", "/dev/null", "true"}, "/", 20s);
    if (probe.status != 0) GTEST_SKIP() << "ptrace is not permitted here: " << probe.err;
  }
  Home h;
  fs::create_directories(h.music + "/Album");
  fs::copy_file(mediaFile("tagged.mp3"), h.music + "/Album/tagged.mp3");
  fs::copy_file(mediaFile("plain.flac"), h.music + "/Album/plain.flac");
  fs::create_directories(h.books + "/Buch");
  fs::copy_file(mediaFile("smallcover.mp3"), h.books + "/Buch/01.mp3");
  fs::copy_file(mediaFile("plain.mp3"), h.books + "/Buch/02.mp3");
  ASSERT_EQ(h.scan().status, 0);
  // Files the database does not name, beside the ones it does: none may be opened.
  testsupport::writeFile(h.music + "/Album/notes.txt", "not music\n");
  fs::copy_file(mediaFile("plain.mp3"), h.music + "/Album/added-after-the-scan.mp3");
  testsupport::writeFile(h.dir.join("secret.txt"), "secret\n");

  const std::string log = h.dir.join("strace.log");
  // LeakSanitizer stops a process's threads with ptrace at exit, which a traced process does
  // not allow; the traced server of a sanitizer build is told not to try.
  struct NoLeakCheck {
    bool had = std::getenv("ASAN_OPTIONS") != nullptr;
    std::string saved = had ? std::getenv("ASAN_OPTIONS") : "";
    NoLeakCheck() {
      ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    }
    ~NoLeakCheck() {
      had ? ::setenv("ASAN_OPTIONS", saved.c_str(), 1) : ::unsetenv("ASAN_OPTIONS");
    }
  };
  auto noLeakCheck = std::make_unique<NoLeakCheck>();
  Server s(h, {strace, "-f", "-ttt", "-y", "-xx", "-s", "65536", "-e", "trace=open,openat,openat2",
               "-o", log});
  noLeakCheck.reset();
  const double ready =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The server is strace's child. A tracer that dies leaves its tracee running, so the server
  // is killed on its own should the test end early.
  const std::string children = slurp("/proc/" + std::to_string(s.child->pid()) + "/task/" +
                                     std::to_string(s.child->pid()) + "/children");
  ASSERT_FALSE(children.empty());
  const auto serverPid = static_cast<pid_t>(std::stol(children));
  struct KillOnExit {
    pid_t pid;
    ~KillOnExit() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } killOnExit{serverPid};

  const std::string track = std::to_string(h.trackID(h.music + "/Album/tagged.mp3"));
  const std::string chapter = h.text("SELECT CAST(id AS TEXT) FROM audiobook_chapters WHERE path=?",
                                     {musicdb::val(h.books + "/Buch/01.mp3")});
  ASSERT_FALSE(chapter.empty());

  // Legitimate requests: every view, the media, the covers, JSON, a write.
  for (const std::string& target :
       {std::string("/"), std::string("/?view=tracks"), std::string("/?view=albums"),
        std::string("/?view=artists"), std::string("/?view=audiobooks"),
        "/?view=audiobooks&book=" + urlEncode(h.books + "/Buch"), std::string("/settings"),
        "/stream/" + track, "/cover/" + track, "/audiobook-stream/" + chapter,
        "/audiobook-cover/" + chapter, std::string("/api/playlists"),
        std::string("/api/scan/status"), std::string("/api/ffmpeg/status")}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(s.get(target).status, 200);
  }
  EXPECT_EQ(s.get("/stream/" + track, {{"Range", "bytes=10-20"}}).status, 206);
  EXPECT_EQ(s.send("PUT", "/api/tracks/" + track + "/progress",
                   {{"Content-Type", "application/json"}}, "{\"position\":1.5}")
                .status,
            200);

  // Hostile ones: every route that takes an id or a path, with paths instead of ids, encoded
  // and not, ids of nothing and ids of the wrong kind.
  const std::string secret = h.dir.join("secret.txt");
  const std::string notes = h.music + "/Album/notes.txt";
  std::vector<std::string> hostile;
  for (const char* route : {"/stream/", "/cover/", "/audiobook-stream/", "/audiobook-cover/"}) {
    for (const std::string& tail : {std::string("../../etc/passwd"),
                                    std::string("..%2F..%2Fetc%2Fpasswd"),
                                    std::string("%2e%2e%2f%2e%2e%2fetc%2fpasswd"),
                                    std::string("%2E%2E/%2E%2E/etc/passwd"),
                                    urlEncode(secret),
                                    "%2F" + urlEncode(secret.substr(1)),
                                    urlEncode(notes),
                                    std::string("..%252f..%252fetc%252fpasswd"),
                                    std::string("1/../../secret.txt"),
                                    track + "/../../secret.txt",
                                    std::string("0"),
                                    std::string("-1"),
                                    std::string("9223372036854775807"),
                                    std::string("99999999999999999999"),
                                    std::string("1e3"),
                                    std::string("0x1"),
                                    std::string("%00"),
                                    std::string("1%00.mp3"),
                                    std::string(".."),
                                    std::string("%2e%2e")}) {
      hostile.push_back(route + tail);
    }
  }
  for (const std::string& target :
       std::vector<std::string>{"/../../etc/passwd",
                                "/%2e%2e/%2e%2e/etc/passwd",
                                "//etc/passwd",
                                "/etc/passwd",
                                "/static/../../etc/passwd",
                                "/secret.txt",
                                "/config.toml",
                                "/data/library.db",
                                "/stream/" + chapter + "0",
                                "/cover/" + chapter,
                                "/audiobook-cover/" + track + "9",
                                "/?view=audiobooks&book=%2Fetc",
                                "/?view=audiobooks&book=..%2F..%2Fetc%2Fpasswd",
                                "/?view=audiobooks&book=" + urlEncode(h.music + "/Album"),
                                "/?view=albums&album=..%2F..%2Fetc%2Fpasswd",
                                "/?view=artists&artist=%2Fetc%2Fpasswd",
                                "/?view=tracks&q=..%2F..%2Fetc%2Fpasswd",
                                "/?view=..%2F..%2Fetc%2Fpasswd",
                                "/?playlist=..%2F..%2Fetc%2Fpasswd",
                                "/settings?x=%2Fetc%2Fpasswd"}) {
    hostile.push_back(target);
  }
  for (const std::string& target : hostile) {
    SCOPED_TRACE(target);
    auto r = s.get(target);
    EXPECT_NE(r.status, 0);
    EXPECT_LT(r.status, 500) << r.body;
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    EXPECT_EQ(r.body.find("not music"), std::string::npos);
  }
  for (const std::string& target : std::vector<std::string>{
           "/api/tracks/..%2F..%2Fetc%2Fpasswd/progress", "/api/audiobook-chapters/-1/progress",
           "/api/tracks/" + chapter + "0/progress"}) {
    SCOPED_TRACE(target);
    auto r = s.send("PUT", target, {{"Content-Type", "application/json"}}, "{\"position\":1}");
    EXPECT_TRUE(r.status == 400 || r.status == 404) << r.status;
  }

  // The server itself, not strace, gets the signal; strace ends with it.
  ::kill(serverPid, SIGTERM);
  EXPECT_EQ(s.child->wait(30s), 0) << s.child->err();
  killOnExit.pid = 0;  // gone, and reaped by strace

  // What the server may open: its configuration, the database and its companions (the password
  // file among them), the log file, the cover folders beside the database, the files the
  // database names, and (as folders only) the library's folders.
  const fs::path home = h.dir.path();
  const fs::path data = fs::path(h.dbPath).parent_path();
  std::vector<std::string> own = {h.configPath,          h.dbPath,
                                  h.dbPath + "-wal",     h.dbPath + "-shm",
                                  h.dbPath + "-journal", h.dbPath + "-password",
                                  data.string()};
  std::vector<std::string> ownFolders = {
      (data / "covers").string() + "/", (data / "audiobook-covers").string() + "/",
      (data / "musicbrainz-covers").string() + "/", (home / "data/logs").string() + "/"};
  std::vector<std::string> named;
  {
    auto db = musicdb::Open(h.dbPath);
    ASSERT_TRUE(db);
    for (const char* sql :
         {"SELECT path FROM tracks", "SELECT cover FROM tracks WHERE cover IS NOT NULL",
          "SELECT path FROM audiobook_chapters",
          "SELECT cover FROM audiobook_chapters WHERE cover IS NOT NULL"}) {
      auto st = (*db)->query({}, sql, {}, [&](const musicdb::Row& r) -> core::Status {
        if (!r.text(0).empty()) named.push_back(fs::path(r.text(0)).lexically_normal().string());
        return core::ok();
      });
      ASSERT_TRUE(st) << sql << ": " << st.error().message();
    }
  }
  ASSERT_GE(named.size(), 6u);  // 4 media files, a track cover and a chapter cover

  const std::string traced = slurp(log);
  const auto opens = tracedOpens(traced);
  ASSERT_GT(opens.size(), 10u) << traced.substr(0, 2000);
  std::vector<std::string> served;
  for (const TracedOpen& o : opens) {
    if (o.when > ready) served.push_back(o.opened);
    for (const std::string& p : {o.asked, o.opened}) {
      if (p.empty()) continue;
      const bool allowed = std::find(own.begin(), own.end(), p) != own.end() ||
                           std::find(named.begin(), named.end(), p) != named.end() ||
                           std::any_of(ownFolders.begin(), ownFolders.end(),
                                       [&](const std::string& f) { return startsWith(p, f); }) ||
                           isSystemFile(p, o.when <= ready, serverPid) ||
                           // The folder watcher and its scans list the library's folders
                           // (a line that strace split may have lost its O_DIRECTORY; the
                           // path is a folder all the same, never a file).
                           ((o.folder || fs::is_directory(p)) &&
                            (startsWith(p, h.music) || startsWith(p, h.books)));
      EXPECT_TRUE(allowed) << "the server opened " << p << (o.when > ready ? " (serving)" : "");
    }
  }
  // The trace did see the serving: the media and covers asked for were opened then.
  for (const std::string& p :
       {h.music + "/Album/tagged.mp3", h.books + "/Buch/01.mp3",
        h.text("SELECT cover FROM tracks WHERE id=?", {musicdb::val(std::stoll(track))}),
        h.text("SELECT cover FROM audiobook_chapters WHERE id=?",
               {musicdb::val(std::stoll(chapter))})}) {
    EXPECT_NE(std::find(served.begin(), served.end(), p), served.end()) << p << " not traced";
  }
}

// The server lifts its soft limit on open descriptors to the hard limit, whatever it inherits:
// a thousand keep-alive connections and the streams beside them need more than 1024.
TEST(ReliabilityLimits, ServerRaisesItsOpenFileLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit is too low to tell";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Home h;
  std::unique_ptr<Server> s;
  try {
    s = std::make_unique<Server>(h);
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    throw;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // /proc/<pid>/limits: "Max open files            <soft>               <hard>               files"
  const std::string limits = slurp("/proc/" + std::to_string(s->child->pid()) + "/limits");
  const auto at = limits.find("Max open files");
  ASSERT_NE(at, std::string::npos) << limits;
  std::string soft, hard;
  std::istringstream(limits.substr(at + 14)) >> soft >> hard;
  EXPECT_EQ(soft, hard) << limits.substr(at, 80);
  EXPECT_NE(soft, "256");
}
