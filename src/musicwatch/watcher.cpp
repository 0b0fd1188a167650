/*
 * Turns inotify events and a repeating timer into scanner runs, all on one thread that drives a
 * Boost.Asio io_context. Events flow from read() through drain() and handle() to changed(), which
 * restarts the settle timer; when that timer expires, runDue() starts the scan. The periodic timer
 * calls scan() directly and clears the same due flag, so one scan answers both. SetConfig and Stop
 * reach the loop's state by posting handlers, and because a scan blocks the thread, these handlers
 * wait until it returns.
 */
#include "musicwatch/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "musicscanner/paths.hpp"

namespace musicwatch {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_ONLYDIR;

std::string kernelWatchLimit() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  std::string v;
  in >> v;
  return v.empty() ? "unknown" : v;
}

}  // namespace

struct Watcher::Loop {
  Loop(Watcher& owner, musicscanner::Scanner& scanner, logging::Logger log, Options opts)
      : w(owner), scanner(scanner), log(std::move(log)), opts(opts) {}

  Watcher& w;
  musicscanner::Scanner& scanner;
  logging::Logger log;
  Options opts;

  asio::io_context io;
  // Keeps io.run() from returning while no wait is pending, as with no inotify descriptor and no
  // scan interval; Stop releases it.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::posix::stream_descriptor inotify{io};
  asio::steady_timer settle{io};
  asio::steady_timer periodic{io};
  std::thread thread;
  std::stop_source stop;

  // Owned by the loop's thread.
  config::Config cfg;
  std::unordered_map<int, std::string> folders;  // watch descriptor -> folder path
  bool limitWarned = false;
  bool due = false;  // a change is waiting for its scan

  // ---- watches ---------------------------------------------------------------------------

