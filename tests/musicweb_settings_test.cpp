/*
 * Exercises the settings page, the scan route and the FFmpeg installation routes, mostly end to
 * end: a test posts a form over a loopback connection, checks the reply, then reloads the
 * configuration file or runs a scan to see which folders took effect. One fixture runs the server;
 * a second builds on it and calls handlers directly on an App whose state a test can set by hand.
 * Scans and installations go on in background threads after their request is answered, so tests
 * poll for the end before checking results, and teardown waits before the objects those threads
 * use are destroyed.
 */
#include "musicweb/settings_handlers.hpp"

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <latch>
#include <memory>
#include <shared_mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "logging/store.hpp"
#include "musicdb/database.hpp"
#include "musiclib/library.hpp"
#include "musicscanner/scanner.hpp"
#include "musicweb/app.hpp"
#include "musicweb/form.hpp"
#include "musicweb/page.hpp"
#include "musicweb/respond.hpp"
#include "musicweb/server.hpp"
#include "musicweb/settings_check.hpp"
#include "support/process.hpp"
#include "support/support.hpp"
#include "support/web_fixture.hpp"

namespace {

using namespace std::chrono_literals;

// CR, LF and CRLF all end a line, each piece is trimmed, and pieces left empty are dropped:
// "/a\r/b\r\r/c" gives three entries, because nothing stands between the two adjacent CRs.
// Splitting does not judge the paths, so relative ones and duplicates come through.
TEST(SplitLines, Table) {
  static const struct {
    const char* name;
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", {}},
      {"blank", " \t\r\n \r\n", {}},
      {"one", "/music", {"/music"}},
      {"crlf with blank line and spaces", "/music\r\n\r\n  /more music \r\n", {"/music", "/more music"}},
      {"cr only", "/a\r/b\r\r/c", {"/a", "/b", "/c"}},
      {"lf only", "\n\n/a\n/b\n", {"/a", "/b"}},
      {"unicode blanks trimmed", "\u00a0/a\u3000\n\u2003/b", {"/a", "/b"}},
      {"inner blanks kept", "/my  music", {"/my  music"}},
      {"duplicates and relative kept", "x\nx\n../y", {"x", "x", "../y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(musicweb::splitLines(c.text), c.want);
  }
}

// The parts of a response that the tests compare, copied out so they outlive the connection. A
// header the server did not send shows up as an empty string.
struct HttpReply {
  int status = 0;
  std::string body;
  std::string location;
  std::string contentType;
};

// One request over its own loopback connection.
HttpReply http(int port, std::string_view method, std::string_view target,
               std::string body = {}, std::string_view type = {}) {
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  // Every call here is synchronous, so the context is never run. Nothing is shared between calls,
  // which lets several threads use this helper at once.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  // Connecting, writing and reading use the overloads without an error code; they throw on
  // failure, so a refused connection cannot pass for a reply with status 0.
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  if (!type.empty()) req.set(bhttp::field::content_type, type);
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it must come after the body is set. A POST without a
  // body is sent with length 0.
  req.prepare_payload();
  bhttp::write(sock, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(sock, buf, res);
  HttpReply out;
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  out.location = std::string(res[bhttp::field::location]);
  out.contentType = std::string(res[bhttp::field::content_type]);
  return out;
}

// Joins the pairs in the order given and keeps repeated keys: a=1 and b=2 become "a=1&b=2". Both
// halves go through urlquery, so values may hold line breaks and blanks.
std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // An empty result marks the first pair, which works because every pair adds at least the '='.
    if (!out.empty()) out += '&';
    out += musicweb::urlquery(k) + '=' + musicweb::urlquery(v);
  }
  return out;
}

constexpr std::string_view kForm = "application/x-www-form-urlencoded";

// makeMedia writes count copies of one short generated MP3 into folder.
void makeMedia(const std::string& folder, int count) {
  std::filesystem::create_directories(folder);
  const std::string first = folder + "/track00.mp3";
  // ffmpeg runs once for a one-second tone; the remaining tracks are file copies, which keeps
  // larger folders cheap.
  auto r = testsupport::run("/usr/bin/ffmpeg",
                            {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                             "sine=frequency=440:duration=1", "-q:a", "9", "-y", first},
                            folder);
  // A fatal assertion returns from this helper only, so the calling test goes on and fails later
  // on its own counts.
  ASSERT_EQ(r.status, 0) << r.err;
  // Starts at 1 because track00 already exists: a count of 3 adds track01 and track02, a count of
  // 1 adds nothing. copy_file throws if the target exists, so the folder must not already hold
  // these tracks.
  for (int i = 1; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/track%02d.mp3", i);
    std::filesystem::copy_file(first, folder + name);
  }
}

// The whole application over loopback HTTP, on a fresh database and configuration file.
class SettingsServer : public ::testing::Test, protected testsupport::WebApp {
 protected:
  // The file is saved before the server starts. The library folder is only named here, not
  // created; a test that wants to scan it must fill it first.
  void SetUp() override {
    cfg.Libraries = {dir.join("old music")};
    ASSERT_TRUE(config::Save(configPath, cfg));
    logRecords = 100;
    // start() may fail through fatal assertions of its own; the wrapper ends SetUp in that case
    // instead of carrying on.
    ASSERT_NO_FATAL_FAILURE(start());
  }

  // The server stops first, so no further request can start a scan while the wait below is
  // running.
  void TearDown() override {
    stop();
    // A scan thread uses the scanner and the database until its run has ended.
    waitScanEnd();
  }

  // Polls every 10 ms for up to 6000 rounds, about a minute, and returns false if the scan is
  // still running then. A missing scanner counts as ended, so teardown also works when SetUp
  // failed early.
  bool waitScanEnd() {
    for (int i = 0; i < 6000 && scanner && scanner->Running(); ++i) std::this_thread::sleep_for(10ms);
    return !scanner || !scanner->Running();
  }

  // scan starts a scan through the route, waits for its end and returns the final status.
  musicscanner::Status scan() {
    auto r = http(port, "POST", "/api/scan");
    // Non-fatal checks, because ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"started\":true}\n");
    EXPECT_TRUE(waitScanEnd());
    return scanner->GetStatus();
  }

  std::size_t logCount(std::string_view level, std::string_view msg) const {
    std::size_t n = 0;
    // The whole condition is a bool, so an entry adds 1 only if both level and message match
    // exactly.
    for (const auto& e : store->List(0)) n += e.Level == level && e.Message == msg;
    return n;
  }
};

TEST_F(SettingsServer, SaveWritesTheFileFeedsThePageAndTheNextScan) {
  const std::string music = dir.join("music");
  makeMedia(music, 2);
  // Umlauts and blanks in the path must survive the form encoding, the configuration file and the
  // page.
  const std::string bookOne = dir.join("Hörbücher/eins mit Leerzeichen");
  const std::string bookTwo = dir.join("Hörbücher/zwei");
  std::filesystem::create_directories(bookOne);
  std::filesystem::create_directories(bookTwo);
  // CR-only breaks, a blank line, blanks around a path; the listen address comes from the
  // query string because the body lacks it.
  auto r = http(port, "POST", "/settings?listen_address=0.0.0.0:9090",
                formBody({{"libraries", "\r  " + music + " \r\r"},
                          {"audiobook_libraries", bookOne + "\r\n" + bookTwo}}),
                kForm);
  EXPECT_EQ(r.status, 303);
  // The saved=1 in the redirect is what makes the next page show its success notice.
  EXPECT_EQ(r.location, "/settings?saved=1");
  EXPECT_EQ(r.body, "");

  auto saved = config::Load(configPath);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Libraries, std::vector<std::string>{music});
  EXPECT_EQ(saved->AudiobookLibraries, (std::vector<std::string>{bookOne, bookTwo}));
  EXPECT_EQ(saved->ListenAddress, "0.0.0.0:9090");
  // The form has no field for the database path, so a save must carry the old value over.
  EXPECT_EQ(saved->DatabasePath, cfg.DatabasePath);

  auto page = http(port, "GET", "/settings?saved=1");
  EXPECT_EQ(page.status, 200);
  // The page ends each path with a line break, so finding the closing tag right after it shows
  // that no further folder follows.
  EXPECT_NE(page.body.find(music + "\n</textarea>"), std::string::npos);
  EXPECT_NE(page.body.find(bookOne + "\n" + bookTwo + "\n</textarea>"), std::string::npos);
  EXPECT_NE(page.body.find("value=\"0.0.0.0:9090\""), std::string::npos);
  EXPECT_NE(page.body.find("role=\"status\">Einstellungen gespeichert.</p>"), std::string::npos);
  EXPECT_NE(http(port, "GET", "/settings").body.find("role=\"status\" hidden></p>"),
            std::string::npos);

  // This save names no audiobook folders, so the scan below runs with the music folder as its only
  // library.
  r = http(port, "POST", "/settings", formBody({{"libraries", music}}), kForm);
  ASSERT_EQ(r.status, 303);
  auto st = scan();
  // The server was started with a different folder, so finding these two tracks shows that a save
  // reaches the scanner without a restart.
  EXPECT_EQ(st.Discovered, 2);
  EXPECT_EQ(st.Processed, 2);
  EXPECT_EQ(st.Errors, 0);
}

// Missing fields are treated differently: absent folder lists are saved as empty, while an empty
// listen address keeps the configured one.
TEST_F(SettingsServer, FormWithoutFoldersEmptiesBothLists) {
  ASSERT_EQ(http(port, "POST", "/settings", "listen_address=", kForm).status, 303);
  auto saved = config::Load(configPath);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Libraries.empty());
  EXPECT_TRUE(saved->AudiobookLibraries.empty());
  EXPECT_EQ(saved->ListenAddress, cfg.ListenAddress);
}

