#pragma once
// The HTTP/1.1 server on Boost.Beast/Asio.
//
// Shape: one listener and one session per connection, each on its own strand, driven by a fixed
// number of I/O threads; handlers (which may block on the database or the network) run on a
// fixed worker pool. The number of threads never grows with the number of connections.
//
// Per connection: keep-alive, and an idle kept-alive connection is closed after idleTimeout
// without a request; a request header must arrive within headerTimeout of its first byte (of
// the accept, for the first request); a body must arrive whole within bodyTime or, when longer,
// at minBodyRate on average after bodyGrace. There is no other time limit, so a long media
// stream is never cut; a handler that streams its body through Reply::stream gives up on a
// client that takes nothing for streamStall, since it holds a worker meanwhile, and at most
// maxParked workers wait for such clients at once (a client that would need one more is given
// up at once). Connections are capped in all (maxConnections, and at most half of the
// descriptors the process may open) and per client address; one over the cap is closed as soon
// as it is accepted.
//
// Before a body is read the site's front door sees the request's head: it may refuse it (its
// status and message, plain text, and the connection closes), it sets the body limit (413
// beyond, before anything of the body is read when the Content-Length says so), and it picks
// the handler's Lane: the worker pool, the outbound pool (a few workers of its own for handlers
// that wait on outside services), or inline on the I/O thread, without a BodyStream (for
// handlers that never block). Header size is bounded by maxHeaderBytes (431 beyond, as for a
// single header field longer than Beast can hold, 64 KiB); a body is read whole before the
// handler runs.
// Request::stop fires when the client goes away while its handler runs or its reply is sent,
// and for every request still running when a shutdown passes its limit. Reply::abort drops the
// connection without a reply. File pieces of a reply are sent with sendfile(2) from the reply's
// descriptor, which is released when the reply ends or the client leaves. A body a handler
// streams (BodyStream in http.hpp) goes out chunked, or to the end of the connection for an
// HTTP/1.0 client, and so does a piped body (PipeBody) without a promised length; every other
// reply carries its Content-Length. A piped body is read from its pipe on the connection's
// strand, one piece at a time, each written before the next is read; its writer is dropped
// when the reply ends or the connection closes (a client that takes nothing for streamStall
// included).
//
// Thread contract: ListenAndServe is called once, from one thread, and blocks. Shutdown may be
// called from any other thread, once, before, during or after ListenAndServe.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "musicweb/http.hpp"

namespace musicweb {

struct ServerLimits {
  std::size_t ioThreads = 2;
  std::size_t workers = 16;
  std::size_t outboundWorkers = 8;
  std::size_t maxHeaderBytes = 1 << 20;
  std::size_t maxBodyBytes = 10 << 20;  // without a front door, or when it says nothing else
  std::size_t maxConnections = 2000;
  std::size_t maxConnectionsPerClient = 256;
  std::chrono::seconds idleTimeout{120};
  std::chrono::seconds bodyTime{30};
  std::chrono::seconds bodyGrace{10};
  std::size_t minBodyRate = 16 << 10;  // bytes per second
  std::chrono::seconds streamStall{10};
};

// ListenAddr is a listen address split into its host (brackets of an IPv6 literal removed) and
// port.
struct ListenAddr {
  std::string host;
  std::string port;
};

// splitHostPort splits "host:port" or "[v6]:port"; an unbracketed host with a colon, a missing
// ']' or a missing port is an error ("listen tcp: address ADDR: ..."). The port is not checked.
core::Result<ListenAddr> splitHostPort(const std::string& address);

class Server {
 public:
  // address is "host:port" ("[v6]:port" for IPv6 literals); an empty host listens on every
  // interface; port 0 picks a free port (see port()).
  Server(std::string address, Site site,
         std::chrono::seconds headerTimeout = std::chrono::seconds(10), ServerLimits limits = {});
  // A site without a front door.
  Server(std::string address, Handler handler,
         std::chrono::seconds headerTimeout = std::chrono::seconds(10), ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ListenAndServe listens on the address and serves until Shutdown. It returns core::ok() for
  // the normal "server closed" end (also when Shutdown came first) and an error when the
  // address cannot be used ("listen tcp ADDR: ..." for a bad address, an address in use or a
  // missing permission).
  core::Status ListenAndServe();

  // Shutdown closes the listener at once and every idle connection, lets requests in progress
  // finish (their replies included) until limit has passed, then fires their stop tokens,
  // closes every connection and stops the I/O threads before returning. Handlers still running
  // on the worker pool then are waited for by the destructor.
  void Shutdown(std::chrono::milliseconds limit);

  // port waits until ListenAndServe has bound its socket and returns the port, or -1 when
  // listening failed or the server was shut down first.
  int port();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace musicweb
