/*
 * Builds the web application in order of dependency: database, library service, logger, scanner,
 * handler and, if asked, a server running on its own thread. The later objects are given
 * references to the earlier ones. A database opened beforehand is kept, so rows seeded into it are
 * there when the application starts.
 */
#include "support/web_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>


namespace testsupport {
namespace {

class NullWriter : public logging::Writer {
 public:
  core::Result<std::size_t> Write(std::string_view data) override { return data.size(); }
};

}  // namespace

WebApp::WebApp() : cfg(config::defaults()), configPath(dir.join("config.toml")) {
  cfg.DatabasePath = dir.join("data/library.db");
}

WebApp::~WebApp() { stop(); }

void WebApp::openDatabase() {
  auto opened = musicdb::Open(cfg.DatabasePath);
  ASSERT_TRUE(opened) << opened.error().message();
  db = std::move(*opened);
}

void WebApp::start(musicweb::Options web, bool serve) {
  if (!db) {
    // A fatal assertion returns only from the function it stands in; this wrapper makes start
    // return too, before the null db is dereferenced.
    ASSERT_NO_FATAL_FAILURE(openDatabase());
  }
  lib = std::make_unique<musiclib::Service>(*db);
  if (logRecords > 0) {
    store = logging::NewStore(static_cast<int>(logRecords));
    log = std::make_unique<logging::Logger>(
        logging::NewHandler(logging::NewTextHandler(std::make_shared<NullWriter>()), store));
  } else {
    log = std::make_unique<logging::Logger>(logging::discardLogger());
  }
  scanner = std::make_unique<musicscanner::Scanner>(*db, cfg, *log);
  auto h = musicweb::New(*lib, *db, *scanner, cfg, configPath, *log, std::move(web));
  ASSERT_TRUE(h) << h.error().message();
  if (!serve) {
    handler = std::move(h->handler);
    return;
  }
  server = std::make_unique<musicweb::Server>("127.0.0.1:0", std::move(*h));
  serving = std::thread([this] { (void)server->ListenAndServe(); });
  port = server->port();
  ASSERT_GT(port, 0);
}

// The thread uses server, so it is joined before the reset. Both checks allow repeated calls, as
// when the destructor follows an explicit stop.
void WebApp::stop() {
  if (server) server->Shutdown(std::chrono::seconds(2));
  if (serving.joinable()) serving.join();
  server.reset();
}

}  // namespace testsupport
