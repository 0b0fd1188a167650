#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "musicdb/database.hpp"
#include "musiclib/library.hpp"
#include "musicscanner/scanner.hpp"
#include "musicweb/app.hpp"
#include "musicweb/respond.hpp"
#include "musicweb/router.hpp"
#include "musicweb/server.hpp"
#include "support/http_client.hpp"
#include "support/support.hpp"

namespace musicweb {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpHeaders;
using testsupport::httpRequest;
using testsupport::RawConn;

int countEntries(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A server on a free loopback port, serving from a background thread.
class Running {
 public:
  explicit Running(Handler h, std::chrono::seconds headerTimeout = 10s,
                   std::string addr = "127.0.0.1:0")
      : Running(Site{{}, std::move(h)}, {}, headerTimeout, std::move(addr)) {}
  Running(Site site, ServerLimits limits, std::chrono::seconds headerTimeout = 10s,
          std::string addr = "127.0.0.1:0")
      : server_(std::move(addr), std::move(site), headerTimeout, limits) {
    thread_ = std::thread([this] { result_ = server_.ListenAndServe(); });
    port_ = server_.port();
  }
  ~Running() { stop(); }

  int port() const { return port_; }
  Server& server() { return server_; }

  core::Status stop(std::chrono::milliseconds limit = 5s) {
    if (thread_.joinable()) {
      server_.Shutdown(limit);
      thread_.join();
    }
    return result_;
  }

 private:
  Server server_;
  std::thread thread_;
  core::Status result_;
  int port_ = -1;
};

// The routes used by the router tests: a subset of the application's shape.
Handler testRoutes() {
  auto r = std::make_shared<Router>();
  auto ok = [](std::string text) {
    return [text](Request& req, Reply& rep) {
      rep.setHeader("Content-Type", "text/plain");
      rep.body = text;
      for (const auto& [k, v] : req.params) rep.body += " " + k + "=" + v;
    };
  };
  r->get("/", ok("home"));
  r->get("/stream/{id}", [](Request& req, Reply& rep) {
    auto id = parseID(req.param("id"));
    if (!id) return notFound(rep);
    rep.body = "stream " + std::to_string(*id);
  });
  r->post("/api/scan", ok("scan"));
  r->get("/api/scan/status", ok("status"));
  r->get("/api/playlists", ok("list"));
  r->post("/api/playlists", ok("create"));
  r->post("/api/playlists/{id}/tracks", ok("add"));
  r->del("/api/playlists/{id}/tracks/{track}", ok("remove"));
  r->del("/api/playlists/{id}", ok("delete"));
  r->get("/settings", ok("settings"));
  r->post("/settings", ok("save"));
  r->get("/health", ok("health"));
  r->get("/boom", [](Request&, Reply& rep) {
    rep.setHeader("Content-Type", "text/html");
    throw std::runtime_error("handler fault");
  });
  r->get("/abort", [](Request&, Reply& rep) { rep.abort = true; });
  r->post("/echo", [](Request& req, Reply& rep) { rep.body = req.body; });
  return recoverer(crossOriginProtection([r](Request& q, Reply& p) { r->serve(q, p); }));
}

TEST(ServerRouting, ClientVisibleRules) {
  Running srv(testRoutes());
  ASSERT_GT(srv.port(), 0);
  const std::string longID = "/stream/" + std::string(500, '9');
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* body;
    std::vector<std::string> allow;
  } cases[] = {
      {"root", "GET", "/", 200, "home", {}},
      {"unknown path", "GET", "/nothing", 404, "404 page not found\n", {}},
      {"trailing slash", "GET", "/settings/", 404, "404 page not found\n", {}},
      {"root does not match below", "GET", "/x/y", 404, "404 page not found\n", {}},
      {"wrong method", "POST", "/", 405, "", {"GET"}},
      {"two allowed methods", "DELETE", "/api/playlists", 405, "", {"GET", "POST"}},
      {"HEAD is not routed", "HEAD", "/", 405, "", {"GET"}},
      {"unknown method", "BREW", "/", 405, "", {}},
      {"unknown method, unknown path", "BREW", "/nothing", 405, "", {}},
      {"lower-case method is another method", "get", "/", 405, "", {}},
      {"parameters",
       "DELETE",
       "/api/playlists/12/tracks/x%2Fy",
       200,
       "remove id=12 track=x%2Fy",
       {}},
      {"parameter must not be empty",
       "DELETE",
       "/api/playlists//tracks/1",
       404,
       "404 page not found\n",
       {}},
      {"query is not part of the path", "GET", "/settings?x=1", 200, "settings", {}},
      {"static beats parameter", "GET", "/api/scan/status", 200, "status", {}},
      {"id of 500 digits", "GET", longID.c_str(), 404, "404 page not found\n", {}},
      {"id beyond 64 bits", "GET", "/stream/9223372036854775808", 404, "404 page not found\n", {}},
      {"negative id",
       "GET",
       "/stream/-9223372036854775808",
       200,
       "stream -9223372036854775808",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = httpRequest(srv.port(), c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(res.body, c.body);
    }
    EXPECT_EQ(res.headerValues("Allow"), c.allow);
    if (c.status == 404) {
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(ServerRouting, HandlerFaultGives500AndServingGoesOn) {
  Running srv(testRoutes());
  RawConn conn(srv.port());
  auto res = conn.request("GET", "/boom");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(res.hasHeader("Content-Type"));
  // The same connection and new ones keep working.
  EXPECT_EQ(conn.request("GET", "/health").status, 200);
  EXPECT_EQ(httpRequest(srv.port(), "GET", "/health").status, 200);
  // A connection being upgraded gets no error status.
  auto up = httpRequest(srv.port(), "GET", "/boom", {{"Connection", "Upgrade"}});
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "");
}

TEST(ServerRouting, AbortDropsTheConnection) {
  Running srv(testRoutes());
  RawConn conn(srv.port());
  auto res = conn.request("GET", "/abort");
  EXPECT_EQ(res.status, 0);
  EXPECT_TRUE(conn.waitClosed(5s));
  EXPECT_EQ(httpRequest(srv.port(), "GET", "/health").status, 200);
}

TEST(ServerCrossOrigin, StateChangingRequestsFromOtherSitesAreRefused) {
  Running srv(testRoutes());
  std::string host = "127.0.0.1:" + std::to_string(srv.port());
  struct Case {
    const char* name;
    const char* method;
    HttpHeaders headers;
    int status;
  } cases[] = {
      {"script without browser headers", "POST", {}, 200},
      {"same origin by fetch metadata", "POST", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"typed by the user", "POST", {{"Sec-Fetch-Site", "none"}}, 200},
      {"cross-site by fetch metadata", "POST", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"same-site by fetch metadata", "POST", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"fetch metadata wins over a matching origin",
       "POST",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://" + host}},
       403},
      {"matching origin", "POST", {{"Origin", "http://" + host}}, 200},
      {"other origin", "POST", {{"Origin", "http://evil.example"}}, 403},
      {"other port", "POST", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"opaque origin", "POST", {{"Origin", "null"}}, 403},
      {"GET from another site", "GET", {{"Sec-Fetch-Site", "cross-site"}}, 200},
      {"DELETE from another site", "DELETE", {{"Origin", "http://evil.example"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = std::string(c.method) == "GET"      ? "/settings"
                         : std::string(c.method) == "DELETE" ? "/api/playlists/1"
                                                             : "/settings";
    auto res = httpRequest(srv.port(), c.method, target, c.headers);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res.body, "cross-origin request refused\n");
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(ServerProtocol, KeepAliveAndConnectionClose) {
  Running srv(testRoutes());
  RawConn conn(srv.port());
  auto a = conn.request("GET", "/health");
  auto b = conn.request("POST", "/echo", {}, "hello");
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.closed);
  EXPECT_EQ(b.body, "hello");
  EXPECT_FALSE(b.header("Date").empty());

  auto c = conn.request("GET", "/health", {{"Connection", "close"}});
  EXPECT_EQ(c.status, 200);
  EXPECT_TRUE(c.closed);
  EXPECT_TRUE(conn.waitClosed(5s));

  RawConn old(srv.port());
  old.send("GET /health HTTP/1.0\r\n\r\n");
  auto d = old.readResponse();
  EXPECT_EQ(d.status, 200);
  EXPECT_TRUE(old.waitClosed(5s));
}

TEST(ServerProtocol, BodiesAreBoundedAndContinued) {
  Running srv(testRoutes());
  // curl asks before sending a larger body.
  RawConn conn(srv.port());
  conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto cont = conn.readResponse(5s);
  EXPECT_EQ(cont.status, 100);
  conn.send("abcde");
  auto res = conn.readResponse(5s);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "abcde");

  // Chunked bodies are read whole.
  RawConn chunked(srv.port());
  chunked.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.readResponse().body, "abcde");

  auto big =
      httpRequest(srv.port(), "POST", "/echo", {{"Content-Length", std::to_string(11 << 20)}});
  EXPECT_EQ(big.status, 413);
}

TEST(ServerBadInput, NoneDisturbsOtherClients) {
  Running srv(testRoutes(), 1s);
  const int fdsBefore = countEntries("/proc/self/fd");

  // Half a header, then silence: dropped once the header limit passes.
  RawConn half(srv.port());
  half.send("GET /health HTTP/1.1\r\nHost: x\r\n");
  // A connection that sends nothing at all goes the same way.
  RawConn silent(srv.port());

  // A header of 2 MiB.
  RawConn huge(srv.port());
  huge.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n");
  auto hugeRes = huge.readResponse(10s);
  EXPECT_EQ(hugeRes.status, 431);

  // A body shorter than announced: the server waits for the rest; the client gives up.
  RawConn shortBody(srv.port());
  shortBody.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  shortBody.shutdownWrite();
  EXPECT_EQ(shortBody.readResponse(5s).status, 0);

  // A body longer than announced: the rest is read as the next request, which is garbage.
  RawConn longBody(srv.port());
  longBody.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcdef ghi\r\n\r\n");
  auto first = longBody.readResponse(5s);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "abc");
  auto second = longBody.readResponse(5s);
  EXPECT_EQ(second.status, 400);
  EXPECT_TRUE(longBody.waitClosed(5s));

  // A request line that is not HTTP at all.
  RawConn junk(srv.port());
  junk.send("\x01\x02 nonsense\r\n\r\n");
  EXPECT_EQ(junk.readResponse(5s).status, 400);

  // Other clients are served all along.
  EXPECT_EQ(httpRequest(srv.port(), "GET", "/health").status, 200);

  EXPECT_TRUE(half.waitClosed(10s));
  EXPECT_TRUE(silent.waitClosed(10s));
  half.close();
  silent.close();
  huge.close();
  shortBody.close();
  longBody.close();
  junk.close();
  // Every connection the server dropped has given back its descriptor.
  for (int i = 0; i < 100 && countEntries("/proc/self/fd") > fdsBefore; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(countEntries("/proc/self/fd"), fdsBefore);
}

// A gate that a handler waits on and the test opens.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  bool entered = false;
  bool stopped = false;

  // wait blocks until the gate opens or stop fires; returns false on stop.
  bool wait(std::stop_token stop) {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    bool ok = cv.wait(lk, stop, [this] { return open; });
    if (!ok) stopped = true;
    cv.notify_all();
    return ok;
  }
  void waitEntered() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [this] { return entered; });
  }
  bool waitStopped(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [this] { return stopped; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

Handler gated(Gate& gate) {
  return [&gate](Request& req, Reply& rep) {
    if (gate.wait(req.stop)) rep.body = "done";
  };
}

TEST(ServerShutdown, ConcurrentRequestInProgressFinishes) {
  Gate gate;
  Running srv(gated(gate));
  testsupport::HttpResponse res;
  std::thread client([&] { res = httpRequest(srv.port(), "GET", "/slow"); });
  gate.waitEntered();
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    gate.release();
  });
  auto status = srv.stop(10s);
  client.join();
  releaser.join();
  EXPECT_TRUE(status.has_value());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "done");
  EXPECT_TRUE(res.closed);
}

TEST(ServerShutdown, ConcurrentIdleConnectionClosedAtOnce) {
  Running srv(testRoutes());
  RawConn conn(srv.port());
  ASSERT_EQ(conn.request("GET", "/health").status, 200);
  auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] { srv.stop(60s); });
  EXPECT_TRUE(conn.waitClosed(30s));
  stopper.join();
  // Nothing was in progress, so the shutdown did not wait for its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The listener is gone.
  EXPECT_EQ(httpRequest(srv.port(), "GET", "/health").status, 0);
}

