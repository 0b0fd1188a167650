#pragma once
// Workers: a fixed set of threads that run posted jobs in the order they were posted. The scan
// uses it to probe files and extract covers on several files at once while its own thread
// writes the results, one file after another, in walk order.
//
// Thread contract: post may be called from any thread. The destructor runs every job still
// queued, then joins the threads; jobs must not post further jobs or destroy the Workers.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace musicscanner {

class Workers {
 public:
  explicit Workers(unsigned threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void post(std::move_only_function<void()> job);

 private:
  void loop(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<std::move_only_function<void()>> jobs_;  // guarded by mu_
  std::vector<std::jthread> threads_;                 // last member: joined first
};

}  // namespace musicscanner