TEST_F(SettingsServer, NoRequestChoosesTheProgramsTheServerStarts) {
  // A request that still sends tool paths (a page elsewhere, an old form) has them ignored:
  // the file and the scanner keep the configured programs.
  const std::string music = dir.join("music");
  makeMedia(music, 1);
  auto r = http(port, "POST", "/settings",
                formBody({{"libraries", music},
                          {"ffmpeg_path", "/bin/sh"},
                          {"ffprobe_path", "/tmp/evil\ndatabase_path = \"/elsewhere.db\""}}),
                kForm);
  ASSERT_EQ(r.status, 303);
  auto saved = config::Load(configPath);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->FFmpegPath, cfg.FFmpegPath);
  EXPECT_EQ(saved->FFprobePath, cfg.FFprobePath);
  // The posted ffprobe value holds a line break followed by a database_path line; an unchanged
  // path shows that none of it was written as a setting.
  EXPECT_EQ(saved->DatabasePath, cfg.DatabasePath);
  EXPECT_EQ(scan().Processed, 1) << "the scan runs the configured ffprobe";

  // The page shows them without a form field, and says where they are changed.
  auto page = http(port, "GET", "/settings").body;
  // Without a name, the browser would not submit the value; the page shows it in a readonly
  // element instead.
  EXPECT_EQ(page.find("name=\"ffmpeg_path\""), std::string::npos);
  EXPECT_EQ(page.find("name=\"ffprobe_path\""), std::string::npos);
  EXPECT_NE(page.find("readonly data-setting=\"ffprobe_path\" value=\"" + cfg.FFprobePath + "\""),
            std::string::npos);
  EXPECT_NE(page.find("nur in der Konfigurationsdatei <code>" + configPath + "</code>"),
            std::string::npos);
  EXPECT_EQ(page.find("nicht gefunden"), std::string::npos) << "both tools are installed";
}

