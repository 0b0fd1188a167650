// page_bench measures what the server pays for the one HTML page over a large library:
//
//  1. Time to the first and the last byte and size of GET "/?view=tracks" (every track as a
//     row) and of GET "/" (the album grid; the track list is still read) from the real program
//     over loopback, against a database of N tracks (default 50,000) with realistic tag values.
//     Each request runs RUNS times on a fresh connection; the median and the fastest are shown.
//  2. The server's resident memory: idle before the first request, the peak while serving
//     (VmHWM), and again once the requests are done and the process has been idle for a moment,
//     so that memory kept after a page shows as the difference to the idle figure.
//  3. In-process, without HTTP: the library query and the rendering of the track page apart,
//     to show where the time goes; and the search of the track list (List with a search text)
//     beside the LIKE filter it replaced.
//
// With --make-db PATH it only writes such a database (used by page_browser_bench.mjs) and ends;
// with --in-process PATH it runs only step 3 over that database (for profiling).
//
// Build and run (from the repository root):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQD_BENCH=ON
//   ninja -C build-bench page_bench
//   build-bench/bench/page_bench [--tracks N] [--runs R]
//   build-bench/bench/page_bench --make-db /tmp/lib.db [--tracks N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/memory.hpp"
#include "core/unicode.hpp"
#include "musicdb/database.hpp"
#include "musiclib/library.hpp"
#include "musicweb/page.hpp"
#include "scan_data.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// makeLibrary writes n track rows shaped like a scanned library: 100 tracks an album, 10
// albums an artist, titles and names of everyday length, a cover for most tracks, fractional
// durations, a few favourites.
void makeLibrary(const std::string& dbPath, int n) {
  auto db = musicdb::Open(dbPath);
  if (!db) throw std::runtime_error("open: " + db.error().message());
  static const char* genres[] = {"Rock", "Pop", "Jazz", "Electronic", "Hip-Hop", "Klassik"};
  static const char* words[] = {"Morgen", "Licht", "Stadt", "Regen", "Sommer", "Nacht",
                                "Wege",   "Herz",  "Meer",  "Feuer", "Winter", "Himmel"};
  const std::string coverDir = fs::path(dbPath).parent_path() / "covers";
  auto st = (*db)->transaction({}, [&](musicdb::Database::Tx& tx) -> core::Status {
    for (int i = 0; i < n; ++i) {
      const std::int64_t id = i + 1;
      const int artist = i / 1000;
      const int album = (i / 100) % 10;
      const int track = i % 100;
      std::string path = scanbench::trackPath("/srv/music", i);
      std::string filename = fs::path(path).filename();
      std::string title = std::string(words[i % 12]) + " und " + words[(i / 12) % 12] + " " +
                          std::to_string(track + 1);
      std::string artistName = "Die Künstler " + std::to_string(artist);
      std::string albumName =
          std::string("Album der ") + words[album] + " " + std::to_string(album);
      std::string cover = (i % 10 == 0) ? "" : coverDir + "/" + std::to_string(id) + ".jpg";
      double duration = 120 + (i * 7919 % 300000) / 1000.0 + 0.0123456789;
      auto r = tx.exec(
          "INSERT INTO tracks(id,path,filename,title,artist,album_artist,album,genre,year,"
          "track_number,disc_number,duration,codec,bitrate,sample_rate,channels,container,size,"
          "modified_at,added_at,cover,favorite,play_count,playback_position) "
          "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,'mp3',320000,44100,2,'mp3',?,1700000000,1700000000,?,"
          "?,?,0)",
          {musicdb::val(id), musicdb::val(path), musicdb::val(filename), musicdb::val(title),
           musicdb::val(artistName), musicdb::val(artistName), musicdb::val(albumName),
           musicdb::val(genres[i % 6]), musicdb::val(1980 + artist % 40), musicdb::val(track + 1),
           musicdb::val(1), musicdb::val(duration), musicdb::val(std::int64_t(duration * 40000)),
           musicdb::val(cover), musicdb::val(i % 20 == 0), musicdb::val(i % 7)});
      if (!r) return core::fail(r.error());
    }
    return core::ok();
  });
  if (!st) throw std::runtime_error("insert: " + st.error().message());
  (void)(*db)->close();
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Fetch {
  int status = 0;
  std::size_t bodyBytes = 0;  // as sent: a chunked page counts its few bytes of framing
  double firstMs = 0;         // to the first byte of the reply
  double ms = 0;              // to the last
};

// get sends one request on a new connection and reads the reply to its last byte.
Fetch get(int port, const std::string& target) {
  Fetch f;
  auto start = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return f;
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string head;
  std::size_t total = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (total == 0) f.firstMs = msSince(start);
    if (head.size() < 4096) head.append(buf.data(), std::min<std::size_t>(std::size_t(n), 4096));
    total += std::size_t(n);
  }
  ::close(fd);
  f.ms = msSince(start);
  std::size_t end = head.find("\r\n\r\n");
  if (head.size() > 12) f.status = std::atoi(head.c_str() + 9);
  if (end != std::string::npos) f.bodyBytes = total - (end + 4);
  return f;
}

long statusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return -1;
}

// cpuMs returns the user plus system time the process has used so far.
double cpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = at + 2; i < text.size(); ++i) {
    if (text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field.push_back(text[i]);
    }
  }
  // Fields 14 and 15 of the line (utime, stime) are the 12th and 13th after the name.
  if (fields.size() < 13) return 0;
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) * 1000.0 /
         double(::sysconf(_SC_CLK_TCK));
}

struct Server {
  pid_t pid = -1;
  int port = 0;
};

Server startServer(const std::string& dir, const std::string& dbPath) {
  Server s;
  s.port = freePort();
  std::ofstream(dir + "/config.toml")
      << "listen_address = \"127.0.0.1:" << s.port << "\"\ndatabase_path = \"" << dbPath << "\"\n";
  s.pid = ::fork();
  if (s.pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::string bin = QD_BINARY_PATH;
    ::execl(bin.c_str(), bin.c_str(), "-config", "config.toml", nullptr);
    ::_exit(127);
  }
  // Wait for the listener: the first answered request.
  for (int i = 0; i < 400; ++i) {
    if (get(s.port, "/health").status == 200) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error("server did not start");
}

void stopServer(const Server& s) {
  ::kill(s.pid, SIGTERM);
  int st = 0;
  ::waitpid(s.pid, &st, 0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// The track list's statement without filters, as the library service sends it.
constexpr std::string_view kListAll =
    "SELECT id,path,filename,title,artist,album_artist,album,genre,year,track_number,"
    "disc_number,duration,codec,bitrate,sample_rate,channels,container,size,cover,favorite,"
    "play_count,playback_position FROM tracks WHERE 1=1 ORDER BY album_artist COLLATE NOCASE,"
    "album COLLATE NOCASE,disc_number,track_number,title COLLATE NOCASE";

void inProcess(const std::string& dbPath, int runs) {
  auto db = musicdb::Open(dbPath);
  if (!db) throw std::runtime_error(db.error().message());
  musiclib::Service lib(**db);
  // The server's malloc settings, so that the figures include what it pays for fresh memory.
  core::useTransientLargeBlocks();
  std::vector<double> query, render, queryCpu, renderCpu, sqlCpu;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    // The statement alone: every row stepped through, nothing kept.
    double s0 = threadCpuMs();
    std::size_t rows = 0;
    (void)(*db)->query({}, kListAll, {}, [&rows](const musicdb::Row&) -> core::Status {
      ++rows;
      return core::ok();
    });
    sqlCpu.push_back(threadCpuMs() - s0);
    auto t0 = Clock::now();
    double c0 = threadCpuMs();
    // As the page handler does: the library's track count sizes the list.
    auto stats = lib.Stats({});
    auto tracks = lib.List({}, "", "", "", stats ? static_cast<std::size_t>(stats->Tracks) : 0);
    query.push_back(msSince(t0));
    queryCpu.push_back(threadCpuMs() - c0);
    musicweb::page p;
    p.View = "tracks";
    p.Title = "Bibliothek";
    p.Tracks = std::move(*tracks);
    auto t1 = Clock::now();
    double c1 = threadCpuMs();
    bytes = musicweb::renderPage(p).size();
    render.push_back(msSince(t1));
    renderCpu.push_back(threadCpuMs() - c1);
  }
  std::printf(
      "in-process, median of %d: List %.1f ms (cpu %.1f ms, of it the statement alone %.1f"
      " ms), render %.1f ms (cpu %.1f ms), %zu bytes\n",
      runs, median(query), median(queryCpu), median(sqlCpu), median(render), median(renderCpu),
      bytes);

  // Search (thread CPU time, steadier than the clock on a shared machine): the track list's
  // search statement (Unicode case folding, literal characters) against the LIKE filter it
  // replaced, both stepped over every row with nothing kept, and List with the search (rows
  // read into records) beside them; a rare text, a common word and
  // one with an umlaut in another case than stored.
  const auto withFilter = [](std::string_view cond) {
    std::string sql(kListAll);
    return sql.replace(sql.find("1=1"), 3, cond);
  };
  const std::string likeSql =
      withFilter("(title LIKE ? OR artist LIKE ? OR album LIKE ? OR genre LIKE ?)");
  const std::string foldSql = withFilter(
      "(qd_contains(title,?) OR qd_contains(artist,?) OR qd_contains(album,?) OR "
      "qd_contains(genre,?))");
  const auto step = [&db](const std::string& sql, const std::string& arg, std::size_t& rows) {
    const musicdb::Value v(std::string_view{arg});
    rows = 0;
    const double c0 = threadCpuMs();
    (void)(*db)->query({}, sql, {v, v, v, v}, [&rows](const musicdb::Row&) -> core::Status {
      ++rows;
      return core::ok();
    });
    return threadCpuMs() - c0;
  };
  for (const char* text : {"Regen und Sommer 7", "nacht", "KÜNSTLER 4"}) {
    std::vector<double> list, fold, like;
    std::size_t listRows = 0, foldRows = 0, likeRows = 0;
    for (int i = 0; i < runs; ++i) {
      const double c0 = threadCpuMs();
      auto got = lib.List({}, text, "", "");
      list.push_back(threadCpuMs() - c0);
      listRows = got ? got->size() : 0;
      fold.push_back(step(foldSql, core::foldCase(text), foldRows));
      like.push_back(step(likeSql, std::string("%") + text + "%", likeRows));
    }
    std::printf("in-process search \"%s\", cpu: statement %.1f ms (%zu rows), former LIKE"
                " statement %.1f ms (%zu rows), List %.1f ms (%zu tracks)\n",
                text, median(fold), foldRows, median(like), likeRows, median(list), listRows);
  }
  (void)(*db)->close();
}

}  // namespace

int main(int argc, char** argv) {
  int tracks = 50000;
  int runs = 7;
  std::string makeDb, inProcessDb;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tracks" && i + 1 < argc)
      tracks = std::atoi(argv[++i]);
    else if (a == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (a == "--make-db" && i + 1 < argc)
      makeDb = argv[++i];
    else if (a == "--in-process" && i + 1 < argc)
      inProcessDb = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: page_bench [--tracks N] [--runs R] [--make-db PATH] "
                   "[--in-process PATH]\n");
      return 2;
    }
  }
  try {
    if (!makeDb.empty()) {
      makeLibrary(makeDb, tracks);
      return 0;
    }
    if (!inProcessDb.empty()) {
      inProcess(inProcessDb, runs);
      return 0;
    }
    std::string dir = fs::temp_directory_path() / ("qd-page-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string dbPath = dir + "/library.db";
    makeLibrary(dbPath, tracks);
    std::printf("library: %d tracks\n", tracks);

    Server s = startServer(dir, dbPath);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long idle = statusKiB(s.pid, "VmRSS:");
    std::printf("%-16s %10s %10s %10s %14s %12s %10s\n", "request", "median ms", "min ms",
                "first ms", "server cpu ms", "bytes", "bytes/trk");
    for (const char* target : {"/?view=tracks", "/"}) {
      std::vector<double> ms;
      std::vector<double> first;
      std::size_t bytes = 0;
      const double cpu0 = cpuMs(s.pid);
      for (int i = 0; i < runs; ++i) {
        Fetch f = get(s.port, target);
        if (f.status != 200) throw std::runtime_error(std::string("status of ") + target);
        ms.push_back(f.ms);
        first.push_back(f.firstMs);
        bytes = f.bodyBytes;
      }
      const double cpu = (cpuMs(s.pid) - cpu0) / runs;
      std::printf("%-16s %10.1f %10.1f %10.1f %14.1f %12zu %10.0f\n", target, median(ms),
                  *std::min_element(ms.begin(), ms.end()), median(first), cpu, bytes,
                  double(bytes) / tracks);
    }
    const long peak = statusKiB(s.pid, "VmHWM:");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = statusKiB(s.pid, "VmRSS:");
    std::printf("server memory: idle %ld KiB, peak %ld KiB, after the requests %ld KiB\n", idle,
                peak, after);
    std::printf("(server cpu ms: user + system time of the server process per request)\n");
    stopServer(s);
    inProcess(dbPath, runs);
    fs::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "page_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
