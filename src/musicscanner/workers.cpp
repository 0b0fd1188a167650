/*
 * Runs posted jobs on a fixed set of threads: post queues a job under mu_ and wakes one thread,
 * and loop takes the oldest job and runs it with the lock released.
 */
#include "musicscanner/workers.hpp"

#include <utility>

namespace musicscanner {

Workers::Workers(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { loop(stop); });
  }
}

Workers::~Workers() {
  // All stops are requested before the first join, so the threads empty the queue together.
  for (auto& t : threads_) t.request_stop();
  for (auto& t : threads_) t.join();
}

void Workers::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void Workers::loop(std::stop_token stop) {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(mu_);
      // A stop ends the loop only once the queue is empty: every posted job runs.
      ready_.wait(lock, stop, [this] { return !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace musicscanner
