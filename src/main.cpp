// quaverdeck: command line, start-up, the two run modes (one-off scan, serving) and the orderly
// end. Everything long-lived is created here and handed to its users explicitly.
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "core/memory.hpp"
#include "core/stop_signal.hpp"
#include "logging/setup.hpp"
#include "musicaccess/access.hpp"
#include "musicdb/database.hpp"
#include "musiclib/library.hpp"
#include "musicscanner/scanner.hpp"
#include "musicwatch/watcher.hpp"
#include "musicweb/app.hpp"
#include "musicweb/server.hpp"

namespace {

struct Options {
  std::string configPath = "config.toml";
  bool scan = false;
  bool setPassword = false;
  musicweb::Options web;
};

constexpr const char* kUsage =
    "Usage of quaverdeck:\n"
    "  -allowed-host value\n"
    "    \ta host name the server may be reached by besides its own (repeatable)\n"
    "  -config string\n"
    "    \tpath to configuration (default \"config.toml\")\n"
    "  -coverart-url string\n"
    "    \tbase address of the Cover Art Archive (default \"https://coverartarchive.org\")\n"
    "  -musicbrainz-url string\n"
    "    \tbase address of the MusicBrainz web service (default \"https://musicbrainz.org\")\n"
    "  -scan\n"
    "    \tscan once and exit\n"
    "  -set-password\n"
    "    \tread a new household password from standard input, store it and exit\n";

[[noreturn]] void usageError(const std::string& message) {
  std::cerr << message << "\n" << kUsage;
  std::exit(2);
}

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

// parseOptions reads single-dash options in the usual style: "-name value", "-name=value",
// a double dash works too; parsing stops at the first argument that is not an option (the
// rest is ignored) or after "--".
Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      usageError("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      std::cerr << kUsage;
      std::exit(0);
    }
    if (name == "scan" || name == "set-password") {
      bool& flag = name == "scan" ? o.scan : o.setPassword;
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          usageError("invalid boolean value \"" + std::string(*value) + "\" for -" +
                     std::string(name) + ": parse error");
        }
        flag = *b;
      } else {
        flag = true;
      }
      continue;
    }
    std::string* target = nullptr;
    if (name == "allowed-host") {
      target = &o.web.allowedHosts.emplace_back();
    } else if (name == "config") {
      target = &o.configPath;
    } else if (name == "musicbrainz-url") {
      target = &o.web.musicBrainzURL;
    } else if (name == "coverart-url") {
      target = &o.web.coverArtURL;
    } else {
      usageError("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i + 1 >= argc) usageError("flag needs an argument: -" + std::string(name));
      value = argv[++i];
    }
    *target = std::string(*value);
  }
  return o;
}

// raiseOpenFileLimit lifts the soft limit on open descriptors to the hard limit: a thousand
// keep-alive connections plus the files being streamed need more than the usual 1024. A
// failure leaves the limit as it was.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) == 0 || lim.rlim_max != RLIM_INFINITY) return;
  // An unlimited hard limit is still capped by the kernel (fs.nr_open, 1048576 by default).
  lim.rlim_cur = 1048576;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

