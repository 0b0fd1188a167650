#include "musicmeta/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "core/fs.hpp"

extern char** environ;

namespace musicmeta {

using core::Error;
using core::UniqueFd;

ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    reset();
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void ChildProcess::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

core::Result<std::optional<int>> ChildProcess::tryWait() {
  if (pid_ <= 0) return core::fail(Error::other("wait: no child"));
  int st = 0;
  for (;;) {
    pid_t got = ::waitpid(pid_, &st, WNOHANG);
    if (got == 0) return std::optional<int>();
    if (got > 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    pid_ = -1;
    return core::fail(Error::fromErrno("wait", err));
  }
  pid_ = -1;
  return std::optional<int>(st);
}

core::Result<int> ChildProcess::wait() {
  if (pid_ <= 0) return core::fail(Error::other("wait: no child"));
  int st = 0;
  for (;;) {
    if (::waitpid(pid_, &st, 0) >= 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    pid_ = -1;  // nothing left that we could reap
    return core::fail(Error::fromErrno("wait", err));
  }
  pid_ = -1;
  return st;
}

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    std::string text = name ? name : ("signal " + std::to_string(sig));
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
    std::string out = "signal: " + text;
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  return "unknown wait status " + std::to_string(status);
}

namespace {

// Owners for the two posix_spawn helper objects.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// pidfd_open gives a descriptor that becomes readable when the child ends, so the runner can
// sleep in poll until either the child, its output or the cancellation needs attention. Older
// kernels lack it; the runner then falls back to short polling intervals after end of output.
UniqueFd openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);  // always close-on-exec
  if (fd >= 0) return UniqueFd(int(fd));
#else
  (void)pid;
#endif
  return UniqueFd();
}

enum class ReadState { More, Eof, TooMuch, Failed };

// drain reads everything available without blocking.
ReadState drain(int fd, std::string& out, std::size_t maxOutput) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::size_t room = maxOutput - std::min(maxOutput, out.size());
      out.append(buf, std::min<std::size_t>(std::size_t(n), room));
      if (std::size_t(n) > room) return ReadState::TooMuch;
      continue;
    }
    if (n == 0) return ReadState::Eof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadState::More;
    return ReadState::Failed;
  }
}

bool fired(int wakeFd) {
  std::uint64_t v = 0;
  return ::read(wakeFd, &v, sizeof v) == sizeof v;
}

}  // namespace

RunResult runProgram(std::stop_token stop, const std::string& program,
                     const std::vector<std::string>& args, std::size_t maxOutput) {
  RunResult r;
  if (program.empty()) {
    r.status = core::fail(Error::fromErrno("start", ENOENT));
    return r;
  }
  if (stop.stop_requested()) {
    r.status = core::fail(Error::canceled());
    return r;
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.status = core::fail(Error::fromErrno("start " + program + ": pipe", errno));
    return r;
  }
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    r.status = core::fail(Error::fromErrno("start " + program + ": eventfd", errno));
    return r;
  }

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.fa, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.fa, writeEnd.get(), 2);

  // The server blocks SIGINT/SIGTERM in its threads and may ignore SIGPIPE; a child starts with
  // an empty mask and default dispositions, as if started from a shell.
  SpawnAttr sa;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  bool searchPath = program.find('/') == std::string::npos;
  int err = searchPath
                ? ::posix_spawnp(&pid, program.c_str(), &fa.fa, &sa.attr, argv.data(), environ)
                : ::posix_spawn(&pid, program.c_str(), &fa.fa, &sa.attr, argv.data(), environ);
  writeEnd.reset();  // the child holds its own copies; EOF must come when it closes them
  if (err != 0) {
    r.status = core::fail(Error::fromErrno("start " + program, err));
    return r;
  }
  ChildProcess child(pid);
  UniqueFd pidFd = openPidFd(pid);
  ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

  // The callback runs on whichever thread fires the token (or at once if it already fired);
  // writing to an eventfd is all it does, so it never races with the loop below.
  std::stop_callback onStop(stop, [fd = wake.get()] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });

  bool eof = false;
  bool exited = false;
  std::optional<int> waitStatus;
  int idleMs = 1;
  for (;;) {
    pollfd p[3];
    nfds_t n = 0;
    p[n++] = {wake.get(), POLLIN, 0};
    int pipeAt = -1, pidAt = -1;
    if (!eof) {
      pipeAt = int(n);
      p[n++] = {readEnd.get(), POLLIN, 0};
    }
    if (pidFd && !exited) {
      pidAt = int(n);
      p[n++] = {pidFd.get(), POLLIN, 0};
    }
    // Without a pid descriptor the end of the child is only noticed by asking waitpid, at
    // growing intervals once the output has ended.
    int timeout = (!pidFd && eof) ? idleMs : -1;
    int rc = ::poll(p, n, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      r.status = core::fail(Error::fromErrno("poll", errno));
      return r;  // child killed and reaped by its owner
    }
    if ((p[0].revents & POLLIN) && fired(wake.get())) {
      child.kill();
      (void)child.wait();
      r.status = core::fail(Error::canceled());
      return r;
    }
    if (pipeAt >= 0 && p[pipeAt].revents != 0) {
      switch (drain(readEnd.get(), r.output, maxOutput)) {
        case ReadState::More:
          break;
        case ReadState::Eof:
          eof = true;
          break;
        case ReadState::TooMuch:
          r.status = core::fail(
              Error::invalid("output exceeds " + std::to_string(maxOutput) + " bytes"));
          return r;
        case ReadState::Failed:
          r.status = core::fail(Error::fromErrno("read output", errno));
          return r;
      }
    }
    if (pidAt >= 0 && (p[pidAt].revents & POLLIN)) exited = true;
    if (exited && !eof) {
      // The child is gone; whatever it wrote is in the pipe. A grandchild that kept the
      // write end open must not keep us waiting.
      if (drain(readEnd.get(), r.output, maxOutput) == ReadState::TooMuch) {
        r.status = core::fail(
            Error::invalid("output exceeds " + std::to_string(maxOutput) + " bytes"));
        return r;
      }
      eof = true;
    }
    if (eof && (exited || !pidFd)) {
      if (!pidFd) {
        auto t = child.tryWait();
        if (!t) {
          r.status = core::fail(t.error());
          return r;
        }
        if (!*t) {
          idleMs = std::min(idleMs * 2, 50);
          continue;
        }
        waitStatus = **t;
      }
      break;
    }
  }

  if (!waitStatus) {
    auto st = child.wait();
    if (!st) {
      r.status = core::fail(st.error());
      return r;
    }
    waitStatus = *st;
  }
  if (std::string what = describeWaitStatus(*waitStatus); !what.empty()) {
    r.status = core::fail(Error::other(std::move(what)));
  }
  return r;
}

}  // namespace musicmeta
