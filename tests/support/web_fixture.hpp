#pragma once
// The whole web application on a fresh database in a temporary folder, as the web tests build
// it: the library service, the scanner, the handler of musicweb::New and, unless told
// otherwise, a Server on a free loopback port. A test fixture derives from it (beside
// ::testing::Test), adjusts cfg, calls openDatabase() when it seeds rows before the application
// exists, then start().
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "logging/store.hpp"
#include "musicdb/database.hpp"
#include "musiclib/library.hpp"
#include "musicscanner/scanner.hpp"
#include "musicweb/app.hpp"
#include "musicweb/server.hpp"
#include "support/support.hpp"

namespace testsupport {

class WebApp {
 public:
  // cfg starts as the defaults with the database at <dir>/data/library.db; configPath is
  // <dir>/config.toml (not written).
  WebApp();
  ~WebApp();  // stops the server
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;

  // openDatabase opens cfg.DatabasePath (gtest failures on error); start calls it when needed.
  void openDatabase();
  // start builds the service, the logger, the scanner and the handler, and with serve set
  // runs a Server on 127.0.0.1 at a free port (port). Failures are fatal gtest failures.
  void start(musicweb::Options web = {}, bool serve = true);
  // stop shuts the server down (2 s for requests in progress) and waits for it.
  void stop();

  TempDir dir;
  config::Config cfg;
  std::string configPath;
  // With logRecords above 0 (set before start), the logger keeps that many records in store
  // and writes its lines nowhere; with 0 it drops everything.
  std::size_t logRecords = 0;

  std::unique_ptr<musicdb::Database> db;
  std::unique_ptr<musiclib::Service> lib;
  std::shared_ptr<logging::Store> store;
  std::unique_ptr<logging::Logger> log;
  std::unique_ptr<musicscanner::Scanner> scanner;
  musicweb::Handler handler;  // without a server only
  std::unique_ptr<musicweb::Server> server;
  std::thread serving;
  int port = 0;
};

}  // namespace testsupport