// readSecretLine reads one line from standard input without its line end. On a terminal the
// prompt goes to stderr and the typing is not echoed.
std::optional<std::string> readSecretLine(const char* prompt) {
  const bool tty = ::isatty(STDIN_FILENO) == 1;
  termios old{};
  if (tty) {
    std::cerr << prompt << std::flush;
    if (::tcgetattr(STDIN_FILENO, &old) == 0) {
      termios quiet = old;
      quiet.c_lflag &= ~tcflag_t(ECHO);
      (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::cerr << "\n";
  }
  if (!got && line.empty()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// setPasswordCommand is -set-password: the new password from standard input (twice on a
// terminal), stored for the database of the configuration; every session ends.
int setPasswordCommand(musicdb::Database& db, const config::Config& cfg) {
  auto password = readSecretLine("Neues Passwort: ");
  if (!password) {
    std::cerr << "Kein Passwort gelesen.\n";
    return 1;
  }
  if (::isatty(STDIN_FILENO) == 1) {
    auto again = readSecretLine("Passwort wiederholen: ");
    if (!again || *again != *password) {
      std::cerr << "Die beiden Passwörter stimmen nicht überein.\n";
      return 1;
    }
  }
  if (auto problem = musicaccess::passwordProblem(*password)) {
    std::cerr << *problem << "\n";
    return 1;
  }
  auto access = musicaccess::Access::Open(db, musicaccess::passwordFileFor(cfg.DatabasePath));
  if (!access) {
    std::cerr << "set password: " << access.error().message() << "\n";
    return 1;
  }
  if (auto st = (*access)->setPassword(*password); !st) {
    std::cerr << "set password: " << st.error().message() << "\n";
    return 1;
  }
  std::cerr << "Passwort gespeichert in " << (*access)->file() << "; alle Sitzungen sind beendet.\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away mid-reply must not end the process: writes to a closed socket
  // report EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  // Large, short-lived blocks (a page of the whole library) go back to the system when freed.
  core::useTransientLargeBlocks();

  // 1. Command line.
  Options opts = parseOptions(argc, argv);

  // 2. The process logger: record store, log file, text handler, store handler.
  logging::ProcessLogger proc = logging::NewProcessLogger();
  const logging::Logger& log = proc.logger;

  // 3. Configuration.
  auto cfg = config::Load(opts.configPath);
  if (!cfg) {
    log.error("load config", {{"error", cfg.error()}});
    std::_Exit(1);
  }

  // 4. Database.
  auto db = musicdb::Open(cfg->DatabasePath);
  if (!db) {
    log.error("open database", {{"path", cfg->DatabasePath}, {"error", db.error()}});
    std::_Exit(1);
  }

  if (opts.setPassword) {
    int code = setPasswordCommand(**db, *cfg);
    (void)(*db)->close();
    std::fflush(nullptr);
    std::_Exit(code);
  }

  // 5. The one scanner, with its own copy of the configuration.
  musicscanner::Scanner scanner(**db, cfg->Clone(), log);

  // 6. The stop signal: first SIGINT or SIGTERM.
  core::StopSignal stop;

  // 7. The mode.
  if (opts.scan) {
    const auto started = std::chrono::steady_clock::now();
    auto st = scanner.Run(stop.token());
    if (!st && !st.error().isBareCancel()) {
      log.error("scan", {{"error", st.error()}});
      std::_Exit(1);
    }
    // One line that says what the scan did, on standard output and in the log file alike.
    const auto s = scanner.GetStatus();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char took[32];
    std::snprintf(took, sizeof took, "%.1fs", seconds);
    log.info(st ? "scan finished" : "scan canceled",
             {{"found", static_cast<long long>(s.Discovered)},
              {"tracks", static_cast<long long>(s.Tracks)},
              {"chapters", static_cast<long long>(s.Chapters)},
              {"new", static_cast<long long>(s.Added)},
              {"updated", static_cast<long long>(s.Updated - s.Added)},
              {"removed", static_cast<long long>(s.Removed)},
              {"failed", static_cast<long long>(s.Errors)},
              {"time", std::string(took)}});
  } else {
    // Changes on disk start scans by themselves; the watcher follows the settings' folders.
    musicwatch::Watcher watcher(scanner, log);
    if (auto st = watcher.Start(*cfg); !st) {
      log.warn("folder watcher", {{"error", st.error()}});
    }
    scanner.OnConfig([&watcher](const config::Config& c) { watcher.SetConfig(c); });
    musiclib::Service lib(**db);
    auto site = musicweb::New(lib, **db, scanner, *cfg, opts.configPath, log, opts.web);
    if (!site) {
      log.error("web", {{"error", site.error()}});
      std::_Exit(1);
    }
    musicweb::Server server(cfg->ListenAddress, std::move(*site), std::chrono::seconds(10));
    std::thread serving([&] {
      log.info("music library ready", {{"url", "http://" + cfg->ListenAddress}});
      auto st = server.ListenAndServe();
      if (!st) {
        log.error("server", {{"error", st.error()}});
        stop.release();
      }
    });
    stop.wait();
    // A failed server has released the signal already; signals get their default effect here too.
    if (stop.released()) stop.release();
    server.Shutdown(std::chrono::seconds(10));
    serving.join();
    // The watcher goes first, so that it starts no scan after the cancel below.
    scanner.OnConfig({});
    watcher.Stop();
    // A scan started from the page ends with the server: its tool (and the tool's process
    // group) is killed and the run stops at the next file, well within this wait.
    scanner.Cancel();
    const auto scanDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (scanner.Running() && std::chrono::steady_clock::now() < scanDeadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // 8. Clean-ups, in order.
  stop.release();
  (void)(*db)->close();
  if (proc.file) (void)proc.file->Close();
  // A scan or installation started from the web page may still be running on its own thread;
  // such tasks are not awaited, they end with the process. Ending here, before the locals that
  // they use are destroyed, keeps them from running on into freed objects.
  std::fflush(nullptr);
  std::_Exit(0);
}
