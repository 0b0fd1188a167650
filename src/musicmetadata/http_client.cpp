#include "musicmetadata/http_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "musicmetadata/address.hpp"

namespace musicmetadata {

namespace {

void globalInit() {
  // curl_global_init is not safe to race with other curl calls; run it once before the first
  // handle exists. It is never undone: the handles live as long as the process.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

// urlPart reads one part of a parsed URL; "" when it is absent.
std::string urlPart(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* part = nullptr;
  if (curl_url_get(u, what, &part, flags) != CURLUE_OK || part == nullptr) return {};
  std::string out(part);
  curl_free(part);
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trimLine(std::string_view s) {
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one transfer, shared with curl's callbacks.
struct Transfer {
  CURL* h = nullptr;
  const GetHandlers* handlers = nullptr;
  const std::stop_token* stop = nullptr;

  ResponseHead head;         // of the header block being read
  bool sawLocation = false;  // that block carries a Location header
  std::string location;      // its value
  bool delivered = false;    // onHead has seen this block: it is the final response
  bool redirect = false;     // the block was a redirect: the transfer stopped at its head
  std::optional<core::Error> error;
  bool quietStop = false;

  bool publicOnly = false;  // this hop may connect to public addresses only
  std::string refused;      // an address the hop was not allowed to connect to

  // Parses "HTTP/1.1 503 Service Unavailable" into 503 and "503 Service Unavailable".
  void startBlock(std::string_view line) {
    head = ResponseHead{};
    sawLocation = false;
    location.clear();
    delivered = false;
    line = trimLine(line);
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : trimLine(line.substr(sp + 1));
    long code = 0;
    std::size_t i = 0;
    for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      code = code * 10 + (rest[i] - '0');
    }
    head.status = code;
    head.statusText = std::string(rest);
    if (i == rest.size() && code != 0) {
      // No reason phrase on the line (HTTP/2): use the standard one.
      auto reason = reasonPhrase(code);
      if (!reason.empty()) head.statusText += " " + std::string(reason);
    }
  }

  // Returns false to abort the transfer.
  bool endBlock() {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (head.status < 200) return true;    // interim (100 Continue and the like)
    if (code != head.status) return true;  // a proxy's CONNECT answer, not the server's
    if (isFollowedRedirect(head.status) && sawLocation) {
      // The next hop is checked and requested by get(); this one's body is not wanted.
      redirect = true;
      return false;
    }
    delivered = true;
    if (handlers->onHead) {
      if (auto s = handlers->onHead(head); !s) {
        error = s.error();
        return false;
      }
    }
    return true;
  }
};

size_t onHeader(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  std::string_view line(buf, len);
  if (line.starts_with("HTTP/")) {
    t->startBlock(line);
  } else if (trimLine(line).empty()) {
    if (!t->endBlock()) return 0;
  } else if (startsWithNoCase(line, "content-type:")) {
    t->head.contentType = std::string(trimLine(line.substr(13)));
  } else if (startsWithNoCase(line, "location:")) {
    t->sawLocation = true;
    t->location = std::string(trimLine(line.substr(9)));
  }
  return len;
}

size_t onWrite(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  // Bodies of responses that are not the final one (a redirect's page) are not ours.
  if (!t->delivered || !t->handlers->onBody) return len;
  auto r = t->handlers->onBody(std::string_view(buf, len));
  if (!r) {
    t->error = r.error();
    return 0;
  }
  if (*r == Flow::Stop) {
    t->quietStop = true;
    return 0;
  }
  return len;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  return t->stop->stop_requested() ? 1 : 0;
}

// Every socket of a transfer is opened here, after name resolution and right before the
// connect, so the address judged is the one connected to. A refused address makes curl try the
// next one the name gave, and fail once none is left.
curl_socket_t onOpenSocket(void* ud, curlsocktype, curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->publicOnly && !publicAddress(&a->addr, a->addrlen)) {
    if (t->refused.empty()) t->refused = addressText(&a->addr, a->addrlen);
    return CURL_SOCKET_BAD;
  }
  // Close-on-exec: the scanner starts tools, which have no business with our connections.
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

}  // namespace

CurlEasy::CurlEasy() {
  globalInit();
  h_ = curl_easy_init();
}

CurlEasy::~CurlEasy() {
  if (h_) curl_easy_cleanup(h_);
}

CurlEasy::CurlEasy(CurlEasy&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}

CurlEasy& CurlEasy::operator=(CurlEasy&& o) noexcept {
  if (this != &o) {
    if (h_) curl_easy_cleanup(h_);
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

core::Status HttpClient::get(std::stop_token stop, const std::string& url, std::string_view accept,
                             const GetHandlers& handlers, const Reach& reach) const {
  if (stop.stop_requested()) return core::fail(core::Error::canceled());
  CurlEasy easy;
  if (!easy) return core::fail(core::Error::other("Get \"" + url + "\": curl_easy_init failed"));
  CURL* h = easy.get();

  // An empty "Accept:" removes curl's default header instead of sending one.
  std::string acceptHeader = "Accept:";
  if (!accept.empty()) acceptHeader += " " + std::string(accept);
  Slist headers(curl_slist_append(nullptr, acceptHeader.c_str()));
  if (!headers) return core::fail(core::Error::other("Get \"" + url + "\": out of memory"));

  Transfer t;
  t.h = h;
  t.handlers = &handlers;
  t.stop = &stop;

  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string userAgent(kUserAgent);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  // The progress callback is how a fired stop token reaches a transfer in progress; curl calls
  // it several times a second while data flows and about once a second when it does not.
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const std::string trusted = reach.publicOnly ? urlOrigin(reach.trustedBase) : std::string();
  const auto deadline = std::chrono::steady_clock::now() + total_;
  std::string hop = url;
  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return core::fail(core::Error::io("Get \"" + hop + "\": time limit of " +
                                        std::to_string(total_.count()) + " ms reached"));
    }
    t.publicOnly = reach.publicOnly && (trusted.empty() || urlOrigin(hop) != trusted);
    t.refused.clear();
    t.redirect = false;
    t.delivered = false;
    t.head = ResponseHead{};
    errbuf[0] = '\0';
    curl_easy_setopt(h, CURLOPT_URL, hop.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(left, connect_).count()));
    // A hop held to public addresses connects directly: through a proxy the address checked
    // would be the proxy's. The others use the proxy of the environment, if any (null is
    // curl's default).
    curl_easy_setopt(h, CURLOPT_PROXY, t.publicOnly ? "" : nullptr);

    const CURLcode rc = curl_easy_perform(h);
    if (t.error) return core::fail(*t.error);
    if (t.redirect) {
      if (redirects == kMaxRedirects) {
        return core::fail(core::Error::io("Get \"" + hop + "\": stopped after " +
                                          std::to_string(kMaxRedirects) + " redirects"));
      }
      auto next = nextHop(hop, t.location);
      if (!next) {
        return core::fail(core::Error::invalid("Get \"" + hop + "\": " + next.error().message()));
      }
      hop = std::move(*next);
      continue;
    }
    if (rc == CURLE_OK) {
      if (!t.delivered) {
        // A final block without its closing blank line: let the handler judge what came.
        if (t.head.status == 0) {
          return core::fail(core::Error::io("Get \"" + hop + "\": no response"));
        }
        t.delivered = true;
        if (handlers.onHead) {
          if (auto s = handlers.onHead(t.head); !s) return s;
        }
      }
      return core::ok();
    }
    if (t.quietStop && rc == CURLE_WRITE_ERROR) return core::ok();
    if (stop.stop_requested()) return core::fail(core::Error::canceled());
    if (!t.refused.empty()) {
      return core::fail(
          core::Error::invalid("Get \"" + hop + "\": address " + t.refused + " is not public"));
    }
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    return core::fail(core::Error::io("Get \"" + hop + "\": " + reason));
  }
}

core::Result<std::string> nextHop(const std::string& from, std::string_view location) {
  Url u(curl_url());
  if (!u) return core::fail(core::Error::other("out of memory"));
  const std::string loc(location);
  // Set on a handle that holds the URL answered, a relative location resolves against it.
  if (curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return core::fail(core::Error::invalid("bad redirect location \"" + loc + "\""));
  }
  std::string to = urlPart(u.get(), CURLUPART_URL);
  const std::string scheme = lower(urlPart(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return core::fail(core::Error::invalid("redirect to " + to + " refused: not http or https"));
  }
  Url f(curl_url());
  if (!f || curl_url_set(f.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK) {
    return core::fail(core::Error::invalid("bad URL \"" + from + "\""));
  }
  if (lower(urlPart(f.get(), CURLUPART_SCHEME)) == "https" && scheme != "https") {
    return core::fail(core::Error::invalid("redirect to " + to + " refused: leaves https"));
  }
  return to;
}

std::string urlOrigin(const std::string& url) {
  Url u(curl_url());
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return {};
  }
  const std::string scheme = urlPart(u.get(), CURLUPART_SCHEME);
  const std::string host = urlPart(u.get(), CURLUPART_HOST);
  const std::string port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty()) return {};
  return lower(scheme) + "://" + lower(host) + ":" + port;
}

core::Result<Response> HttpClient::fetch(std::stop_token stop, const std::string& url,
                                         std::string_view accept, std::size_t maxBody,
                                         const HeadCheck& onHead) const {
  Response resp;
  bool skipBody = false;
  GetHandlers h;
  h.onHead = [&](const ResponseHead& head) -> core::Status {
    resp.head = head;
    if (!onHead) return core::ok();
    auto flow = onHead(head);
    if (!flow) return core::fail(flow.error());
    skipBody = *flow == Flow::Stop;
    return core::ok();
  };
  h.onBody = [&](std::string_view piece) -> core::Result<Flow> {
    if (skipBody) return Flow::Stop;
    const std::size_t room = maxBody - resp.body.size();
    if (piece.size() >= room) {
      resp.body.append(piece.substr(0, room));
      // Reading stops at the limit, whether or not more would have followed.
      resp.truncated = true;
      return Flow::Stop;
    }
    resp.body.append(piece);
    return Flow::Continue;
  };
  if (auto s = get(std::move(stop), url, accept, h); !s) return core::fail(s.error());
  return resp;
}

std::string_view reasonPhrase(long status) {
  static constexpr struct {
    long status;
    std::string_view text;
  } kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {413, "Request Entity Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& r : kReasons) {
    if (r.status == status) return r.text;
  }
  return "";
}

}  // namespace musicmetadata
