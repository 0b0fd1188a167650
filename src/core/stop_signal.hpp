#pragma once
// StopSignal turns the first SIGINT or SIGTERM into a fired std::stop_token. A dedicated thread
// waits for the signals (signalfd), so no work ever happens inside a signal handler. Later
// signals are swallowed until release(), after which both signals have their default effect
// again.
//
// Construct it before any other thread exists: it blocks SIGINT and SIGTERM in the calling
// thread, and threads created afterwards inherit that mask. Children started with posix_spawn
// must reset their mask (POSIX_SPAWN_SETSIGMASK), as the subprocess runner does.
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/fs.hpp"

namespace core {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  bool fired() const { return source_.stop_requested(); }
  // wait blocks until the signal has fired.
  void wait() const;
  // release ends the catching of SIGINT and SIGTERM and fires the signal if it has not fired
  // yet. Safe to call more than once and from any thread; every call gives the calling thread
  // the signals' default effect back (the mask is per thread).
  void release();
  bool released() const;

 private:
  void watch();

  std::stop_source source_;
  UniqueFd signalFd_;
  UniqueFd wakeFd_;
  std::thread watcher_;
  mutable std::mutex releaseMu_;
  bool released_ = false;
};

}  // namespace core