TEST_F(SettingsServer, RefusedValuesCostNothing) {
  const std::string music = dir.join("music");
  const std::string comma = dir.join("Rock, Pop");
  std::filesystem::create_directories(music);
  std::filesystem::create_directories(comma);
  testsupport::writeFile(dir.join("a file"), "x");
  ASSERT_EQ(http(port, "POST", "/settings", formBody({{"libraries", music}}), kForm).status, 303);
  // Taken after a good save, so it is the exact content that every refused request must leave in
  // place.
  const std::string before = testsupport::readFile(configPath);

  // A control byte must come back spelled out, as \x01 in the message. Its literal is split before
  // the b, which would otherwise be read as another hex digit. Ports 0 and 65536 are refused here,
  // while 1 and 65535 pass in the loop at the end.
  static const struct {
    const char* name;
    std::string field;
    std::string value;
    std::string want;  // the start of the message
  } cases[] = {
      {"comma", "libraries", music + "\n" + comma,
       "Musikordner: \"" + comma + "\" enthält ein Zeichen, das die Konfigurationsdatei nicht"},
      {"hash", "audiobook_libraries", music + "/#1", "Hörbuchordner: \"" + music + "/#1\" enthält"},
      {"control character", "libraries", music + "/a\x01" "b",
       "Musikordner: \"" + music + "/a\\x01b\""},
      {"relative", "libraries", "Musik", "Musikordner: \"Musik\" ist kein absoluter Pfad"},
      {"missing", "libraries", dir.join("gibt es nicht"),
       "Musikordner: \"" + dir.join("gibt es nicht") + "\" existiert nicht."},
      {"a file", "audiobook_libraries", dir.join("a file"),
       "Hörbuchordner: \"" + dir.join("a file") + "\" ist kein Ordner."},
      {"blanks in address", "listen_address", "127.0.0.1 : 80 80", "Adresse: \"127.0.0.1 : 80 80\""},
      {"port 0", "listen_address", "127.0.0.1:0", "Adresse: "},
      {"port too big", "listen_address", "127.0.0.1:65536", "Adresse: "},
      {"named port", "listen_address", "localhost:http", "Adresse: "},
      {"no port", "listen_address", "localhost", "Adresse: "},
      {"hash in address", "listen_address", "host#x:80", "Adresse: "},
      {"bare IPv6", "listen_address", "::1:8080", "Adresse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good folder goes along so that the tested field is the only reason to refuse. When the
    // case is about libraries itself, this default is dropped, so the field is not sent twice.
    std::vector<std::pair<std::string, std::string>> fields = {{"libraries", music}};
    if (c.field == "libraries") fields.clear();
    fields.emplace_back(c.field, c.value);
    auto r = http(port, "POST", "/settings", formBody(fields), kForm);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
    EXPECT_TRUE(r.body.starts_with(c.want)) << r.body;
    EXPECT_EQ(testsupport::readFile(configPath), before);
  }
  // The page kept the last good save.
  EXPECT_NE(http(port, "GET", "/settings").body.find(">\n" + music + "\n</textarea>"),
            std::string::npos);

  // The accepted counterparts: an empty host, IPv6 in brackets, a host name and both port limits.
  // All requests still go to the same port, so saving an address does not move the running server.
  for (const char* address : {":8080", "[::1]:8080", "localhost:65535", "0.0.0.0:1"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(http(port, "POST", "/settings",
                   formBody({{"libraries", music}, {"listen_address", address}}), kForm)
                  .status,
              303);
  }
}

// A full disk, simulated with a file size limit: every write past a few bytes fails.
class FileSizeLimit {
 public:
  // The limit applies to the whole process, which is how it reaches the server's threads. It
  // covers files but not sockets, so the reply still gets through.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // By default SIGXFSZ ends the process; with the signal ignored, the write fails with an error
    // that the save can report.
    prev_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit goes back before the signal handler. In the other order, a write by another thread
  // in between could end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, prev_);
  }

 private:
  rlimit old_{};
  void (*prev_)(int) = nullptr;
};

TEST_F(SettingsServer, FailedSaveKeepsFileAndScannerButShowsTheNewValues) {
  const std::string oldMusic = dir.join("old music");
  const std::string newMusic = dir.join("new music");
  // Two tracks in one folder and three in the other, so the count alone tells which folder a scan
  // used.
  makeMedia(oldMusic, 2);
  makeMedia(newMusic, 3);
  const std::string before = testsupport::readFile(configPath);

  // Declared outside the block so the reply survives it, while the limit is lifted before the scan
  // and the other checks.
  HttpReply r;
  {
    FileSizeLimit full(8);
    r = http(port, "POST", "/settings", formBody({{"libraries", newMusic}}), kForm);
  }
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  // More than one character including the final line break, so the message itself is not empty.
  EXPECT_GT(r.body.size(), 1u);
  EXPECT_EQ(r.body.back(), '\n');

  EXPECT_EQ(testsupport::readFile(configPath), before);
  std::size_t files = 0;
  // Looks at the top level only and skips directories, so the generated tracks do not count.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "a temporary file was left behind";

  auto page = http(port, "GET", "/settings");
  // The failed save still updated the values held in memory, so the page lets the user send them
  // again.
  EXPECT_NE(page.body.find(newMusic + "\n</textarea>"), std::string::npos);

  auto st = scan();
  EXPECT_EQ(st.Discovered, 2) << "the scanner must keep the folders of the last good save";
}

TEST_F(SettingsServer, ConcurrentScanRequestsStartOneScan) {
  const std::string music = dir.join("music");
  // Eight tracks keep the scan busy long enough for the second request and the status read to find
  // it running.
  makeMedia(music, 8);
  ASSERT_EQ(http(port, "POST", "/settings", formBody({{"libraries", music}}), kForm).status, 303);

  // Releases both threads together, so the requests overlap instead of running one after the
  // other.
  std::latch go(2);
  HttpReply replies[2];
  // Each thread writes its own array slot, so no lock is needed; the slots are read only after
  // both joins.
  std::thread a([&] { go.arrive_and_wait(); replies[0] = http(port, "POST", "/api/scan"); });
  std::thread b([&] { go.arrive_and_wait(); replies[1] = http(port, "POST", "/api/scan"); });
  a.join();
  b.join();

  // Either thread may win, so the outcomes are counted rather than tied to one of them.
  int started = 0, refused = 0;
  for (const auto& r : replies) {
    if (r.status == 200 && r.body == "{\"started\":true}\n") ++started;
    if (r.status == 409 && r.body == "scan läuft bereits\n") ++refused;
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(refused, 1);

  // The started scan is visible at once and stays so until it ends.
  auto running = http(port, "GET", "/api/scan/status");
  EXPECT_NE(running.body.find("\"running\":true"), std::string::npos) << running.body;
  ASSERT_TRUE(waitScanEnd());
  auto done = http(port, "GET", "/api/scan/status");
  EXPECT_NE(done.body.find("\"running\":false,\"discovered\":8,\"processed\":8"),
            std::string::npos)
      << done.body;
  // A refused request is a normal outcome and must not leave a warning in the log.
  EXPECT_EQ(logCount("WARN", "scan"), 0u);
}

TEST_F(SettingsServer, ConcurrentSavesPagesAndInstallationsShareTheConfiguration) {
  // Saves race with page renders, installations and their status reads; every save must reach
  // the file whole, and the file ends as one of the saves left it.
  constexpr int kWriters = 3, kRounds = 8;
  // Each save names a matching pair such as m/1-7 and n/1-7, so a file mixed from two saves would
  // show different tags.
  const std::string folders[2] = {dir.join("m/"), dir.join("n/")};
  // All folders are made up front, because a save refuses a folder that does not exist.
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kRounds; ++i) {
      for (const auto& f : folders) {
        std::filesystem::create_directories(f + std::to_string(w) + "-" + std::to_string(i));
      }
    }
  }
  // Three writers, one page reader and one installer make five. The number must match the threads
  // started below, or all of them wait forever.
  std::latch go(kWriters + 2);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is copied because the loop changes it while the threads run; the other captures stay valid
    // until the joins.
    threads.emplace_back([&, w] {
      go.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const std::string tag = std::to_string(w) + "-" + std::to_string(i);
        auto r = http(port, "POST", "/settings",
                      formBody({{"libraries", folders[0] + tag + "\n" + folders[1] + tag}}),
                      kForm);
        EXPECT_EQ(r.status, 303);
      }
    });
  }
  threads.emplace_back([&] {
    go.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(http(port, "GET", "/settings").status, 200);
  });
  threads.emplace_back([&] {
    go.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      int s = http(port, "POST", "/api/ffmpeg/install").status;
      // 202 if the previous installation has ended, 409 if it is still going; timing decides
      // which.
      EXPECT_TRUE(s == 202 || s == 409) << s;
      EXPECT_EQ(http(port, "GET", "/api/ffmpeg/status").status, 200);
    }
  });
  for (auto& t : threads) t.join();
  // Waits up to about five seconds for the last installation to end before the file is judged.
  for (int i = 0; i < 500; ++i) {
    if (http(port, "GET", "/api/ffmpeg/status").body.find("\"installing\":false") !=
        std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }

  auto saved = config::Load(configPath);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->Libraries.size(), 2u);
  // Cuts off the first folder's prefix, leaving a tag such as "1-7", which the second entry must
  // share.
  const std::string tag = saved->Libraries[0].substr(folders[0].size());
  EXPECT_EQ(saved->Libraries[1], folders[1] + tag);
}