TEST(ServerShutdown, ConcurrentLimitPassedFiresStop) {
  Gate gate;
  Running srv(gated(gate));
  RawConn conn(srv.port());
  conn.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  gate.waitEntered();
  srv.stop(200ms);
  EXPECT_TRUE(gate.waitStopped(10s));
  EXPECT_TRUE(conn.waitClosed(10s));
}

TEST(ServerShutdown, BeforeServingEndsServingAtOnce) {
  Server server("127.0.0.1:0", testRoutes());
  server.Shutdown(1s);
  EXPECT_TRUE(server.ListenAndServe().has_value());
  EXPECT_EQ(server.port(), -1);
}

TEST(ServerCancel, ConcurrentClientGoneFiresStop) {
  Gate gate;
  Running srv(gated(gate));
  {
    RawConn conn(srv.port());
    conn.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    gate.waitEntered();
  }
  EXPECT_TRUE(gate.waitStopped(10s));
}

TEST(ServerThreads, ConcurrentConnectionsDoNotAddThreads) {
  Running srv(testRoutes());
  ASSERT_EQ(httpRequest(srv.port(), "GET", "/health").status, 200);
  int before = countEntries("/proc/self/task");
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 100; ++i) {
    conns.push_back(std::make_unique<RawConn>(srv.port()));
    conns.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : conns) EXPECT_EQ(c->readResponse().status, 200);
  int allowance = 0;
