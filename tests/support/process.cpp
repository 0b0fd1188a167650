/*
 * Starts programs with posix_spawn, sends their output to two files under /tmp and follows them by
 * polling every 10 ms. Both wait and waitForOutput can collect the exit; whichever does records it
 * in reaped_ and status_, since a child can be reaped only once. The files go away with the Child,
 * so output must be read while it lives.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "support/support.hpp"

extern char** environ;

namespace testsupport {

namespace {
// Together with the process id this keeps the file names of several children apart.
std::atomic<int> counter{0};
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::string& cwd) {
  std::string stem = "/tmp/qdchild-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  outPath_ = stem + ".out";
  errPath_ = stem + ".err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A child that reads standard input gets end of file at once instead of waiting on the terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // Blocked and ignored signals are inherited across exec. The empty mask and the default actions
  // set below let the child react to SIGINT and SIGTERM however the test program treats them.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + program);
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

void Child::signal(int sig) const { ::kill(pid_, sig); }

// A time-out leaves the child running, so wait can be called again; once reaped, the stored status
// is returned. A child killed by SIGKILL (9) gives 137. Even a limit of 0 checks once.
int Child::wait(std::chrono::milliseconds limit) {
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Child::out() const { return readFile(outPath_); }
std::string Child::err() const { return readFile(errPath_); }

bool Child::waitForOutput(const std::string& needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(needle) != std::string::npos) return true;
    int st = 0;
    if (!reaped_ && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // Reads the output again, because the child may have written the needle between the first look
    // and its exit.
    if (reaped_) return out().find(needle) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// After a time-out the status is -1 with the output so far, and the destructor of c kills the
// child. The result is built before that destructor deletes the files.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd, std::chrono::milliseconds limit) {
  Child c(program, args, cwd);
  int st = c.wait(limit);
  return {st, c.out(), c.err()};
}

bool processGone(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string stat;
    try {
      stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
      return true;
    }
    // The state is the first field after the parenthesised command name.
    auto close = stat.rfind(')');
    // For "12 (sh) Z 1" the last parenthesis is at index 6 and the state at 8. Searching from the
    // end copes with names that contain parentheses. readFile gives an empty string for a vanished
    // process, which counts as gone.
    if (stat.empty() || close == std::string::npos || close + 2 >= stat.size() ||
        stat[close + 2] == 'Z' || stat[close + 2] == 'X') {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testsupport
