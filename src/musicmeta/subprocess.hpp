#pragma once
// Running an external program and capturing what it prints.
//
// The program is started with fork and exec and its argument list, never through a shell. A
// name without a '/' is looked up on PATH; a name with one is used as it is. The child inherits
// the environment and the working directory, reads an empty standard input (/dev/null) and
// writes standard output and standard error into one pipe, so the captured text keeps the order
// in which the two were written. Every descriptor of ours is close-on-exec, so the child sees
// nothing of the server but its three standard streams.
//
// No child outlives its reason to run: it leads a process group of its own, and a kill (time
// limit, cancellation, an early return) reaches the whole group; whatever the program leaves
// running in its group when it ends is killed too. The kernel kills the child when the thread
// that started it ends (PR_SET_PDEATHSIG), which covers a server that is killed outright. fork
// rather than posix_spawn, because that setting must be made in the child before the exec.
//
// Thread contract: runProgram keeps no shared state and may be called from any thread; the call
// blocks until the child has ended and been reaped.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace musicmeta {

// ChildProcess owns a started child. Unless it has been waited for, the destructor kills it
// with SIGKILL and reaps it, so no path out of the runner leaves a running child or a zombie.
// Move-only.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0; }
  // kill sends SIGKILL to the child's process group (the child is still ours to reap).
  void kill();
  // wait blocks until the child ends and returns its raw wait status; the child is reaped.
  // Errors: Io when waitpid fails.
  core::Result<int> wait();
  // tryWait reaps the child if it has ended (its wait status) and returns nullopt otherwise.
  core::Result<std::optional<int>> tryWait();
  // release gives up ownership without killing or reaping: the caller takes the child over.
  pid_t release() { return std::exchange(pid_, -1); }

 private:
  void reset();
  pid_t pid_ = -1;
};

// Output beyond this many bytes is a failure: the child is killed rather than allowed to fill
// the server's memory. The tools we run print a few kilobytes at most.
inline constexpr std::size_t kMaxProgramOutput = 16u << 20;

struct RunResult {
  std::string output;   // standard output and standard error, interleaved as written
  core::Status status;  // ok when the program exited with status 0
};

// spawnProgram starts program with args and returns at once: standard input reads /dev/null,
// standard output goes to outFd and standard error to errOutFd (the same descriptor for both
// interleaves them). The caller keeps its own copies of the two descriptors and closes them
// when it likes. The child leads its own process group and dies with the calling thread, as
// described above.
// Errors: "start <program>: <reason>" (NotFound for a missing program, Permission for one that
// may not be executed, Io for a failed pipe or fork).
core::Result<ChildProcess> spawnProgram(const std::string& program,
                                        const std::vector<std::string>& args, int outFd,
                                        int errOutFd);

// runProgram starts program with args (args excludes the program name itself, which becomes
// argv[0]) and waits for it to end.
//
// status errors:
//  - the start failed: "start <program>: <reason>" (kind from errno: NotFound for a missing
//    program, Permission for one that may not be executed);
//  - the program ended badly: "exit status N" or "signal: <name>" (Other);
//  - stop fired first: the child is killed and the error is core::Error::canceled();
//  - it printed more than maxOutput bytes: the child is killed, Invalid
//    "output exceeds N bytes";
//  - it ran longer than timeLimit (when above zero): the child's group is killed, Other
//    "time limit of 60 s exceeded".
RunResult runProgram(std::stop_token stop, const std::string& program,
                     const std::vector<std::string>& args,
                     std::size_t maxOutput = kMaxProgramOutput,
                     std::chrono::milliseconds timeLimit = std::chrono::milliseconds(0));

// describeWaitStatus turns a wait status into "exit status N" / "signal: killed" (empty for a
// clean exit).
std::string describeWaitStatus(int status);

}  // namespace musicmeta
