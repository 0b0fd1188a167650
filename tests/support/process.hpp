#pragma once
// Runs the built program (or any program) as a child process for tests: in a chosen working
// folder, with its standard output and standard error captured to files, and with helpers to
// wait for a line, send a signal and collect the exit status.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class Child {
 public:
  // Starts program with args (argv[0] is added) in folder cwd.
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& cwd);
  ~Child();  // kills (SIGKILL) and reaps a child that is still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // wait returns the exit status (0-255), 128+signal for a death by signal, or -1 on time-out.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string out() const;  // everything written to standard output so far
  std::string err() const;
  // waitForOutput polls standard output until it contains needle; false on time-out or exit.
  bool waitForOutput(const std::string& needle,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string outPath_, errPath_;
};

// run starts the program and waits for it; returns {status, stdout, stderr}.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd, std::chrono::milliseconds limit = std::chrono::seconds(60));

// processGone waits up to limit for pid to end: true once it no longer exists or is only a
// zombie waiting for whoever inherited it.
bool processGone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace testsupport