// On this system an installation is accepted with 202 and then fails in the background, so the
// error appears in the status and the log, not in the reply.
TEST_F(SettingsServer, InstallationRoutesOnThisSystem) {
  auto status = [&] { return http(port, "GET", "/api/ffmpeg/status"); };
  auto idle = status();
  EXPECT_EQ(idle.contentType, "application/json");
  EXPECT_EQ(idle.body,
            R"({"error":"","installed":false,"installing":false,)"
            R"("progress":{"phase":"","downloaded":0,"total":0,"bytes_per_second":0}})"
            "\n");

  // The phase stays at "starting" with zero counters, because the attempt fails before anything is
  // downloaded.
  const std::string failed =
      R"({"error":"automatic installation is currently only available on Windows",)"
      R"("installed":false,"installing":false,)"
      R"("progress":{"phase":"starting","downloaded":0,"total":0,"bytes_per_second":0}})"
      "\n";
  // The second run shows that a failed attempt does not block the next one.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    auto r = http(port, "POST", "/api/ffmpeg/install");
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, "{\"started\":true}\n");
    HttpReply s;
    for (int i = 0; i < 500; ++i) {
      s = status();
      if (s.body.find("\"installing\":false") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(s.body, failed);
    // The count grows by exactly one per run, so each failure is logged once.
    EXPECT_EQ(logCount("ERROR", "install FFmpeg"), static_cast<std::size_t>(run));
  }
  EXPECT_FALSE(testsupport::exists("ffmpeg"));
  // Nothing was saved: the tool paths are the configured ones.
  auto saved = config::Load(configPath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->FFmpegPath, "ffmpeg");
}

