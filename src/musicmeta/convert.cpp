#include "musicmeta/convert.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "musicmeta/subprocess.hpp"

namespace musicmeta {

using core::Error;
using core::UniqueFd;

std::optional<AudioFormat> parseAudioFormat(std::string_view name) {
  if (name == "opus") return AudioFormat::Opus;
  if (name == "mp3") return AudioFormat::MP3;
  return std::nullopt;
}

std::string_view audioFormatMIME(AudioFormat f) {
  return f == AudioFormat::Opus ? "audio/ogg" : "audio/mpeg";
}

int nearestBitRate(int kbps) {
  if (kbps <= 0) return 128;
  int best = kConvertBitRates[0];
  for (int r : kConvertBitRates) {
    if (std::abs(r - kbps) < std::abs(best - kbps)) best = r;
  }
  return best;
}

std::vector<std::string> convertArgs(const ConvertSpec& spec) {
  std::vector<std::string> a{"-nostdin", "-hide_banner", "-loglevel", "error"};
  // Before the input: the demuxer seeks near the point and the decoder drops the rest, so a
  // start late in a long book costs no decoding of what lies before it.
  if (spec.offset > 0) {
    a.push_back("-ss");
    a.push_back(fmt::format("{:.3f}", spec.offset));
  }
  const bool opus = spec.format == AudioFormat::Opus;
  for (const char* s : {"-protocol_whitelist", "file", "-i"}) a.emplace_back(s);
  a.push_back("file:" + spec.input);
  for (const char* s : {"-map", "0:a:0", "-vn", "-sn", "-dn", "-map_metadata", "-1",
                        "-map_chapters", "-1", "-c:a"}) {
    a.emplace_back(s);
  }
  a.emplace_back(opus ? "libopus" : "libmp3lame");
  a.emplace_back("-b:a");
  a.push_back(fmt::format("{}k", spec.bitRate));
  if (opus) {
    // The Ogg muxer writes whole pages (about a second of sound each): handing each on at once
    // brings the first bytes out sooner without making the writes small. MP3 frames are a
    // few hundred bytes, which the tool's own 32 KiB buffer gathers.
    a.emplace_back("-flush_packets");
    a.emplace_back("1");
  }
  a.emplace_back("-f");
  a.emplace_back(opus ? "ogg" : "mp3");
  a.emplace_back("pipe:1");
  return a;
}

// The shared part of the slots: the count, the waiters, and the reaper of killed tools. Slots
// and conversions keep it alive, so it outlives whoever drops the last of them.
struct ConversionSlots::Slot::State {
  explicit State(ConversionLimits l) : limits(l) {
    if (limits.running == 0) {
      const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
      limits.running = 2 * static_cast<std::size_t>(cpus);
    }
  }
  ~State() {
    {
      std::lock_guard lk(reapMu);
      stopping = true;
    }
    reapCv.notify_all();
    if (reaper.joinable()) reaper.join();
  }

  void release() {
    {
      std::lock_guard lk(mu);
      --running;
    }
    cv.notify_one();
  }

  // reapLater waits for a killed tool on the reaper thread (started at the first need).
  void reapLater(pid_t pid) {
    {
      std::lock_guard lk(reapMu);
      reapQueue.push_back(pid);
      if (!reaper.joinable()) reaper = std::thread([this] { reapLoop(); });
    }
    reapCv.notify_one();
  }

  void reapLoop() {
    std::unique_lock lk(reapMu);
    for (;;) {
      reapCv.wait(lk, [this] { return stopping || !reapQueue.empty(); });
      if (reapQueue.empty()) return;
      const pid_t pid = reapQueue.front();
      reapQueue.pop_front();
      lk.unlock();
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      lk.lock();
    }
  }

  ConversionLimits limits;
  std::mutex mu;
  std::condition_variable_any cv;
  std::size_t running = 0;  // guarded by mu
  std::size_t waiting = 0;  // guarded by mu