#ifdef __SANITIZE_THREAD__
  allowance = 1;  // ThreadSanitizer starts a background thread of its own at a time it picks
#endif
  EXPECT_LE(countEntries("/proc/self/task"), before + allowance);
}

TEST(ServerFiles, PiecesAreSentFromTheFile) {
  testsupport::TempDir dir;
  std::string content;
  for (int i = 0; i < (24 << 20) / 16; ++i) content += "0123456789abcdef";
  testsupport::writeFile(dir.join("data.bin"), content);
  std::string path = dir.join("data.bin");

  auto handler = [path](Request& req, Reply& rep) {
    rep.file = std::make_shared<core::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (req.path == "/whole") {
      rep.pieces.push_back({"", 0, 24u << 20});
    } else {
      rep.pieces.push_back({"<", 16, 4});
      rep.pieces.push_back({"|", 1000, 6});
      rep.pieces.push_back({">", 0, 0});
    }
  };
  Running srv(handler);

  auto parts = httpRequest(srv.port(), "GET", "/parts");
  EXPECT_EQ(parts.status, 200);
  EXPECT_EQ(parts.body, "<0123|89abcd>");
  EXPECT_EQ(parts.header("Content-Length"), "13");

  // 24 MiB is far more than a socket buffer holds, so the sender must wait for the reader.
  auto whole = httpRequest(srv.port(), "GET", "/whole");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == content);

  // A reader that leaves half-way: its file is closed.
  const int fdsBefore = countEntries("/proc/self/fd");
  {
    RawConn conn(srv.port());
    conn.send("GET /whole HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[4096];
    ASSERT_GT(::recv(conn.fd(), buf, sizeof buf, 0), 0);
  }
  for (int i = 0; i < 100 && countEntries("/proc/self/fd") > fdsBefore; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(countEntries("/proc/self/fd"), fdsBefore);
  EXPECT_EQ(httpRequest(srv.port(), "GET", "/parts").status, 200);
}

// A handler that streams its body: /stream sends kPieces distinct pieces of 64 KiB and "end" as
// the last piece; /endless sends pieces until it is refused, so a reader that does not keep up
// makes it wait; /big sends one piece larger than the socket buffers hold and returns only
// once released; /fail throws after its first piece; /empty sends nothing through the stream.
constexpr int kPieces = 40;

std::string streamPiece(int i) {
  std::string s = "piece " + std::to_string(i) + ":";
  s.resize(64 * 1024, static_cast<char>('a' + i % 26));
  return s;
}

struct StreamLog {
  std::mutex mu;
  std::condition_variable cv;
  int refused = 0;  // handlers whose send returned false
  int done = 0;     // handlers that returned
  int sent = 0;     // pieces sent by all handlers
  bool released = false;

  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  void waitReleased() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return released; });
  }

  void noteSent() {
    std::lock_guard lk(mu);
    ++sent;
    cv.notify_all();
  }
  bool waitSent(int n, std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return sent >= n; });
  }

  void note(bool refusedOne) {
    std::lock_guard lk(mu);
    refused += refusedOne ? 1 : 0;
    ++done;
    cv.notify_all();
  }
  bool waitDone(int n, std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return done >= n; });
  }
};