// The handlers called directly on an App, to reach states an installation on this system
// passes through too fast to catch over HTTP.
class SettingsApp : public SettingsServer {
 protected:
  // The base fixture goes first, because the App is built from the library, database, scanner and
  // log it sets up.
  void SetUp() override {
    SettingsServer::SetUp();
    app = std::make_unique<musicweb::App>(*lib, *db, *scanner, cfg, configPath, *log,
                                          musicweb::Options{});
  }
  void TearDown() override {
    // The installation thread uses the App until it has recorded its outcome.
    for (int i = 0; i < 1000; ++i) {
      // A shared lock is enough for reading. It is released before the sleep so that the
      // installation thread can take the mutex to record its outcome.
      std::shared_lock lock(app->installMu);
      if (!app->installing) break;
      lock.unlock();
      std::this_thread::sleep_for(10ms);
    }
    // Destroyed before the base teardown, while the objects it was built from still exist.
    app.reset();
    SettingsServer::TearDown();
  }
  std::unique_ptr<musicweb::App> app;
};

TEST_F(SettingsApp, InstallWhileRunningIsRefusedAndChangesNothing) {
  {
    // Poses as a running installation without any thread behind it. The inner block releases the
    // mutex before the handler is called, since the handler has to check the same state.
    std::unique_lock lock(app->installMu);
    app->installing = true;
    app->installProgress = {"downloading", 10, 100, 5};
  }
  musicweb::Request req;
  musicweb::Reply rep;
  musicweb::installFFmpeg(*app, req, rep);
  EXPECT_EQ(rep.status, 409);
  EXPECT_EQ(rep.header("Content-Type"), "application/json");
  EXPECT_EQ(rep.body, "{\"error\":\"installation already running\"}\n");
  std::unique_lock lock(app->installMu);
  EXPECT_EQ(app->installProgress, (ffmpeginstall::Progress{"downloading", 10, 100, 5}));
  // No thread will clear the flag here; left set, it would make TearDown poll for its full ten
  // seconds.
  app->installing = false;
}

