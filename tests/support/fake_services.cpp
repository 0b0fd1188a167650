/*
 * Runs a small threaded HTTP server on loopback for tests and builds JSON bodies for its handlers
 * to return. One thread accepts connections and starts a thread for each, which reads one request
 * head, records it, picks a handler by path prefix, sends the reply and closes. The mutex mu_
 * guards the handlers, the recorded requests, the connection threads and the stop flag, and it is
 * released while a handler runs. Replies can be held back before the head or before the body, and
 * destroying the server cuts those waits short.
 */
#include "support/fake_services.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

#include "core/json.hpp"

namespace testsupport {

namespace {

// The casts to unsigned char are needed because std::tolower is undefined for negative values,
// which a plain char above 127 can have.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view reasonFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    // An unlisted code still yields a well-formed status line, so 418 goes out as "HTTP/1.1 418
    // Status" unless the reply sets its own reason.
    default:
      return "Status";
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so decoded bytes are not looked at again: "%2B" becomes 2 * 16 + 11 = 43, a
// literal '+', and not a space. A '%' without two hex digits after it is kept as it stands, so
// "5%" stays "5%".
std::string queryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// send() may take only part of the data, so the loop drops what was taken and goes on with the
// rest. MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
// would by default end the whole test process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsNoCase(k, name)) return v;
  }
  return std::nullopt;
}

