// scan_bench measures the one-off scan of the whole program, `quaverdeck -scan`:
//
//  1. Re-scan of an unchanged library: N files (default 100,000) in an artist/album tree and a
//     database whose rows already match them. Reports wall time, CPU time (user + system) and
//     peak resident memory of the process per run, and checks that no tool ran (the tool paths
//     point at scripts that record their calls) and that every row survived.
//  2. First scan on an empty database: M MP3 files of 10 s (default 200) with a 1000x1000
//     embedded cover, and M without a cover, each set scanned on its own in three modes: the
//     in-process reader with 4 workers (the default), the tools as subprocesses (configured by
//     path) with 4 workers, and the in-process reader with one file at a time. Reports files
//     per second, CPU time and peak resident memory per scan, then where one file's time goes
//     in-process (open and probe, picture, hash; the rest is walk and database).
//
// The page cache is warm (the tree was just written); nothing is dropped, since the machine is
// shared.
//
// Build and run (from the repository root):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQD_BENCH=ON
//   ninja -C build-bench scan_bench
//   build-bench/bench/scan_bench [--files N] [--first M] [--runs R] [--keep 1]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "musicmeta/probe.hpp"
#include "musicscanner/hash.hpp"
#include "scan_data.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Outcome {
  int status = -1;
  double seconds = 0;
  long maxRssKiB = 0;
  double cpuSeconds = 0;  // user + system, the program and the tools it ran together
};

double cpu(const rusage& ru) {
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// runScan starts quaverdeck -scan in dir with its log lines discarded and waits for it.
Outcome runScan(const std::string& dir, const std::string& configPath) {
  std::string bin = QD_BINARY_PATH;
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl(bin.c_str(), bin.c_str(), "-config", configPath.c_str(), "-scan", nullptr);
    ::_exit(127);
  }
  int st = 0;
  rusage ru{};
  ::wait4(pid, &st, 0, &ru);
  Outcome o;
  o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  o.maxRssKiB = ru.ru_maxrss;
  o.cpuSeconds = cpu(ru);
  return o;
}

std::int64_t countRows(const std::string& dbPath) {
  auto db = musicdb::Open(dbPath);
  if (!db) return -1;
  std::int64_t n = -1;
  (void)(*db)->queryRow({}, "SELECT count(*) FROM tracks", {}, [&](const musicdb::Row& r) {
    n = r.int64(0);
    return core::ok();
  });
  return n;
}

std::string recordingTool(const std::string& path, const std::string& log) {
  FILE* f = std::fopen(path.c_str(), "w");
  std::fprintf(f, "#!/bin/sh\necho \"$0 $*\" >> '%s'\nexit 1\n", log.c_str());
  std::fclose(f);
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string findOnPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t colon = path.find(':', at);
    if (colon == std::string::npos) colon = path.size();
    std::string candidate = path.substr(at, colon - at) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  return "/usr/bin/" + name;
}