  std::mutex reapMu;
  std::condition_variable reapCv;
  std::deque<pid_t> reapQueue;  // guarded by reapMu
  bool stopping = false;        // guarded by reapMu
  std::thread reaper;           // started under reapMu
};

ConversionSlots::Slot& ConversionSlots::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

ConversionSlots::Slot::~Slot() { release(); }

void ConversionSlots::Slot::release() {
  if (state_) state_->release();
  state_.reset();
}

ConversionSlots::ConversionSlots(ConversionLimits limits)
    : state_(std::make_shared<Slot::State>(limits)) {}

ConversionSlots::~ConversionSlots() = default;

core::Result<ConversionSlots::Slot> ConversionSlots::acquire(std::stop_token stop) {
  auto& s = *state_;
  std::unique_lock lk(s.mu);
  const auto free = [&s] { return s.running < s.limits.running; };
  if (!free()) {
    if (s.waiting >= s.limits.waiting) {
      return core::fail(Error(core::ErrorKind::Busy, "too many conversions"));
    }
    ++s.waiting;
    const bool got = s.cv.wait_for(lk, stop, s.limits.wait, free);
    --s.waiting;
    if (stop.stop_requested()) return core::fail(Error::canceled());
    if (!got) return core::fail(Error(core::ErrorKind::Busy, "too many conversions"));
  }
  ++s.running;
  return Slot(state_);
}

std::size_t ConversionSlots::running() const {
  std::lock_guard lk(state_->mu);
  return state_->running;
}

std::size_t ConversionSlots::capacity() const { return state_->limits.running; }

namespace {

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd = UniqueFd(fds[0]);
  writeEnd = UniqueFd(fds[1]);
  return true;
}

void addFlags(int fd, int flags) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | flags); }

}  // namespace

core::Result<std::unique_ptr<Conversion>> Conversion::Start(std::stop_token stop,
                                                            ConversionSlots::Slot slot,
                                                            const std::string& ffmpeg,
                                                            const ConvertSpec& spec,
                                                            std::chrono::milliseconds firstOutput) {
  if (stop.stop_requested()) return core::fail(Error::canceled());
  UniqueFd outRead, outWrite, errRead, errWrite;
  if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) {
    return core::fail(Error::fromErrno("start " + ffmpeg + ": pipe", errno));
  }
  // The tool's messages must never hold it up: a full error pipe loses them instead (only the
  // first few are read anyway, and only when it fails early).
  addFlags(errWrite.get(), O_NONBLOCK);
  addFlags(errRead.get(), O_NONBLOCK);
  addFlags(outRead.get(), O_NONBLOCK);

  auto child = spawnProgram(ffmpeg, convertArgs(spec), outWrite.get(), errWrite.get());
  outWrite.reset();
  errWrite.reset();
  if (!child) return core::fail(child.error());
  auto owner = slot.state_;
  std::unique_ptr<Conversion> c(new Conversion(std::move(owner), std::move(slot), child->pid(),
                                               std::move(outRead), std::move(errRead)));
  // From here on the Conversion kills and reaps the tool on every path.
  (void)child->release();

  const auto deadline = std::chrono::steady_clock::now() + firstOutput;
  for (;;) {
    if (stop.stop_requested()) return core::fail(Error::canceled());
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return core::fail(
          Error::other(fmt::format("ffmpeg: no output within {} s", firstOutput.count() / 1000.0)));
    }
    pollfd p{c->out_.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
    if (rc < 0 && errno != EINTR) return core::fail(Error::fromErrno("poll", errno));
    if (rc <= 0) continue;
    int avail = 0;
    if (::ioctl(c->out_.get(), FIONREAD, &avail) == 0 && avail > 0) return c;
    if (p.revents & (POLLHUP | POLLERR)) break;  // the output ended with nothing in it
  }

  // The tool closed its output without writing anything: it is ending; give it a moment to
  // finish so its status and message can be told, then it is killed like any other.
  std::optional<bool> done;
  for (int i = 0; i < 200 && !(done = c->finished()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string what = c->errors();
  while (!what.empty() && (what.back() == '\n' || what.back() == '\r')) what.pop_back();
  std::string status = c->waitStatus_ ? describeWaitStatus(*c->waitStatus_) : "still running";
  if (status.empty()) status = "no output";
  return core::fail(Error::other(what.empty() ? "ffmpeg: " + status
                                              : fmt::format("ffmpeg: {}: {}", status, what)));
}

Conversion::~Conversion() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int st = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &st, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0 && owner_) owner_->reapLater(pid_);
}

std::optional<bool> Conversion::finished() {
  if (!waitStatus_ && pid_ > 0) {
    int st = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &st, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return std::nullopt;
    waitStatus_ = got > 0 ? st : -1;
    pid_ = -1;
  }
  if (!waitStatus_) return false;
  return *waitStatus_ != -1 && WIFEXITED(*waitStatus_) && WEXITSTATUS(*waitStatus_) == 0;
}

std::string Conversion::errors() {
  constexpr std::size_t kMax = 4096;
  char buf[1024];
  while (err_ && errText_.size() < kMax) {
    const ssize_t n = ::read(err_.get(), buf, sizeof buf);
    if (n > 0) {
      errText_.append(buf,
                      std::min<std::size_t>(static_cast<std::size_t>(n), kMax - errText_.size()));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return errText_;
}

}  // namespace musicmeta
