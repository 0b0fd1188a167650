#include "musicmeta/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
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
  kill();
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  // The whole group: the tool and whatever it started. The child itself as well, in case it
  // is not (yet) the leader of its own group.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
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

// SpawnPlan is everything the child needs, prepared before the fork: between fork and exec
// only async-signal-safe calls may run, so nothing there allocates or takes a lock.
struct SpawnPlan {
  std::vector<std::string> candidates;  // full names to try, in PATH order
  std::vector<char*> argv;
};

SpawnPlan planSpawn(const std::string& program, const std::vector<std::string>& args) {
  SpawnPlan plan;
  if (program.find('/') != std::string::npos) {
    plan.candidates.push_back(program);
  } else {
    const char* env = ::getenv("PATH");
    std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
    for (;;) {
      auto colon = path.find(':');
      std::string_view dir = path.substr(0, colon);
      plan.candidates.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
      if (colon == std::string_view::npos) break;
      path.remove_prefix(colon + 1);
    }
  }
  plan.argv.reserve(args.size() + 2);
  plan.argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  return plan;
}

// childSide runs in the forked child and never returns. It makes the child the leader of a
// process group of its own (so that it and anything it starts can be killed together), asks
// the kernel to kill it when the thread that started it goes away (so a tool never outlives
// a server that was killed outright), sets up the three standard streams, restores the signal
// state a program expects and executes the first candidate that runs. A failure to execute
// is reported as its errno through errFd.
[[noreturn]] void execFailed(int errFd, int err) {
  [[maybe_unused]] auto n = ::write(errFd, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void childSide(const SpawnPlan& plan, pid_t parent, int outFd, int errOutFd,
                            int errFd) {
  auto fail = [errFd](int err) { execFailed(errFd, err); };
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);  // the parent is already gone

  int in = ::open("/dev/null", O_RDONLY);
  if (in < 0) fail(errno);
  if (::dup2(in, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errOutFd, 2) < 0) fail(errno);
  if (in > 2) ::close(in);

  // The server blocks SIGINT/SIGTERM in its threads and ignores SIGPIPE; a child starts with
  // an empty mask and default dispositions, as if started from a shell.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // As the shell's PATH search does: a candidate that is missing is passed over, one that may
  // not be executed is remembered, and any other failure ends the search.
  int err = ENOENT;
  for (const auto& c : plan.candidates) {
    ::execve(c.c_str(), plan.argv.data(), environ);
    if (errno == EACCES) {
      err = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      err = errno;
      break;
    }
  }
  execFailed(errFd, err);
}

std::string limitText(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

core::Result<ChildProcess> spawnProgram(const std::string& program,
                                        const std::vector<std::string>& args, int outFd,
                                        int errOutFd) {
  if (program.empty()) return core::fail(Error::fromErrno("start", ENOENT));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return core::fail(Error::fromErrno("start " + program + ": pipe", errno));
  }
  UniqueFd execErrRead(fds[0]), execErrWrite(fds[1]);

  const SpawnPlan plan = planSpawn(program, args);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return core::fail(Error::fromErrno("start " + program, errno));
  if (pid == 0) childSide(plan, parent, outFd, errOutFd, execErrWrite.get());
  // Both sides set the group, so that a kill of the group right after the fork reaches the
  // child whichever of the two ran first.
  ::setpgid(pid, pid);
  execErrWrite.reset();
  ChildProcess child(pid);

  // The error pipe closes at a successful exec (close-on-exec) or carries the errno of the
  // failed one.
  int execErr = 0;
  ssize_t got;
  do {
    got = ::read(execErrRead.get(), &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof execErr) {
    (void)child.wait();
    return core::fail(Error::fromErrno("start " + program, execErr));
  }
  return child;
}

RunResult runProgram(std::stop_token stop, const std::string& program,
                     const std::vector<std::string>& args, std::size_t maxOutput,
                     std::chrono::milliseconds timeLimit) {
  RunResult r;
  if (program.empty()) {
    r.status = core::fail(Error::fromErrno("start", ENOENT));
    return r;
  }
  if (stop.stop_requested()) {
    r.status = core::fail(Error::canceled());
    return r;
  }
  const auto started = std::chrono::steady_clock::now();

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

  auto started_child = spawnProgram(program, args, writeEnd.get(), writeEnd.get());
  writeEnd.reset();  // the child holds its own copies; EOF must come when it closes them
  if (!started_child) {
    r.status = core::fail(started_child.error());
    return r;
  }
  ChildProcess child = std::move(*started_child);
  const pid_t pid = child.pid();

  UniqueFd pidFd = openPidFd(pid);
  ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

  // The callback runs on whichever thread fires the token (or at once if it already fired);
  // writing to an eventfd is all it does, so it never races with the loop below.
  std::stop_callback onStop(stop, [fd = wake.get()] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });

  const bool limited = timeLimit.count() > 0;
  const auto deadline = started + timeLimit;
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
    if (limited) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        child.kill();
        (void)child.wait();
        r.status = core::fail(Error::other("time limit of " + limitText(timeLimit) + " exceeded"));
        return r;
      }
      int cap = int(std::min<std::int64_t>(left.count(), 1 << 30));
      timeout = timeout < 0 ? cap : std::min(timeout, cap);
    }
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
    // Whatever the tool left running in its group goes with it; the tool is not reaped yet,
    // so the group's number is still its own.
    ::kill(-pid, SIGKILL);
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
