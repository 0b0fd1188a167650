#pragma once
// A small blocking HTTP/1.1 client over loopback for tests: whole requests and replies, plus a
// raw connection for sending malformed input byte by byte.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// Header order and repeats are kept.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;  // 0 when no reply could be read (connection refused, closed, timed out)
  HttpHeaders headers;
  std::string body;
  bool closed = false;  // the server closed the connection after this reply
  int chunks = -1;      // data chunks of a chunked body (decoded into body); -1 when not chunked

  // header returns the first value of the named header (any letter case), "" when absent.
  std::string header(std::string_view name) const;
  // headerValues returns every value of the named header, in order.
  std::vector<std::string> headerValues(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// RawConn is one TCP connection to 127.0.0.1:port, from the given loopback address (such as
// "127.0.0.2") when from is set. Reads wait at most the given time.
class RawConn {
 public:
  explicit RawConn(int port, const char* from = nullptr);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // send writes all bytes; false when the peer has gone.
  bool send(std::string_view data);
  void shutdownWrite();
  void close();
  // readResponse reads one reply, interim 1xx replies included (status line, headers, a body framed
  // by Content-Length, chunked, or everything until the server closes). HEAD replies carry no
  // body.
  HttpResponse readResponse(std::chrono::milliseconds timeout = std::chrono::seconds(30),
                            bool head = false);
  // waitClosed reports whether the server closes the connection within timeout (bytes that
  // arrive before are discarded).
  bool waitClosed(std::chrono::milliseconds timeout);
  // request sends one request on this connection and reads its reply (keep-alive).
  HttpResponse request(const std::string& method, const std::string& target,
                       const HttpHeaders& headers = {}, const std::string& body = {});

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  int port_ = 0;
  std::string buf_;
  bool eof_ = false;
};

// httpRequest sends one request on a fresh connection ("Host: 127.0.0.1:port" and a
// Content-Length for a body are added unless given) and returns the reply.
HttpResponse httpRequest(int port, const std::string& method, const std::string& target,
                         const HttpHeaders& headers = {}, const std::string& body = {});

// freePort returns a loopback TCP port that was free a moment ago.
int freePort();

}  // namespace testsupport
