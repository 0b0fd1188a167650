#pragma once
// The transport-free request and reply that every handler works on. The HTTP server turns a
// parsed Beast request into a Request, runs the handler (on the worker pool), and sends the
// Reply: text bodies as they are, file pieces with sendfile(2) from the open descriptor.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs.hpp"

namespace musicweb {

// Header names compare without regard to letter case; order and repeats are kept.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;    // "GET", "POST", ... as sent
  std::string target;    // the request target as sent ("/x?y=1")
  std::string path;      // percent-decoded path without the query
  std::string rawQuery;  // text after '?', undecoded ("" when none)
  Headers headers;
  std::string body;  // the whole body (the server bounds its size)
  std::string remoteAddr;
  // Path parameters of the matched route, raw segment text ("{id}" -> "id").
  std::vector<std::pair<std::string, std::string>> params;
  // Fires when the client goes away (or the server shuts down for good).
  std::stop_token stop;

  // header returns the first value of the named header, or "" when absent.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // param returns the raw path parameter, or "" when the route has none of that name.
  std::string_view param(std::string_view name) const;
};

// One piece of a reply body: in-memory text, or a byte range of the reply's open file.
struct BodyPiece {
  std::string text;      // sent first
  off_t fileOffset = 0;  // then fileLength bytes of Reply::file from this offset
  std::uint64_t fileLength = 0;
};

struct Reply;

// A way to send a long body while it is still being written (the page over a whole library),
// so that neither the whole text has to be held nor the client has to wait for its end. The
// server gives one to every reply it asks a handler for; a Reply made elsewhere has none.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // send hands on the next piece of the body, text, and leaves text empty (with the room of a
  // piece sent earlier where there is one, so that a long body cycles through a few buffers).
  // The first call sends the reply's status and headers, which cannot change afterwards; the
  // body then goes out piece by piece (chunked, or up to the end of the connection for an
  // HTTP/1.0 client), and whatever Reply::body holds when the handler returns is its last
  // piece. A reply whose status differs from the one sent by then (a handler that failed
  // part-way) ends the connection instead, so the client sees a cut-off reply, never a
  // complete-looking one. send waits while the client is a few pieces behind. It returns false,
  // dropping the piece, once the client has gone, the server is shutting down, or the client
  // has taken nothing for a while (10 seconds), or when too many workers already wait for their
  // clients: the handler should stop writing then.
  virtual bool send(const Reply& rep, std::string& text) = 0;
};

// A body that another program writes into a pipe while the reply goes out (a conversion). The
// server takes fd and reads it as data comes, on the connection's own thread and without a
// worker, sending each piece on before it reads the next, so a slow client stalls the writer
// (through the full pipe) instead of filling memory; a client that takes nothing for a while
// (10 seconds) is given up. Destroying the PipeBody ends its writer; the server does that as
// soon as the reply is over or the client has gone.
class PipeBody {
 public:
  virtual ~PipeBody() = default;
  // finished is asked once fd has reached its end: true when the writer ended well, false when
  // it failed (the connection is then cut, so the client sees a broken reply, never a whole
  // one), nothing while it is still ending (asked again a little later, for a few seconds).
  virtual std::optional<bool> finished() = 0;

  core::UniqueFd fd;  // the read end, non-blocking
  // With a length the reply carries it as its Content-Length and the body is exactly that
  // long: cut there, or filled up with zero bytes when the writer ends short. Without one the
  // body goes out chunked (to the end of the connection for an HTTP/1.0 client).
  std::optional<std::uint64_t> length;
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;  // used when pieces is empty
  // File-backed body: the descriptor stays open until the reply is sent or the client leaves.
  std::shared_ptr<core::UniqueFd> file;
  std::vector<BodyPiece> pieces;
  // A body read from a pipe while it is written (see PipeBody); takes the place of the others.
  std::shared_ptr<PipeBody> pipe;
  // Drop the connection without sending anything (the handler's "abort the reply" signal).
  bool abort = false;
  // Set by the server; null when the reply is only collected (tests, in-process use).
  BodyStream* stream = nullptr;

  void setHeader(std::string_view name, std::string value);  // replaces all of that name
  void addHeader(std::string_view name, std::string value);
  void removeHeader(std::string_view name);
  std::string_view header(std::string_view name) const;
  // Total body length (text body or the sum of the pieces).
  std::uint64_t contentLength() const;
};

using Handler = std::function<void(Request&, Reply&)>;

// Where a request's handler runs.
enum class Lane {
  Workers,   // the worker pool
  Outbound,  // a small pool of its own, for handlers that wait on services outside this
             // machine: no number of them can hold the workers that serve everything else
  Inline,    // at once on the connection's I/O thread, for handlers that never block (no
             // database, no file, no network) and send a short body: they need no worker at all
};

// What the front door decides about a request from its head alone (method, target, path and
// headers; the body is not read yet).
struct Admission {
  // 0 lets the request in; anything else refuses it with that status and message (plain text),
  // no handler runs, and the connection closes after the reply.
  int status = 0;
  std::string message;
  // The longest body the route takes; a longer one is answered 413 without being read.
  std::size_t maxBody = 64 << 10;
  Lane lane = Lane::Workers;
};
using FrontDoor = std::function<Admission(const Request& head)>;

// What a server serves: the front door it asks before reading a body, and the handler.
struct Site {
  FrontDoor door;  // empty: every request is let in (bodies up to the server's own limit)
  Handler handler;
};

bool headerNameEquals(std::string_view a, std::string_view b);

}  // namespace musicweb