TEST_F(SettingsApp, NewInstallationResetsTheLastOutcome) {
  {
    std::unique_lock lock(app->installMu);
    // Leftovers of a finished installation, each differing from what the new attempt must leave
    // behind.
    app->installed = true;
    app->installErr = "old error";
    app->installProgress = {"complete", 10, 10, 2.5};
  }
  musicweb::Request req;
  musicweb::Reply rep;
  musicweb::installFFmpeg(*app, req, rep);
  EXPECT_EQ(rep.status, 202);
  for (int i = 0; i < 500; ++i) {
    std::shared_lock lock(app->installMu);
    if (!app->installing) break;
    lock.unlock();
    std::this_thread::sleep_for(10ms);
  }
  std::shared_lock lock(app->installMu);
  EXPECT_FALSE(app->installed);
  EXPECT_EQ(app->installErr, "automatic installation is currently only available on Windows");
  // The old 10, 10 and 2.5 are gone although the new attempt made no progress, so starting it is
  // what reset them.
  EXPECT_EQ(app->installProgress, (ffmpeginstall::Progress{"starting", 0, 0, 0}));
}

TEST_F(SettingsApp, ToolsThatCannotRunAreReportedOnThePage) {
  const std::string script = dir.join("ffmpeg-not-executable");
  // The file exists but is not executable, which the page must report differently from a missing
  // program.
  testsupport::writeFile(script, "#!/bin/sh\n");
  {
    // The block ends before the handler call, so the lock on the configuration is not held while
    // the page is built.
    std::lock_guard lock(app->cfgMu);
    app->cfg.FFmpegPath = script;
    app->cfg.FFprobePath = "ffprobe-das-es-nicht-gibt";
  }
  musicweb::Request req;
  req.method = "GET";
  req.target = req.path = "/settings";
  musicweb::Reply rep;
  musicweb::settings(*app, req, rep);
  ASSERT_EQ(rep.status, 200);
  EXPECT_NE(rep.body.find("ffmpeg nicht ausführbar: " + script), std::string::npos);
  EXPECT_NE(rep.body.find("ffprobe nicht gefunden: ffprobe-das-es-nicht-gibt"), std::string::npos);

  // An empty result means the tool can be used. A bare name is accepted as well as a full path,
  // while a directory or an empty path counts as not found.
  EXPECT_EQ(musicweb::toolProblem("ffprobe", "ffprobe"), "");
  EXPECT_EQ(musicweb::toolProblem("ffprobe", "/usr/bin/ffprobe"), "");
  EXPECT_EQ(musicweb::toolProblem("ffprobe", "/usr/bin"), "ffprobe nicht gefunden: /usr/bin");
  EXPECT_EQ(musicweb::toolProblem("ffprobe", ""), "ffprobe nicht gefunden: ");
}