int argValue(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return std::atoi(argv[i + 1]);
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argValue(argc, argv, "--files", 100000);
  const int first = argValue(argc, argv, "--first", 200);
  const int runs = argValue(argc, argv, "--runs", 3);
  // --keep 1: stop after the re-scan and leave its folder for profiling.
  const bool keep = argValue(argc, argv, "--keep", 0) != 0;

  std::string tmpl = (fs::temp_directory_path() / "qdscanbench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string root = tmpl;
  const std::string clip = root + "/clip.mp3";
  scanbench::makeClip(clip);
  int failures = 0;

  // ---- 1. unchanged library -------------------------------------------------------------
  {
    const std::string dir = root + "/unchanged";
    std::printf("generating %d files and matching rows...\n", files);
    auto t0 = Clock::now();
    auto paths = scanbench::makeLinkedTree(dir + "/music", files, clip);
    const std::string dbPath = dir + "/data/library.db";
    {
      auto db = musicdb::Open(dbPath);
      if (!db) return 1;
      scanbench::storeMatchingRows(**db, paths);
    }
    std::printf("  generated in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());

    const std::string calls = dir + "/tool-calls.log";
    config::Config cfg = config::defaults();
    cfg.DatabasePath = dbPath;
    cfg.Libraries = {dir + "/music"};
    cfg.AudiobookLibraries = {};
    cfg.FFprobePath = recordingTool(dir + "/ffprobe", calls);
    cfg.FFmpegPath = recordingTool(dir + "/ffmpeg", calls);
    const std::string configPath = dir + "/config.toml";
    if (!config::Save(configPath, cfg)) return 1;

    // Wall time waits for a core on a loaded machine; CPU time (user + system) is the steadier
    // measure of the re-scan's own cost.
    std::vector<double> times, cpus;
    long peak = 0;
    for (int r = 0; r < runs; ++r) {
      Outcome o = runScan(dir, configPath);
      std::printf("  re-scan run %d: status %d, %.3f s wall, %.3f s cpu, peak RSS %.1f MiB\n",
                  r + 1, o.status, o.seconds, o.cpuSeconds, double(o.maxRssKiB) / 1024);
      if (o.status != 0) ++failures;
      times.push_back(o.seconds);
      cpus.push_back(o.cpuSeconds);
      peak = std::max(peak, o.maxRssKiB);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpus.begin(), cpus.end());
    bool noTools = !fs::exists(calls);
    std::int64_t rows = countRows(dbPath);
    if (keep) {
      std::printf("kept %s (quaverdeck -config %s -scan, run in %s)\n", dir.c_str(),
                  configPath.c_str(), dir.c_str());
      return 0;
    }
    std::printf(
        "RESULT rescan files=%d median=%.3fs best=%.3fs cpu_median=%.3fs cpu_best=%.3fs "
        "peak_rss=%.1fMiB tools_run=%s rows=%lld\n",
        files, times[times.size() / 2], times.front(), cpus[cpus.size() / 2], cpus.front(),
        double(peak) / 1024, noTools ? "0" : "SOME", static_cast<long long>(rows));
    if (!noTools || rows != files) ++failures;
    fs::remove_all(dir);
  }

  // ---- 2. first scan ----------------------------------------------------------------------
  // Three ways of reading new files, each on an empty database: in-process with the default
  // number of workers, the tools as subprocesses (configured by path), and in-process with one
  // file at a time. Half the files carry a 1000x1000 cover, half none.
  {
    const std::string dir = root + "/first";
    const std::string coverClip = root + "/cover.mp3", bareClip = root + "/bare.mp3";
    scanbench::makeClip(coverClip, 100, 1000);
    scanbench::makeClip(bareClip, 100, 0);
    auto withCover = scanbench::makeCopiedTree(dir + "/music/covers", first, coverClip);
    auto without = scanbench::makeCopiedTree(dir + "/music/bare", first, bareClip);
    const std::string probeTool = findOnPath("ffprobe"), coverTool = findOnPath("ffmpeg");

    struct Mode {
      const char* name;
      std::string probe, cover;
      int workers;
    } modes[] = {
        {"in-process", "ffprobe", "ffmpeg", 4},
        {"subprocess", probeTool, coverTool, 4},
        {"in-process serial", "ffprobe", "ffmpeg", 1},
    };
    for (const auto& m : modes) {
      for (const auto& [what, folder] : {std::pair{"with cover", dir + "/music/covers"},
                                         std::pair{"no cover", dir + "/music/bare"}}) {
        const std::string data = dir + "/data";
        fs::remove_all(data);
        config::Config cfg = config::defaults();
        cfg.DatabasePath = data + "/library.db";
        cfg.Libraries = {folder};
        cfg.AudiobookLibraries = {};
        cfg.FFprobePath = m.probe;
        cfg.FFmpegPath = m.cover;
        cfg.ScanWorkers = m.workers;
        const std::string configPath = dir + "/config.toml";
        if (!config::Save(configPath, cfg)) return 1;
        Outcome o = runScan(dir, configPath);
        std::int64_t rows = countRows(cfg.DatabasePath);
        if (o.status != 0 || rows != first) ++failures;
        std::printf(
            "RESULT first-scan mode=\"%s\" workers=%d files=%d (%s): %.2f s wall, "
            "%.1f files/s, cpu %.2f s, peak_rss=%.1fMiB rows=%lld\n",
            m.name, m.workers, first, what, o.seconds, first / o.seconds, o.cpuSeconds,
            double(o.maxRssKiB) / 1024, static_cast<long long>(rows));
      }
    }

    // Where the time of one file goes, in-process, one file at a time on this thread: open and
    // probe, the picture (decode, scale, encode), the content hash; the rest of a serial scan
    // is the walk and the database.
    double probeS = 0, pictureS = 0, hashS = 0;
    for (const auto& p : withCover) {
      auto t0 = Clock::now();
      (void)musicmeta::ProbeMedia({}, "ffprobe", p);
      auto t1 = Clock::now();
      (void)musicmeta::CoverPicture({}, p);
      auto t2 = Clock::now();
      (void)musicscanner::quickHash(p, std::int64_t(fs::file_size(p)));
      auto t3 = Clock::now();
      probeS += std::chrono::duration<double>(t1 - t0).count();
      pictureS += std::chrono::duration<double>(t2 - t1).count();
      hashS += std::chrono::duration<double>(t3 - t2).count();
    }
    const double n = double(withCover.size());
    std::printf(
        "RESULT per-file (with cover, serial, this thread): open+probe %.2f ms, "
        "picture %.2f ms, hash %.2f ms\n",
        1000 * probeS / n, 1000 * pictureS / n, 1000 * hashS / n);
  }

  fs::remove_all(root);
  return failures == 0 ? 0 : 1;
}
