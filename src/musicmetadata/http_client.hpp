#pragma once
// The HTTP client of the online metadata service: a thin wrapper around libcurl, the one place
// that touches curl's C API.
//
// Every request is a GET with TLS certificate and host verification, a connect limit of 10 s
// and a limit of 30 s for the whole exchange (every connection, header and body of the request
// and its redirects together), the User-Agent "QuaverDeck/1.0 (local music library)" and no
// other header of our own except an optional "Accept". curl's default "Accept: */*" is removed
// so that the outside services see exactly what we mean to send.
//
// Redirects (301, 302, 303, 307, 308 with a Location) are followed here, not by curl, so that
// each hop is checked before it is requested: at most 10, to http or https only (a URL taken
// from a reply can never reach a local file or another protocol), and once on https never back
// to plain http. A request whose URL came from a reply (a cover listing's image) is given a
// Reach that lets it connect to public addresses only; see address.hpp.
//
// Thread contract: an HttpClient holds no connection state; get() may be called from any number
// of threads at once, each call on its own curl handle.
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace musicmetadata {

inline constexpr std::string_view kUserAgent = "QuaverDeck/1.0 (local music library)";
inline constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kTotalTimeout = std::chrono::seconds(30);
inline constexpr int kMaxRedirects = 10;

// Where the hops of one request may connect. The default reaches anything, as a request to a
// configured base address should (the tests run their stand-in services on loopback).
struct Reach {
  // Each hop may connect only to a public address (checked on the address actually connected,
  // and without a proxy in between, whose address would be the one checked) ...
  bool publicOnly = false;
  // ... unless the hop's origin (scheme, host, port) is the origin of this configured base
  // address: a listing that points back at the archive it came from reaches what the archive
  // itself reaches.
  std::string trustedBase;
};

// CurlEasy owns one curl easy handle. Move-only.
class CurlEasy {
 public:
  CurlEasy();  // a null handle means curl could not allocate one
  ~CurlEasy();
  CurlEasy(CurlEasy&& o) noexcept;
  CurlEasy& operator=(CurlEasy&& o) noexcept;
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  CURL* h_ = nullptr;
};

// The status and headers of the final response (after redirects).
struct ResponseHead {
  long status = 0;
  std::string statusText;   // status line text, e.g. "503 Service Unavailable"
  std::string contentType;  // the "Content-Type" value, "" when absent
};

// What a handler tells the transfer after a piece of body.
enum class Flow { Continue, Stop };

struct GetHandlers {
  // Called once, as soon as the final response's status and headers are in and before any of
  // its body; an error ends the transfer and is what get() returns.
  std::function<core::Status(const ResponseHead&)> onHead;
  // Called with each piece of the body. Flow::Stop ends the transfer quietly (get() succeeds);
  // an error ends it and is returned.
  std::function<core::Result<Flow>(std::string_view)> onBody;
};

// A fully read reply (fetch()).
struct Response {
  ResponseHead head;
  std::string body;        // at most the requested number of bytes
  bool truncated = false;  // reading stopped at the limit; anything after it was not read
};

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds total = kTotalTimeout,
                      std::chrono::milliseconds connect = kConnectTimeout)
      : total_(total), connect_(connect) {}

  // get requests url. accept, when not empty, is sent as the "Accept" header. A fired stop
  // token ends a transfer in progress with core::Error::canceled(). A transport failure or a
  // time-out is an Io error `Get "<url of the hop>": <reason>`; a refused redirect or address
  // an Invalid one of the same shape.
  core::Status get(std::stop_token stop, const std::string& url, std::string_view accept,
                   const GetHandlers& handlers, const Reach& reach = {}) const;

  // fetch reads up to maxBody bytes of the body into memory, then stops reading. onHead, when
  // given, sees the head first: an error refuses the reply, Flow::Stop skips its body.
  using HeadCheck = std::function<core::Result<Flow>(const ResponseHead&)>;
  core::Result<Response> fetch(std::stop_token stop, const std::string& url,
                               std::string_view accept, std::size_t maxBody,
                               const HeadCheck& onHead = {}) const;

 private:
  std::chrono::milliseconds total_;
  std::chrono::milliseconds connect_;
};

// nextHop resolves a redirect's Location against the URL that answered it and checks where it
// leads: http or https only, and from https only to https.
// Errors: Invalid "redirect to <url> refused: ..." or "bad redirect location ...".
core::Result<std::string> nextHop(const std::string& from, std::string_view location);

// urlOrigin gives "scheme://host:port" of an absolute URL, lower case and with the scheme's
// default port filled in, or "" when the text is no URL.
std::string urlOrigin(const std::string& url);

// reasonPhrase gives the standard text of a status code ("" for an unknown one); used when a
// response carries none (HTTP/2 has no reason phrase).
std::string_view reasonPhrase(long status);

}  // namespace musicmetadata
