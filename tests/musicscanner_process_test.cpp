// The one-off scan of the whole program: quaverdeck -scan, its exit statuses, and an interrupt
// in the middle of a scan.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "config/config.hpp"
#include "musicdb/database.hpp"
#include "musicmeta/subprocess.hpp"
#include "support/media.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using musicdb::val;
using testsupport::TempDir;

// The generated media, made once per test binary with the real ffmpeg.
const std::string& media() { return testsupport::generatedMedia(); }

// A started quaverdeck, working in dir, with its output in dir/out.log.
struct Program {
  pid_t pid = -1;
  std::string out;

  // Forks, and the child changes into dir, sends stdout and stderr to out.log and becomes the
  // quaverdeck binary. If chdir or execv fails the child leaves with _exit(127), so the parent
  // sees such a failure as status 127 from wait. args is taken by value because execv needs
  // writable char pointers.
  Program(const std::string& dir, std::vector<std::string> args) {
    out = dir + "/out.log";
    std::string bin = testsupport::binaryPath();
    pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      // O_TRUNC means a second Program in the same dir starts the log afresh, so output holds the
      // latest run only.
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // These pointers refer into bin and args, which must stay unchanged until execv; the closing
      // null pointer marks the end of the list.
      std::vector<char*> argv{bin.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }
  // wait returns the exit status, or -1 when the program did not end within the time.
  int wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto until = std::chrono::steady_clock::now() + limit;
    int st = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs, so the loop polls every 20 ms. The
    // call that sees the end also reaps the child, so wait is meant to be called once per Program.
    while (::waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A death by signal maps above the usual exit codes: SIGINT (2) becomes 130, so a test
    // expecting 0 also rules out a program that merely died of the signal.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::string output() const { return testsupport::readFile(out); }
};

struct Home {
  // dir must stay the first member: the paths below are built from it in declaration order.
  TempDir dir;
  std::string music = dir.join("music");
  std::string dbPath = dir.join("data/library.db");
  std::string configPath = dir.join("config.toml");
  config::Config cfg = config::defaults();

  Home() {
    fs::create_directories(music);
    cfg.DatabasePath = dbPath;
    cfg.Libraries = {music};
    cfg.AudiobookLibraries = {};
  }
  // Writes cfg out before each run, so a test changes settings by editing cfg and calling scan
  // again. Returns the exit status, and throws if the config cannot be saved.
  int scan() {
    auto s = config::Save(configPath, cfg);
    if (!s) throw std::runtime_error(s.error().message());
    Program p(dir.path(), {"-config", configPath, "-scan"});
    return p.wait();
  }
  // Expects a query whose first column is an integer. The database is opened anew on each call,
  // after the scanning process has ended; n stays -1 if no row comes back.
  std::int64_t count(const std::string& sql) {
    auto db = musicdb::Open(dbPath);
    if (!db) throw std::runtime_error(db.error().message());
    std::int64_t n = -1;
    auto s = (*db)->queryRow({}, sql, {}, [&](const musicdb::Row& r) -> core::Status {
      n = r.int64(0);
      return core::ok();
    });
    if (!s) throw std::runtime_error(s.error().message());
    return n;
  }
  void exec(const std::string& sql, std::initializer_list<musicdb::Value> params = {}) {
    auto db = musicdb::Open(dbPath);
    if (!db) throw std::runtime_error(db.error().message());
    auto s = (*db)->exec({}, sql, params);
    if (!s) throw std::runtime_error(s.error().message());
  }
  // Writes an executable script into the temporary directory and returns its path, ready to be put
  // in cfg in place of a real tool.
  std::string tool(const std::string& name, const std::string& body) {
    std::string path = dir.join(name);
    testsupport::writeFile(path, body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
};

TEST(ScanProcess, ScansThenRunsNoToolOnTheUnchangedLibrary) {
  Home s;
  fs::copy_file(media() + "/tagged.mp3", s.music + "/a.mp3");
  fs::copy_file(media() + "/plain.flac", s.music + "/b.flac");
  ASSERT_EQ(s.scan(), 0);
  EXPECT_EQ(s.count("SELECT count(*) FROM tracks"), 2);
  EXPECT_EQ(s.count("SELECT count(*) FROM tracks WHERE cover<>''"), 1);
  // One summary line, in the log file as on standard output.
  const std::string summary =
      "msg=\"scan finished\" found=2 tracks=2 chapters=0 new=2 updated=0 removed=0 failed=0 "
      "time=";
  EXPECT_NE(testsupport::readFile(s.dir.join("data/logs/quaverdeck.log")).find(summary),
            std::string::npos)
      << testsupport::readFile(s.dir.join("data/logs/quaverdeck.log"));

  const std::string calls = s.dir.join("calls.log");
  s.cfg.FFprobePath = s.tool("ffprobe", "#!/bin/sh\necho probe >> '" + calls + "'\nexit 1\n");
  s.cfg.FFmpegPath = s.tool("ffmpeg", "#!/bin/sh\necho cover >> '" + calls + "'\nexit 1\n");
  ASSERT_EQ(s.scan(), 0);
  EXPECT_FALSE(testsupport::exists(calls));
  EXPECT_EQ(s.count("SELECT count(*) FROM tracks"), 2);
}

TEST(ScanProcess, NoFoldersRemovesEverything) {
  Home s;
  s.cfg.Libraries = {};
  s.scan();  // creates the database
  s.exec("INSERT INTO tracks(path,filename,size,modified_at,added_at) VALUES('/x/a.mp3','a',1,1,1)");
  s.exec("INSERT INTO audiobook_chapters(path,filename,book_path,book_title,title,size,"
         "modified_at) VALUES('/x/b/1.mp3','1','/x/b','b','1',1,1)");
  ASSERT_EQ(s.scan(), 0);
  // Counts cannot be negative, so a sum of 0 means both tables are empty.
  EXPECT_EQ(s.count("SELECT count(*) FROM tracks") +
                s.count("SELECT count(*) FROM audiobook_chapters"),
            0);
}

TEST(ScanProcess, FailedScanEndsWithStatusOne) {
  Home s;
  // A chapter table from elsewhere without the path column: the database opens (existing
  // tables are left as they are, and no index needs that column), but the removal pass cannot
  // read it.
  fs::create_directories(s.dir.join("data"));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(s.dbPath.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE audiobook_chapters(id INTEGER PRIMARY KEY, "
                         "book_path TEXT, title TEXT)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  s.cfg.Libraries = {};
  ASSERT_TRUE(config::Save(s.configPath, s.cfg));
  // Started directly rather than through scan, because the test also needs the output.
  Program p(s.dir.path(), {"-config", s.configPath, "-scan"});
  EXPECT_EQ(p.wait(), 1);
  std::string out = p.output();
  EXPECT_NE(out.find("level=ERROR msg=scan error="), std::string::npos) << out;
  EXPECT_NE(out.find("no such column: path"), std::string::npos) << out;
}

TEST(ScanProcess, InterruptStopsTheScanKillsTheToolAndDeletesNothing) {
  Home s;
  fs::copy_file(media() + "/plain.mp3", s.music + "/a.mp3");
  fs::copy_file(media() + "/plain.mp3", s.music + "/b.mp3");
  // Scanning without folders creates the database but leaves a.mp3 and b.mp3 unindexed, so the
  // later scan still has to probe them.
  s.cfg.Libraries = {};
  ASSERT_EQ(s.scan(), 0);
  // This row names a file that does not exist inside the music folder, which makes it a candidate
  // for removal if the interrupted scan went on to clean up.
  s.exec("INSERT INTO tracks(path,filename,size,modified_at,added_at) VALUES(?,'v',1,1,1)",
         {val(s.music + "/vanished.mp3")});

  const std::string started = s.dir.join("started");
  s.cfg.Libraries = {s.music};
  // The script writes its process id to a temporary name and renames it, so started never appears
  // half written. exec keeps that id for sleep, so the id read below belongs to the hanging
  // process itself.
  s.cfg.FFprobePath =
      s.tool("hang", "#!/bin/sh\necho $$ > '" + started + ".tmp'\nmv '" + started + ".tmp' '" +
                         started + "'\nexec sleep 60\n");
  ASSERT_TRUE(config::Save(s.configPath, s.cfg));
  Program p(s.dir.path(), {"-config", s.configPath, "-scan"});
  // Waits up to 6000 × 10 ms, about a minute, for the tool to start.
  for (int i = 0; i < 6000 && !testsupport::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(testsupport::exists(started)) << p.output();
  pid_t tool = std::stoi(testsupport::readFile(started));

  // The signal goes to quaverdeck's pid alone, not to a process group, so the tool's end has to
  // come from the program.
  ASSERT_EQ(::kill(p.pid, SIGINT), 0);
  EXPECT_EQ(p.wait(std::chrono::seconds(30)), 0) << p.output();
  errno = 0;
  // Signal 0 delivers nothing and only checks that the process exists. ESRCH means it is gone;
  // errno is cleared first so that an old value cannot satisfy the check.
  EXPECT_EQ(::kill(tool, 0), -1);  // the hanging tool was killed, not left behind
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(s.count("SELECT count(*) FROM tracks"), 1);  // the vanished file's row stays
  EXPECT_EQ(p.output().find("level=ERROR"), std::string::npos) << p.output();
}

}  // namespace