  // add watches dir and every folder below it (links below it are not followed).
  void add(const std::string& dir, bool top) {
    if (!inotify.is_open() || stop.stop_requested()) return;
    if (opts.maxWatches != 0 && folders.size() >= opts.maxWatches) {
      limitReached(ENOSPC);
      return;
    }
    // A configured folder may itself be a symbolic link and is followed; links below it are not,
    // so a link back to a parent cannot make the walk endless.
    const std::uint32_t mask = kFolderEvents | (top ? 0 : IN_DONT_FOLLOW);
    int wd = ::inotify_add_watch(inotify.native_handle(), dir.c_str(), mask);
    if (wd < 0) {
      if (errno == ENOSPC) {
        limitReached(errno);
      } else if (top) {
        log.warn("folder watch", {{"path", dir}, {"error", core::Error::fromErrno("watch", errno)}});
      }
      return;
    }
    // inotify returns the same descriptor for a folder it already watches, so adding a moved
    // folder again overwrites its old path here.
    folders[wd] = dir;
    w.watches_.store(folders.size());

    // Listing comes after watching: a subfolder made in between is either listed here or reported
    // as IN_CREATE, and if both happen it is merely added twice under one descriptor.
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;  // unreadable: the scan reports it
    std::vector<std::string> subs;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode);
      }
      if (isDir) subs.push_back(musicscanner::joinPath(dir, n));
    }
    ::closedir(d);
    for (const auto& s : subs) add(s, false);
  }

  void limitReached(int err) {
    if (limitWarned) return;
    limitWarned = true;
    const std::string limit =
        opts.maxWatches != 0 ? std::to_string(opts.maxWatches) : kernelWatchLimit();
    log.warn("folder watch limit reached, changes below the remaining folders are found by the "
             "periodic scan only",
             {{"limit", limit},
              {"raise", "sysctl fs.inotify.max_user_watches=524288 (as root; add it to "
                        "/etc/sysctl.conf to keep it)"},
              {"error", core::Error::fromErrno("watch", err)}});
  }

  void rewatch() {
    for (const auto& [wd, path] : folders) ::inotify_rm_watch(inotify.native_handle(), wd);
    folders.clear();
    limitWarned = false;
    const std::string cwd = musicscanner::currentDir();
    for (const auto& f : cfg.Libraries) add(musicscanner::absPath(f, cwd), true);
    for (const auto& f : cfg.AudiobookLibraries) add(musicscanner::absPath(f, cwd), true);
    w.watches_.store(folders.size());
  }

  // ---- events ----------------------------------------------------------------------------

  void read() {
    // The wait is for readiness only and fires once, so read() arms it again after each drain; an
    // error, such as the one from closing the descriptor in Stop, ends the chain.
    inotify.async_wait(asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
      if (ec) return;
      drain();
      read();
    });
  }

  void drain() {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(inotify.native_handle(), buf, sizeof buf);
      if (n <= 0) return;  // EAGAIN: all read
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        handle(*ev);
      }
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost, new folders among them perhaps: watch everything anew and scan.
      rewatch();
      changed();
      return;
    }
    auto it = folders.find(ev.wd);
    if (ev.mask & IN_IGNORED) {
      if (it != folders.end()) folders.erase(it);
      w.watches_.store(folders.size());
      return;
    }
    if (it == folders.end()) return;
    const std::string name = ev.len > 0 ? std::string(ev.name) : std::string();
    if (ev.mask & IN_ISDIR) {
      // A folder made or moved in gets its watches (a moved folder keeps its watch, which
      // then learns its new path).
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) add(musicscanner::joinPath(it->second, name), false);
      // Files put into a new folder before its watch existed gave no event; the scan asked for
      // here finds them.
      changed();
      return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      changed();
      return;
    }
    if (!name.empty() && musicscanner::isAudioName(name)) changed();
  }

  // ---- scans -----------------------------------------------------------------------------

  void changed() {
    due = true;
    armSettle();
  }

  void armSettle() {
    if (stop.stop_requested()) return;  // a timer set now would hold the loop past Stop
    // Setting a new expiry cancels the pending wait, whose handler then sees an error and does
    // nothing: with 3 s settling and changes at 0, 2 and 4 s, the scan starts at 7 s.
    settle.expires_after(opts.settle);
    settle.async_wait([this](boost::system::error_code ec) {
      if (!ec) runDue();
    });
  }

  void runDue() {
    // A periodic scan may have covered the change while the settle timer was still running.
    if (!due) return;
    if (!scan()) {
      armSettle();  // another scan is running: try again once it may be over
      return;
    }
    // Cleared after the scan without losing a change: events raised meanwhile are still queued in
    // the kernel and set due again when they are drained.
    due = false;
  }

  // scan runs one scan now; false when another was running (nothing done).
  bool scan() {
    // Only a quick test: another thread can start a scan right after it, so Run's own refusal is
    // handled too. That refusal is recognised by its message text, which must stay equal to the
    // scanner's.
    if (scanner.Running()) return false;
    w.scans_.fetch_add(1);
    auto st = scanner.Run(stop.get_token());
    if (!st) {
      if (st.error().message() == "scan already running") {
        w.scans_.fetch_sub(1);
        return false;
      }
      if (!st.error().isBareCancel()) log.warn("scan", {{"error", st.error()}});
    }
    // A failed or cancelled scan also counts as done, so it is not repeated until the next change
    // or period.
    return true;
  }

  void armPeriodic() {
    periodic.cancel();
    if (cfg.ScanInterval <= 0 || stop.stop_requested()) return;
    periodic.expires_after(std::chrono::nanoseconds(cfg.ScanInterval));
    periodic.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      // A running scan covers this turn; the changes it missed are then found by the next.
      if (scan()) due = false;
      // Armed again after the scan has ended: an interval of 10 minutes and scans of 2 minutes
      // give a start every 12 minutes.
      armPeriodic();
    });
  }

  void apply(config::Config next) {
    // Compared before cfg is overwritten; saving other settings keeps the watches and does not
    // restart the running interval.
    const bool folderChange =
        next.Libraries != cfg.Libraries || next.AudiobookLibraries != cfg.AudiobookLibraries;
    const bool intervalChange = next.ScanInterval != cfg.ScanInterval;
    cfg = std::move(next);
    if (folderChange) rewatch();
    if (intervalChange) armPeriodic();
  }
};

Watcher::Watcher(musicscanner::Scanner& scanner, logging::Logger log, Options opts)
    : loop_(std::make_unique<Loop>(*this, scanner, std::move(log), opts)) {}

Watcher::~Watcher() { Stop(); }

core::Status Watcher::Start(const config::Config& cfg) {
  Loop& l = *loop_;
  core::Status result = core::ok();
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    result = core::fail(core::Error::fromErrno("inotify", errno));
  } else {
    l.inotify.assign(fd);
    l.read();
  }
  // The loop starts from an empty configuration, so applying cfg sets up both.
  asio::post(l.io, [&l, c = cfg.Clone()]() mutable { l.apply(std::move(c)); });
  l.thread = std::thread([&l] { l.io.run(); });
  return result;
}

void Watcher::SetConfig(const config::Config& cfg) {
  Loop& l = *loop_;
  asio::post(l.io, [&l, c = cfg.Clone()]() mutable { l.apply(std::move(c)); });
}

void Watcher::Stop() {
  Loop& l = *loop_;
  // Not joinable means never started or already stopped, so the destructor may follow an explicit
  // Stop.
  if (!l.thread.joinable()) return;
  // Must precede the post, since the posted handler cannot run until a scan in progress returns.
  l.stop.request_stop();  // a running scan ends at its next file
  asio::post(l.io, [&l] {
    l.settle.cancel();
    l.periodic.cancel();
    boost::system::error_code ec;
    l.inotify.close(ec);  // drops every watch with the descriptor
    l.folders.clear();
    l.guard.reset();
  });
  l.thread.join();
  watches_.store(0);
}

}  // namespace musicwatch