TEST_F(SettingsApp, UnreadableFormChangesNothing) {
  const std::string before = testsupport::readFile(configPath);
  // "libraries=" adds ten bytes to a value of exactly kMaxFormBody, so the first body is ten bytes
  // over. The second opens a part but has neither complete part headers nor a closing boundary.
  static const struct {
    const char* name;
    std::string type;
    std::string body;
    int want;
  } cases[] = {
      {"too large", std::string(kForm),
       "libraries=" + std::string(musicweb::kMaxFormBody, 'a'), 413},
      {"broken multipart", "multipart/form-data; boundary=xyz", "--xyz\r\nnonsense", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    musicweb::Request req;
    req.method = "POST";
    req.target = req.path = "/settings";
    req.headers = {{"Content-Type", c.type}};
    req.body = c.body;
    musicweb::Reply rep;
    // Called without the HTTP server in between, so the 413 comes from the handler's own handling
    // of the form.
    musicweb::saveSettings(*app, req, rep);
    EXPECT_EQ(rep.status, c.want);
    // Held only to the end of this round, so the next handler call finds the mutex free.
    std::lock_guard lock(app->cfgMu);
    EXPECT_EQ(app->cfg.Libraries, cfg.Libraries);
  }
  EXPECT_EQ(testsupport::readFile(configPath), before);
}

}  // namespace