std::string FakeRequest::param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    // The key is decoded before the comparison, so callers pass the plain name. The first match
    // wins: in "a=1&b&a=2", a gives "1" and b gives "", the same as a missing parameter.
    if (queryUnescape(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? "" : queryUnescape(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return "";
}

FakeReply FakeReply::json(std::string body, int status) {
  FakeReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::bytes(std::string body, std::string contentType) {
  FakeReply r;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::redirect(std::string location, int status) {
  FakeReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  r.headers.emplace_back("Content-Type", "text/html");
  r.body = "<a>moved</a>";
  return r;
}

FakeServer::FakeServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("fake server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below, so several
  // servers can run side by side.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("fake server: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the accept loop uses listenFd_ and mu_ at once.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeServer::~FakeServer() {
  {
    // Setting the flag under the lock keeps a thread in sleepFor from missing the wakeup between
    // its check of stopping_ and its wait.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  // shutdown wakes the blocked accept() on Linux.
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  // The accept thread has ended by now, so no connection can be added after the swap. The joins
  // happen outside the lock because the connection threads take mu_ themselves before they finish.
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    conns.swap(connections_);
  }
  for (auto& t : conns) t.join();
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::handle(const std::string& prefix, FakeHandler handler) {
  std::lock_guard lk(mu_);
  handlers_[prefix] = std::move(handler);
}

std::vector<FakeRequest> FakeServer::requests() const {
  // Returns a snapshot, so the caller can go through it while connection threads append further
  // requests.
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t FakeServer::count(std::string_view prefix) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.path.starts_with(prefix) ? 1 : 0;
  return n;
}

void FakeServer::clearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

bool FakeServer::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // The wait releases mu_, so other connections go on meanwhile. With stopping_ already set it
  // returns at once.
  return !stopCv_.wait_for(lk, d, [&] { return stopping_; });
}

void FakeServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Held to the end of the iteration, so the check of stopping_ and the adding of a connection
    // thread form one step with respect to the destructor.
    std::lock_guard lk(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeServer::serve(int fd) {
  std::string in;
  char buf[4096];
  // Stops at the blank line that ends the head, or once 65536 bytes are in. Any request body is
  // left out of the record.
  while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return;
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
  FakeRequest req;
  req.receivedAt = FakeClock::now();
  // The views below point into in, which must not change while they are used.
  std::string_view head(in);
  head = head.substr(0, head.find("\r\n\r\n"));
  auto lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  auto sp1 = requestLine.find(' ');
  auto sp2 = requestLine.find(' ', sp1 + 1);
  req.method = std::string(requestLine.substr(0, sp1));
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // 4, "/a?b=1", which splits into path "/a" and query "b=1".
  req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e + 2);
  }

  // The handler is copied out so that it runs without mu_ and may itself call requests() or
  // count(). Handlers for different connections can therefore run at the same time.
  FakeHandler handler;
  std::size_t index = 0;
  {
    std::lock_guard lk(mu_);
    std::size_t best = 0;
    for (const auto& [prefix, h] : handlers_) {
      // Testing !handler lets an empty prefix match as a catch-all, which any longer match then
      // replaces.
      if (req.path.starts_with(prefix) && (!handler || prefix.size() >= best)) {
        handler = h;
        best = prefix.size();
      }
    }
    // An index is kept, not a reference, because other connections can append and reallocate the
    // vector while the handler runs. Recording comes before the handler call, so a handler that
    // counts requests sees its own.
    index = requests_.size();
    requests_.push_back(req);
  }
  FakeReply reply;
  if (handler) {
    reply = handler(req);
  } else {
    reply.status = 404;
    reply.headers.emplace_back("Content-Type", "text/plain");
    reply.body = "not found\n";
  }

  if (reply.delay.count() > 0 && !sleepFor(reply.delay)) {
    ::close(fd);
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    (reply.reason.empty() ? std::string(reasonFor(reply.status)) : reply.reason) +
                    "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  // Taken from the body itself, so handlers leave this header out.
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  bool sent = sendAll(fd, out);
  {
    std::lock_guard lk(mu_);
    if (index < requests_.size()) requests_[index].headSentAt = FakeClock::now();
  }
  // The head is already out with the full length, so during bodyDelay the client sees the headers
  // and waits for the body. On shutdown the body is skipped.
  if (sent && (reply.bodyDelay.count() <= 0 || sleepFor(reply.bodyDelay))) {
    sendAll(fd, reply.body);
  }
  ::shutdown(fd, SHUT_WR);
  // Drain until the client closes so that it reads the whole reply before the reset.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

std::string releaseGroupsReply(const std::vector<FakeReleaseGroup>& groups) {
  core::JsonWriter w;
  w.beginObject();
  w.field("created", "2026-12-15T08:00:00.000Z");
  w.field("count", static_cast<std::int64_t>(groups.size()));
  w.field("offset", 0);
  w.key("release-groups");
  w.beginArray();
  int n = 0;
  for (const auto& g : groups) {
    w.beginObject();
    w.field("id", g.id);
    w.field("type-id", "f529b476-6e62-324f-b0aa-1f3e33d313fc");
    w.field("score", g.score);
    w.field("primary-type-id", "f529b476-6e62-324f-b0aa-1f3e33d313fc");
    w.field("count", 1);
    w.field("title", g.title);
    if (!g.date.empty()) w.field("first-release-date", g.date);
    if (!g.primaryType.empty()) w.field("primary-type", g.primaryType);
    w.key("artist-credit");
    w.beginArray();
    if (!g.artist.empty()) {
      w.beginObject();
      w.field("name", g.artist);
      w.key("artist");
      w.beginObject();
      // n % 10 keeps the last part at 12 digits. The ids repeat after ten groups: the first and
      // the eleventh both end in 0.
      w.field("id", "00000000-0000-4000-8000-00000000000" + std::to_string(n % 10));
      w.field("name", g.artist);
      w.field("sort-name", g.artist);
      w.endObject();
      w.endObject();
    }
    w.endArray();
    w.key("releases");
    w.beginArray();
    w.beginObject();
    w.field("id", "10000000-0000-4000-8000-000000000000");
    w.field("status-id", "4e304316-386d-3409-af2e-78857eec5cfe");
    w.field("title", g.title);
    w.field("status", "Official");
    w.endObject();
    w.endArray();
    w.endObject();
    ++n;
  }
  w.endArray();
  w.endObject();
  return w.take();
}

std::string coverListingReply(const std::vector<FakeCoverImage>& images) {
  core::JsonWriter w;
  w.beginObject();
  w.key("images");
  w.beginArray();
  std::int64_t id = 1000;
  for (const auto& img : images) {
    w.beginObject();
    w.field("approved", true);
    w.field("back", false);
    w.field("comment", "");
    // Must come before the id field, whose id++ moves the counter on: the first image gets edit
    // 1001 and id 1000, the second edit 1002 and id 1001.
    w.field("edit", id + 1);
    w.field("front", img.front);
    w.field("id", id++);
    w.field("image", img.image);
    w.key("thumbnails");
    w.beginObject();
    for (const auto& [k, v] : img.thumbnails) w.field(k, v);
    w.endObject();
    w.key("types");
    w.beginArray();
    w.value(img.front ? "Front" : "Back");
    w.endArray();
    w.endObject();
  }
  w.endArray();
  w.field("release", "https://musicbrainz.org/release/10000000-0000-4000-8000-000000000000");
  w.endObject();
  return w.take();
}

}  // namespace testsupport
