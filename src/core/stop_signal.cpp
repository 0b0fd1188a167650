#include "core/stop_signal.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

namespace core {

namespace {
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

StopSignal::StopSignal() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  wakeFd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  watcher_ = std::thread([this] { watch(); });
}

StopSignal::~StopSignal() { release(); }

bool StopSignal::released() const {
  std::lock_guard lock(releaseMu_);
  return released_;
}

void StopSignal::watch() {
  for (;;) {
    pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;  // released
    if (fds[0].revents) {
      signalfd_siginfo info{};
      // Drain everything pending; only the first signal matters, the rest are swallowed.
      while (::read(signalFd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      source_.request_stop();
    }
  }
}

void StopSignal::wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  std::stop_token tok = source_.get_token();
  cv.wait(lock, tok, [] { return false; });
}

void StopSignal::release() {
  std::lock_guard lock(releaseMu_);
  sigset_t set = stopSignals();
  if (released_) {
    // Already released by another thread: give this thread the default effect as well.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  released_ = true;
  std::uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
  if (watcher_.joinable()) {
    if (watcher_.get_id() == std::this_thread::get_id()) {
      watcher_.detach();
    } else {
      watcher_.join();
    }
  }
  // Swallow whatever arrived since the watcher stopped, then give the signals back their
  // default effect.
  signalfd_siginfo info{};
  while (::read(signalFd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  source_.request_stop();
}

}  // namespace core
