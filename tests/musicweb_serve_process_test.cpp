// The serving mode of the whole program: the ready line, a taken port, the signals, and a
// listen address without a host.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "support/http_client.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;

// The program running in its own folder, its standard output collected.
class Program {
 public:
  // The config file is written before the fork, so the child finds it at startup. The parent then
  // keeps only the read end of the pipe, and both output streams of the child arrive there in one
  // sequence.
  Program(const std::string& dir, const std::string& listen) {
    auto cfg = config::defaults();
    cfg.ListenAddress = listen;
    cfg.DatabasePath = dir + "/data/library.db";
    EXPECT_TRUE(config::Save(dir + "/config.toml", cfg).has_value());
    int fds[2];
    // O_CLOEXEC closes both original descriptors at the exec, while the dup2 copies on 1 and 2
    // lack the flag and stay open in the program.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(fds[1], STDERR_FILENO);
      // _exit ends the child without running the exit handlers or flushing the stdio buffers it
      // inherited from the test process. A failed start therefore shows up as status 127.
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      std::string bin = testsupport::binaryPath();
      std::string cfgPath = dir + "/config.toml";
      ::execl(bin.c_str(), bin.c_str(), "-config", cfgPath.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's write end is closed by now, so read returns 0 once the last process holding the
    // other end is gone; waitFor depends on that to notice the end.
    out_ = fds[0];
  }
  ~Program() {
    // After a reap the pid may belong to another process, and kill with -1 would signal every
    // process the user may signal, so both conditions are needed.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // waitFor reads output until it contains text; false when the program ends or time runs out.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The search covers everything collected since the start, so text that an earlier call already
    // read matches at once.
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The deadline is fixed once, so output that keeps trickling in without the text cannot
      // extend the wait.
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // exitStatus waits for the program to end; -1 when it was killed by a signal or did not end.
  int exitStatus(std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      // reaped_ stays false here, which leaves the kill and the reap to the destructor.
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
    reaped_ = true;
    // The text is one the log is not expected to contain, so the call reads until end of file or
    // 200 ms and its result is ignored. Checks on output() after the exit rely on this.
    waitFor("\x01", 200ms);  // collect what is left
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string output_;
};

// Status 0 means no answer came. With 100 tries and 50 ms pauses, the sleeps alone allow about 5
// seconds.
int healthStatus(int port) {
  for (int i = 0; i < 100; ++i) {
    auto res = testsupport::httpRequest(port, "GET", "/health");
    if (res.status != 0) return res.status;
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

TEST(ServeProcess, ReadyLineThenServesUntilSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    testsupport::TempDir dir;
    int port = testsupport::freePort();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    Program prog(dir.path(), addr);
    ASSERT_TRUE(prog.waitFor("url=http://" + addr)) << prog.output();
    EXPECT_NE(prog.output().find("msg=\"music library ready\""), std::string::npos)
        << prog.output();
    auto res = testsupport::httpRequest(port, "GET", "/health");
    // The ready line can appear before the port accepts connections, as the taken-port test shows,
    // so an early request may need repeating.
    for (int i = 0; i < 100 && res.status == 0; ++i) {
      std::this_thread::sleep_for(50ms);
      res = testsupport::httpRequest(port, "GET", "/health");
    }
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"ok\":true,\"scanning\":false}\n");
    EXPECT_EQ(res.header("Content-Type"), "application/json");

    // An idle kept-alive connection does not hold the shutdown up.
    testsupport::RawConn idle(port);
    // Completing a request first makes this connection idle rather than unused, and it stays open
    // in the test until the program has ended.
    EXPECT_EQ(idle.request("GET", "/health").status, 200);
    prog.signal(sig);
    EXPECT_EQ(prog.exitStatus(8s), 0) << prog.output();
    EXPECT_EQ(prog.output().find("level=ERROR"), std::string::npos) << prog.output();
  }
}

TEST(ServeProcess, PortTakenLogsServerErrorAndEndsInOrder) {
  testsupport::TempDir dir;
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the kernel picks a free one; getsockname reads it back
  // below.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  Program prog(dir.path(), addr);
  // This must come before the searches, since it is the call that collects the output.
  EXPECT_EQ(prog.exitStatus(), 0) << prog.output();
  const auto& out = prog.output();
  auto ready = out.find("msg=\"music library ready\"");
  auto failed = out.find("level=ERROR msg=server");
  ASSERT_NE(ready, std::string::npos) << out;
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_LT(ready, failed);
  // Searching from the failed position ties the reason to the server error or what follows it.
  EXPECT_NE(out.find("address already in use", failed), std::string::npos) << out;
  ::close(blocker);
}

TEST(ServeProcess, EmptyHostListensOnAllInterfaces) {
  testsupport::TempDir dir;
  int port = testsupport::freePort();
  std::string addr = ":" + std::to_string(port);
  Program prog(dir.path(), addr);
  ASSERT_TRUE(prog.waitFor("url=http://" + addr + "\n") ||
              prog.output().find("url=http://" + addr) != std::string::npos)
      << prog.output();
  EXPECT_EQ(healthStatus(port), 200);
  prog.signal(SIGTERM);
  EXPECT_EQ(prog.exitStatus(), 0) << prog.output();
}

}  // namespace
