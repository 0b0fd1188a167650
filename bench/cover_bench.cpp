// cover_bench measures what an app's request for a smaller cover costs the server: one call
// of musicmeta::shrinkCover on a stored cover as a scan writes it (600x400 JPEG, made here
// from a 1200x800 test picture embedded in an MP3 by the real ffmpeg), for the sizes apps ask
// for in lists (150, 300), and for a size at the stored width (decoded, not encoded again:
// the stored file goes out). Reported: wall time per call (one thread, the way a worker runs
// it).
//
// Build and run (from the repository root):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQD_BENCH=ON
//   cmake --build build-bench --target cover_bench && build-bench/bench/cover_bench
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "musicmeta/libav.hpp"

extern char** environ;

namespace {

// The benchmark's folder, removed when the program ends.
struct Folder {
  std::string path;
  ~Folder() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

// storedCover makes the stored cover once and returns its path.
const std::string& storedCover() {
  static Folder folder;
  static const std::string path = [] {
    char tmpl[] = "/tmp/cover_bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder.path = tmpl;
    const std::string dir = tmpl;
    const std::string mp3 = dir + "/pic.mp3";
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "sine=d=0.2", "-f", "lavfi", "-i",
                                     "testsrc2=s=1200x800:d=0.04", "-frames:v", "1", "-map",
                                     "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "mjpeg",
                                     "-disposition:v", "attached_pic", mp3};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || status != 0) {
      throw std::runtime_error("ffmpeg could not make the test file");
    }
    auto jpeg = musicmeta::readCover({}, mp3, std::chrono::seconds(10));
    if (!jpeg) throw std::runtime_error("no cover in the test file");
    const std::string out = dir + "/cover.jpg";
    std::ofstream(out, std::ios::binary) << *jpeg;
    return out;
  }();
  return path;
}

void BM_ShrinkCover(benchmark::State& state) {
  const std::string& path = storedCover();
  const int width = static_cast<int>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = musicmeta::shrinkCover({}, path, width, std::chrono::seconds(2));
    if (!r) {
      state.SkipWithError("shrinkCover failed");
      break;
    }
    bytes = *r ? (*r)->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ShrinkCover)->Arg(150)->Arg(300)->Arg(600)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