Handler streaming(StreamLog& log) {
  return recoverer([&log](Request& req, Reply& rep) {
    rep.setHeader("Content-Type", "text/plain");
    bool refused = false;
    if (req.path == "/big") {
      std::string piece(8 << 20, 'b');
      refused = !rep.stream->send(rep, piece);
      log.waitReleased();
    } else if (req.path != "/empty") {
      const bool endless = req.path == "/endless";
      for (int i = 0; (endless || i < kPieces) && !refused; ++i) {
        std::string piece = streamPiece(i);
        refused = !rep.stream->send(rep, piece);
        EXPECT_TRUE(piece.empty());
        if (!refused) log.noteSent();
        if (req.path == "/fail") throw std::runtime_error("fault after the first piece");
      }
    }
    log.note(refused);
    rep.body = "end";
  });
}

std::string wholeStream() {
  std::string all;
  for (int i = 0; i < kPieces; ++i) all += streamPiece(i);
  return all + "end";
}

TEST(ServerStream, ConcurrentPiecesGoOutChunkedAsTheyAreWritten) {
  StreamLog log;
  Running srv(streaming(log));
  const std::string want = wholeStream();

  // HTTP/1.1: chunked, one chunk per piece and one for the rest, and the connection stays.
  RawConn conn(srv.port());
  auto a = conn.request("GET", "/stream");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(a.hasHeader("Content-Length"));
  EXPECT_EQ(a.header("Content-Type"), "text/plain");
  EXPECT_EQ(a.chunks, kPieces + 1);
  EXPECT_TRUE(a.body == want);
  EXPECT_FALSE(a.closed);
  auto again = conn.request("GET", "/stream");
  EXPECT_TRUE(again.body == want);
  // A handler that sends nothing through the stream answers as any other.
  auto empty = conn.request("GET", "/empty");
  EXPECT_EQ(empty.body, "end");
  EXPECT_EQ(empty.header("Content-Length"), "3");

  // The handler returns while its piece is still being written (the client has the first
  // bytes, and reads the rest only then): the end of the handler must not cut that write.
  RawConn slow(srv.port());
  slow.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  char first;
  ASSERT_EQ(::recv(slow.fd(), &first, 1, MSG_PEEK), 1);
  // A moment for the server to fill the socket buffers, so that its write is waiting when the
  // handler returns (the outcome must be the same without it).
  std::this_thread::sleep_for(50ms);
  log.release();
  ASSERT_TRUE(log.waitDone(4, 10s));
  auto big = slow.readResponse();
  EXPECT_EQ(big.status, 200);
  EXPECT_TRUE(big.body == std::string(8 << 20, 'b') + "end");

  // HTTP/1.0 knows no chunks: the body runs to the end of the connection.
  RawConn old(srv.port());
  old.send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto b = old.readResponse();
  EXPECT_EQ(b.status, 200);
  EXPECT_FALSE(b.hasHeader("Transfer-Encoding"));
  EXPECT_EQ(b.header("Connection"), "close");
  EXPECT_TRUE(b.body == want);

  // HEAD: the head alone, and the connection goes on.
  RawConn head(srv.port());
  head.send("HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  auto h = head.readResponse(30s, true);
  EXPECT_EQ(h.status, 200);
  EXPECT_TRUE(h.body.empty());
  EXPECT_EQ(head.request("GET", "/empty").body, "end");
  EXPECT_TRUE(log.waitDone(6, 10s));
  EXPECT_EQ(log.refused, 0);
}

TEST(ServerStream, ConcurrentFailureOrDepartureCutsTheReply) {
  StreamLog log;
  Running srv(streaming(log));

  // A handler that fails once its head is out cannot turn the reply into a 500: the connection
  // ends without the closing chunk, so the client cannot take the cut reply for a whole one.
  RawConn conn(srv.port());
  auto cut = conn.request("GET", "/fail");
  EXPECT_EQ(cut.status, 0);
  EXPECT_TRUE(conn.waitClosed(10s));

  // A client that leaves after the first bytes: the handler's next sends are refused, so it
  // stops instead of writing on for nobody.
  {
    RawConn gone(srv.port());
    gone.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[4096];
    ASSERT_GT(::recv(gone.fd(), buf, sizeof buf, 0), 0);
  }
  EXPECT_TRUE(log.waitDone(1, 10s));
  EXPECT_EQ(log.refused, 1);
  EXPECT_TRUE(httpRequest(srv.port(), "GET", "/stream").body == wholeStream());
}

TEST(ServerStream, ConcurrentShutdownReleasesAWaitingHandler) {
  // The client reads nothing, so the handler waits in send; the shutdown's limit ends that wait.
  StreamLog log;
  Running srv(streaming(log));
  RawConn idle(srv.port());
  idle.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(log.waitSent(1, 10s));
  EXPECT_TRUE(srv.stop(200ms));
  EXPECT_TRUE(log.waitDone(1, 10s));
  EXPECT_EQ(log.refused, 1);
}

TEST(ServerStream, ConcurrentStalledReadersLeaveWorkersFree) {
  // Sixteen clients that ask for an endless body and read nothing: no more than the parking
  // limit of workers waits for them, so others are still served; the rest are cut at once.
  StreamLog log;
  ServerLimits limits;
  limits.streamStall = 60s;
  Running srv(Site{{}, streaming(log)}, limits);
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 16; ++i) {
    stalled.push_back(std::make_unique<RawConn>(srv.port()));
    stalled.back()->send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  const int spare = 16 - 12;  // a quarter of the workers never waits for a client
  ASSERT_TRUE(log.waitDone(spare, 30s));
  EXPECT_EQ(log.refused, spare);
  for (int i = 0; i < 8; ++i) {
    // Answered long before any of the waiting handlers would give up.
    EXPECT_EQ(httpRequest(srv.port(), "GET", "/empty").body, "end");
  }
  EXPECT_EQ(log.refused, spare);
  EXPECT_TRUE(srv.stop(200ms));
  // A client that takes nothing for the stall limit is given up, and its worker is free again.
  ServerLimits quick;
  quick.streamStall = 1s;
  StreamLog one;
  Running srv2(Site{{}, streaming(one)}, quick);
  RawConn idle(srv2.port());
  idle.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(one.waitDone(1, 10s));
  EXPECT_EQ(one.refused, 1);
  EXPECT_TRUE(idle.waitClosed(10s));
}

// A front door that refuses "/refused", bounds "/echo" at 16 bytes, sends "/where" to the
// outbound pool and runs "/now" inline; the handler counts its calls.
struct DoorSite {
  std::atomic<int> calls{0};
  Site site() {
    Site s;
    s.door = [](const Request& head) {
      Admission a;
      if (head.path == "/refused") {
        a.status = 403;
        a.message = "nicht hier";
      }
      a.maxBody = 16;
      if (head.path == "/where") a.lane = Lane::Outbound;
      if (head.path == "/now") a.lane = Lane::Inline;
      return a;
    };
    s.handler = [this](Request& req, Reply& rep) {
      ++calls;
      rep.body = req.path == "/echo" ? req.body : "ok";
    };
    return s;
  }
};

TEST(ServerFrontDoor, RefusesAndBoundsBeforeTheBodyIsRead) {
  DoorSite d;
  Running srv(d.site(), {});
  // Refused: the door's status and message, no handler, and the connection closes.
  RawConn refused(srv.port());
  refused.send("POST /refused HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
  auto r = refused.readResponse(5s);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "nicht hier\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(refused.waitClosed(5s));
  // Over the route's limit: 413 on the head alone, before a byte of the body is sent.
  RawConn big(srv.port());
  big.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n");
  EXPECT_EQ(big.readResponse(5s).status, 413);
  // A chunked body is counted as it comes.
  RawConn chunked(srv.port());
  chunked.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.readResponse(5s).status, 413);
  EXPECT_EQ(d.calls, 0);
  // Within the limit, on either pool.
  EXPECT_EQ(httpRequest(srv.port(), "POST", "/echo", {}, std::string(16, 'a')).body,
            std::string(16, 'a'));
  EXPECT_EQ(httpRequest(srv.port(), "GET", "/where").body, "ok");
  EXPECT_EQ(httpRequest(srv.port(), "GET", "/now").body, "ok");
  EXPECT_EQ(d.calls, 3);
}

TEST(ServerLimitsTest, IdleConnectionsAndSlowBodiesAreClosed) {
  ServerLimits limits;
  limits.idleTimeout = 1s;
  limits.bodyTime = 2s;
  limits.bodyGrace = 1s;
  limits.minBodyRate = 1000;
  Running srv(Site{{}, testRoutes()}, limits, 5s);
  // Kept alive after a request, then closed once idle for the limit.
  RawConn idle(srv.port());
  EXPECT_EQ(idle.request("GET", "/health").status, 200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.waitClosed(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  // A body that stops coming is dropped without a reply once its time is up.
  RawConn stalled(srv.port());
  stalled.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789");
  // A longer body that keeps up the rate may take longer than the whole-body time.
  RawConn steady(srv.port());
  steady.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6000\r\n\r\n");
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(steady.send(std::string(500, 'a'))) << i;
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(httpRequest(srv.port(), "GET", "/health").status, 200);
  }
  auto whole = steady.readResponse(5s);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 6000u);
  EXPECT_EQ(stalled.readResponse(5s).status, 0);
}

TEST(ServerLimitsTest, ConnectionsAreCappedInAllAndPerClient) {
  ServerLimits limits;
  limits.maxConnections = 6;
  limits.maxConnectionsPerClient = 3;
  Running srv(Site{{}, testRoutes()}, limits);
  std::vector<std::unique_ptr<RawConn>> held;
  auto open = [&](const char* from) {
    held.push_back(std::make_unique<RawConn>(srv.port(), from));
    return held.back()->ok() && held.back()->request("GET", "/health").status == 200;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(open("127.0.0.1")) << i;
  // A fourth from the same address is closed at once, without a reply.
  RawConn fourth(srv.port(), "127.0.0.1");
  EXPECT_TRUE(fourth.waitClosed(5s));
  // Another address still gets its share, up to the cap in all.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(open("127.0.0.2")) << i;
  RawConn over(srv.port(), "127.0.0.3");
  EXPECT_TRUE(over.waitClosed(5s));
  // A connection that ends makes room.
  held.front()->close();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    std::this_thread::sleep_for(20ms);
    served = httpRequest(srv.port(), "GET", "/health").status == 200;
  }
  EXPECT_TRUE(served);
}

TEST(ServerProtocol, OverlongHeaderFieldIsAnswered431) {
  Running srv(testRoutes());
  RawConn c(srv.port());
  c.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n");
  EXPECT_EQ(c.readResponse(5s).status, 431);
  EXPECT_EQ(httpRequest(srv.port(), "GET", "/health").status, 200);
}

TEST(ServerListen, AddressErrors) {
  Running taken(testRoutes());
  std::string addr = "127.0.0.1:" + std::to_string(taken.port());
  struct Case {
    const char* name;
    std::string address;
    const char* want;
  } cases[] = {
      {"port taken", addr, "address already in use"},
      {"no port", "localhost", "missing port in address"},
      {"unknown host", "no-such-host.invalid:8080", "listen tcp no-such-host.invalid:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s(c.address, testRoutes());
    auto st = s.ListenAndServe();
    ASSERT_FALSE(st.has_value());
    std::string msg = st.error().message();
    for (auto& ch : msg) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(msg.find(c.want), std::string::npos) << st.error().message();
    EXPECT_EQ(s.port(), -1);
  }
}

TEST(ServerListen, EmptyHostListensEverywhere) {
  Running srv(testRoutes(), 10s, ":0");
  ASSERT_GT(srv.port(), 0);
  EXPECT_EQ(httpRequest(srv.port(), "GET", "/health").status, 200);
}

}  // namespace
}  // namespace musicweb

