// watch_bench measures what the folder watcher costs while nothing changes:
//
//  1. Set-up: F folders (default 10,000, 100 artists of 100 albums, one small file each) are
//     watched; reports the time until every watch is set and the growth of the process's
//     resident memory (the watcher's map of folders plus the kernel's side is not counted: the
//     kernel's watches live in its own memory, about 1 KiB each on 64-bit systems).
//  2. Idle: the process's CPU time (user + system) over S seconds (default 60) with the watches
//     in place, no change on disk and no periodic scan. Expected: 0 (the thread sleeps in
//     epoll_wait).
//
// The watcher needs the kernel's watch limit (fs.inotify.max_user_watches) above F; the
// benchmark says so when it is not.
//
// Build and run (from the repository root):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQD_BENCH=ON
//   ninja -C build-bench watch_bench
//   build-bench/bench/watch_bench [--folders F] [--idle S]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "musicdb/database.hpp"
#include "musicscanner/scanner.hpp"
#include "musicwatch/watcher.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Resident memory now, from /proc/self/status (VmRSS, KiB).
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int folders = 10000;
  int idle = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--folders") == 0) folders = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--idle") == 0) idle = std::atoi(argv[i + 1]);
  }
  const fs::path root = fs::temp_directory_path() / ("watch_bench." + std::to_string(::getpid()));
  const fs::path music = root / "music";
  const int artists = folders / 100 > 0 ? folders / 100 : 1;
  for (int a = 0; a < artists; ++a) {
    for (int b = 0; b < folders / artists; ++b) {
      fs::path album = music / ("Artist " + std::to_string(a)) / ("Album " + std::to_string(b));
      fs::create_directories(album);
      std::ofstream(album / "01.mp3") << "x";
    }
  }
  const int total = artists + (folders / artists) * artists + 1;  // albums, artists, the root

  config::Config cfg;
  cfg.DatabasePath = (root / "data/library.db").string();
  cfg.Libraries = {music.string()};
  auto db = musicdb::Open(cfg.DatabasePath);
  if (!db) return 1;
  logging::Logger log(logging::NewTextHandler(std::make_shared<logging::StdoutWriter>()));
  musicscanner::Scanner scanner(**db, cfg.Clone(), log);

  const long rssBefore = rssKiB();
  musicwatch::Watcher watcher(scanner, log);
  const auto t0 = Clock::now();
  if (!watcher.Start(cfg)) return 1;
  while (watcher.Watches() < std::size_t(total) && Clock::now() - t0 < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double setup = std::chrono::duration<double>(Clock::now() - t0).count();
  const long rssAfter = rssKiB();
  std::printf("folders watched: %zu of %d in %.2f s\n", watcher.Watches(), total, setup);
  std::printf("resident memory: %.1f MiB before, %.1f MiB after (+%.2f MiB)\n", rssBefore / 1024.0,
              rssAfter / 1024.0, (rssAfter - rssBefore) / 1024.0);

  const double cpu0 = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  const double cpu = cpuSeconds() - cpu0;
  std::printf("idle %d s: CPU time %.3f s, scans %lld\n", idle, cpu,
              static_cast<long long>(watcher.Scans()));
  watcher.Stop();
  (void)(*db)->close();
  fs::remove_all(root);
  return 0;
}
