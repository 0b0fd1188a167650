/*
 * Opens IPv4 loopback connections, sends requests and parses the replies. Bytes travel from the
 * socket through fill into buf_, and readResponse cuts one reply off the front; what follows stays
 * for the next call, so replies on a kept-alive connection must be read in order. A read computes
 * its deadline once and shares it among all its waits, so a slow trickle of bytes cannot extend
 * it. A failed connect, or a reply whose headers do not arrive in time, shows as status 0.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// Folds ASCII letters only, whatever the locale: 'A' (65) plus 32 is 'a' (97).
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

std::vector<std::string> HttpResponse::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

bool HttpResponse::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return true;
  }
  return false;
}

// Does not throw: a failed step leaves fd_ at -1, so callers test ok() before use.
RawConn::RawConn(int port, const char* from) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The bind has to come before connect, which would otherwise choose the source address itself.
  // The source port stays 0, so the kernel picks one.
  if (from) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &src.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      close();
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

RawConn::~RawConn() { close(); }

// Resetting fd_ makes a second call harmless; the destructor closes again after an explicit close,
// when the number may already belong to another descriptor.
void RawConn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConn::send(std::string_view data) {
  while (!data.empty()) {
    if (fd_ < 0) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would by default
    // end the whole test program. A short write only drops the sent prefix, and the loop sends the
    // rest.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConn::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Appends the result of one recv to buf_. False means no new bytes, through time-out or end of
// stream; callers that must tell these apart look at eof_.
bool RawConn::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || eof_) return false;
  for (;;) {
    // Recomputed on each pass so that an interrupted poll does not restart the full wait. The cast
    // truncates, so less than one millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A receive error such as a reset is treated like an orderly close. The flag stays set, so
      // later calls return at once.
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

HttpResponse RawConn::readResponse(std::chrono::milliseconds timeout, bool head) {
  HttpResponse res;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  // The search covers the whole buffer each time, so a blank line split between two reads is still
  // found.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return res;
  }
  std::string headText = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  auto lineEnd = headText.find("\r\n");
  std::string statusLine = headText.substr(0, lineEnd);
  // Twelve characters are the length of "HTTP/1.1 200". The code begins at index 9, and atoi stops
  // at the space after it.
  if (statusLine.size() < 12 || statusLine.compare(0, 5, "HTTP/") != 0) return res;
  res.status = std::atoi(statusLine.c_str() + 9);
  std::size_t pos = lineEnd == std::string::npos ? headText.size() : lineEnd + 2;
  while (pos < headText.size()) {
    auto e = headText.find("\r\n", pos);
    if (e == std::string::npos) e = headText.size();
    std::string line = headText.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      res.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  // These replies end at the blank line whatever their headers say. A HEAD reply may announce the
  // length of a body it does not send, and waiting for that would last until the deadline.
  bool noBody = head || res.status == 204 || res.status == 304 || res.status / 100 == 1;
  if (!noBody) {
    if (res.hasHeader("Content-Length")) {
      std::size_t len = std::stoull(res.header("Content-Length"));
      // A body cut short sets the status to 0 but keeps the headers already parsed.
      while (buf_.size() < len) {
        if (!fill(deadline)) {
          res.status = 0;
          return res;
        }
      }
      res.body = buf_.substr(0, len);
      buf_.erase(0, len);
    } else if (iequals(res.header("Transfer-Encoding"), "chunked")) {
      // Size line (hex), data, CRLF; a size of 0 and an empty line end the body. Anything else
      // is a framing fault and fails the read.
      res.chunks = 0;
      // For example, "5", "hello", "0" and an empty line, each ended by CRLF, give the body
      // "hello" and chunks 1; the closing zero chunk is not counted.
      for (;;) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!fill(deadline)) return HttpResponse{};
        }
        const std::string sizeLine = buf_.substr(0, eol);
        std::size_t used = 0;
        std::size_t size = 0;
        try {
          size = std::stoull(sizeLine, &used, 16);
        } catch (const std::exception&) {
          return HttpResponse{};
        }
        // The number must fill the whole line, so a chunk extension is refused: "5;x=1" parses as
        // 5 but uses one character of five.
        if (used != sizeLine.size()) return HttpResponse{};
        buf_.erase(0, eol + 2);
        // The two extra bytes are the CRLF after the data. For size 0 they are the final empty
        // line, so trailer fields fail the check below.
        while (buf_.size() < size + 2) {
          if (!fill(deadline)) return HttpResponse{};
        }
        if (buf_.compare(size, 2, "\r\n") != 0) return HttpResponse{};
        if (size == 0) {
          buf_.erase(0, 2);
          break;
        }
        res.body.append(buf_, 0, size);
        buf_.erase(0, size + 2);
        ++res.chunks;
      }
    } else {
      while (fill(deadline)) {
      }
      res.body = std::move(buf_);
      buf_.clear();
    }
  }
  res.closed = iequals(res.header("Connection"), "close");
  return res;
}

// Emptying buf_ after each read keeps unread data from hiding the close. fill returns false for a
// time-out too, hence the answer comes from eof_.
bool RawConn::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) buf_.clear();
  return eof_;
}

HttpResponse RawConn::request(const std::string& method, const std::string& target,
                              const HttpHeaders& headers, const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false, hasLength = false;
  for (const auto& [k, v] : headers) {
    hasHost = hasHost || iequals(k, "Host");
    hasLength = hasLength || iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding");
    text += k + ": " + v + "\r\n";
  }
  if (!hasHost) text += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // An empty POST or PUT still announces length 0. Framing headers given by the caller suppress
  // this line, so a test can send a wrong length or an already chunked body.
  if (!hasLength && (!body.empty() || method == "POST" || method == "PUT")) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n";
  text += body;
  if (!send(text)) return {};
  // Skips interim 100 replies until the real one; other 1xx replies are returned as they are. Each
  // pass gets a fresh 30 seconds.
  for (;;) {
    auto res = readResponse(std::chrono::seconds(30), method == "HEAD");
    if (res.status != 100) return res;
  }
}

HttpResponse httpRequest(int port, const std::string& method, const std::string& target,
                         const HttpHeaders& headers, const std::string& body) {
  RawConn c(port);
  if (!c.ok()) return {};
  return c.request(method, target, headers, body);
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so the port is not reserved and should be used soon.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace testsupport