namespace musicweb {
namespace {

// The application as New builds it, on a real database file, called without a socket.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = musicdb::Open(dir_.join("data/library.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    cfg_ = config::defaults();
    cfg_.DatabasePath = dir_.join("data/library.db");
    lib_ = std::make_unique<musiclib::Service>(*db_);
    scanner_ = std::make_unique<musicscanner::Scanner>(*db_, cfg_, logging::discardLogger());
    auto h = New(*lib_, *db_, *scanner_, cfg_, dir_.join("config.toml"), logging::discardLogger());
    ASSERT_TRUE(h.has_value()) << h.error().message();
    handler_ = std::move(h->handler);
  }
  void TearDown() override {
    handler_ = nullptr;
    if (db_) (void)db_->close();
  }

  Reply call(std::string method, std::string target, Headers headers = {}) {
    Request req;
    req.method = std::move(method);
    req.target = target;
    req.path = std::string(rawPath(target));
    req.headers = std::move(headers);
    Reply rep;
    handler_(req, rep);
    return rep;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<musicdb::Database> db_;
  config::Config cfg_;
  std::unique_ptr<musiclib::Service> lib_;
  std::unique_ptr<musicscanner::Scanner> scanner_;
  Handler handler_;
};

TEST_F(AppTest, HealthAndScanStatus) {
  auto health = call("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("Content-Type"), "application/json");
  EXPECT_EQ(health.body, "{\"ok\":true,\"scanning\":false}\n");

  auto status = call("GET", "/api/scan/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("Content-Type"), "application/json");
  EXPECT_EQ(status.body,
            "{\"running\":false,\"discovered\":0,\"processed\":0,\"updated\":0,\"removed\":0,"
            "\"errors\":0,\"phase\":\"\",\"tracks\":0,\"chapters\":0,\"new\":0,"
            "\"total_known\":false,\"spared\":0,\"moved\":0}\n");
}

TEST_F(AppTest, MiddlewareWrapsEveryRoute) {
  EXPECT_EQ(call("GET", "/nothing").body, "404 page not found\n");
  EXPECT_EQ(call("HEAD", "/health").status, 405);
  // A state-changing request from another site never reaches its handler.
  auto refused = call("POST", "/api/scan", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_FALSE(scanner_->Running());
}

TEST(FrontDoorHosts, OnlyNamesOfThisServerPass) {
  char own[256] = {};
  ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
  const auto names = allowedHostNames("musicbox:8080", {"musik.fritz.box"});
  const std::string me(own);
  struct Case {
    std::string host;
    bool pass;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"192.168.1.20", true},
      {"[::1]:8080", true},
      {"localhost:8080", true},
      {"LocalHost", true},
      {me, true},
      {me + ".local:8080", true},
      {"musicbox:8080", true},
      {"MUSIK.fritz.box", true},
      {"", true},  // no name at all (HTTP/1.0): a browser always sends one
      {"rebind.attacker.example:8080", false},
      {"127.0.0.1.attacker.example", false},
      {"localhost.attacker.example", false},
      {"sub.localhost", false},
      {"musik.fritz.box.attacker.example", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[not-v6]", false},
      {"0x7f.1", false},
      {"2130706433", false},
      {std::string("127.0.0.1\0evil.example", 22), false},  // the parsers stop at a NUL
      {std::string("[::1\0]", 6), false},
      {"127.0.0.1 :8080", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(hostAllowed(c.host, names), c.pass);
  }
}

TEST_F(AppTest, UnknownHostIsRefusedBeforeAnyRoute) {
  const Headers rebind{{"Host", "rebind.attacker.example:8080"}};
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/"},
                                                        {"GET", "/settings"},
                                                        {"GET", "/stream/1"},
                                                        {"POST", "/api/scan"},
                                                        {"GET", "/api/scan/status"},
                                                        {"GET", "/nothing"},
                                                        {"HEAD", "/health"}}) {
    SCOPED_TRACE(method + " " + target);
    Headers hs = rebind;
    // The page's own origin, as the rebound page would send it.
    hs.emplace_back("Origin", "http://rebind.attacker.example:8080");
    hs.emplace_back("Sec-Fetch-Site", "same-origin");
    auto r = call(method, target, hs);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(r.body.find("-allowed-host"), std::string::npos);
  }
  EXPECT_FALSE(scanner_->Running());
  EXPECT_EQ(call("GET", "/health", rebind).status, 200);
  EXPECT_EQ(call("GET", "/health", {{"Host", "127.0.0.1:8080"}}).status, 200);
  EXPECT_EQ(call("GET", "/api/scan/status", {{"Host", "localhost:8080"}}).status, 200);
}

}  // namespace
}  // namespace musicweb
