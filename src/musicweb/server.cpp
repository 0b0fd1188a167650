#include "musicweb/server.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "musicweb/router.hpp"

namespace musicweb {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// A fixed set of threads running queued tasks in order. Tasks still queued when the pool stops
// are dropped; running ones are waited for.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t n) {
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  ~WorkerPool() { stop(); }

  void post(std::function<void()> task) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  void stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      dropped.swap(tasks_);
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    // dropped goes out of scope here, after the workers, releasing what its tasks held.
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string statusLine(int status) {
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
}

// A canned reply for requests that never reach a handler: message, or the status and its
// reason when there is none.
std::string cannedReply(int status, std::string_view message = {}) {
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  std::string body =
      message.empty() ? fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()))
                      : fmt::format("{}\n", message);
  return fmt::format(
      "{}Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      statusLine(status), body.size(), body);
}

// A streamed body may run this many pieces ahead of the client.
constexpr int kStreamAhead = 2;

// A piped body (PipeBody) is moved in pieces of at most this size, one at a time: with the
// pipe's own buffer that is all the memory a piped reply holds.
constexpr std::size_t kPipeChunk = 16 << 10;
// A pipe's writer that sends nothing for this long is taken for hung, and the reply is cut.
constexpr std::chrono::seconds kPipeIdle{60};
// How long a writer that closed its end may take to exit before the reply counts as failed.
constexpr int kPipeEndChecks = 250;
constexpr std::chrono::milliseconds kPipeEndCheck{20};

// openFileLimit returns the soft limit on open descriptors (a large number when unlimited).
std::size_t openFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(lim.rlim_cur);
}

bool bodyless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

core::Result<ListenAddr> splitHostPort(const std::string& address) {
  auto missing = [&](std::string_view why) {
    return core::fail(
        core::Error::invalid(fmt::format("listen tcp: address {}: {}", address, why)));
  };
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) return missing("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return missing("missing port in address");
    }
    return ListenAddr{address.substr(1, close - 1), address.substr(close + 2)};
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return missing("missing port in address");
  std::string host = address.substr(0, colon);
  if (host.find(':') != std::string::npos) return missing("too many colons in address");
  return ListenAddr{host, address.substr(colon + 1)};
}

struct Server::Impl {
  class Session;

  Impl(std::string a, Site site, std::chrono::seconds t, ServerLimits l)
      : address(std::move(a)),
        handler(std::move(site.handler)),
        door(std::move(site.door)),
        headerTimeout(t),
        limits(l),
        // A descriptor for each connection and one for the file it may be sending, and some
        // room for the database, the log and the tools.
        maxConnections(std::max<std::size_t>(
            1, std::min(l.maxConnections, openFileLimit() > 64 ? (openFileLimit() - 64) / 2 : 1))),
        maxParked(l.workers > 4 ? l.workers - std::max<std::size_t>(2, l.workers / 4) : 1),
        pool(l.workers ? l.workers : 1),
        outboundPool(l.outboundWorkers ? l.outboundWorkers : 1) {}
  ~Impl();

  core::Status listenAndServe();
  void shutdown(std::chrono::milliseconds limit);
  void accept();

  const std::string address;
  const Handler handler;
  const FrontDoor door;
  const std::chrono::seconds headerTimeout;
  const ServerLimits limits;
  const std::size_t maxConnections;
  // Workers that may wait at once for a client to take a streamed body: the rest stay free
  // for everyone else whatever the clients do.
  const std::size_t maxParked;
  std::atomic<std::size_t> parked{0};

  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  bool failed = false;
  bool shuttingDown = false;
  bool ioDone = false;
  int boundPort = -1;
  int active = 0;                                          // connections with a request in progress
  std::unordered_set<Session*> sessions;                   // every live connection
  std::unordered_map<std::string, std::size_t> perClient;  // live connections by address

  WorkerPool pool;
  WorkerPool outboundPool;  // for handlers that wait on outside services
  // The io_context is destroyed before the members above: queued operations release their
  // sessions while everything the sessions touch still exists.
  net::io_context ioc;
  // The listener runs on its own strand; it and the work guard go before the io_context.
  net::strand<net::io_context::executor_type> acceptStrand{net::make_strand(ioc)};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
};

// One connection. Everything runs on the connection's strand except the handler, which runs
// on the worker pool with its own Request and Reply and hands the Reply back to the strand.
class Server::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& srv, tcp::socket socket) : srv_(srv), stream_(std::move(socket)) {}

  ~Session() {
    std::lock_guard lk(srv_.mu);
    if (srv_.sessions.erase(this) > 0) {
      auto it = srv_.perClient.find(client_);
      if (it != srv_.perClient.end() && --it->second == 0) srv_.perClient.erase(it);
    }
    if (counted_) {
      srv_.active--;
      srv_.cv.notify_all();
    }
  }

  // start admits the connection, or closes it at once when the server is shutting down or
  // holds as many connections as it may (in all, or from this client's address).
  void start() {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      client_ = ep.address().to_string();
      remote_ = ep.address().is_v6() ? fmt::format("[{}]:{}", client_, ep.port())
                                     : fmt::format("{}:{}", client_, ep.port());
    }
    {
      std::lock_guard lk(srv_.mu);
      auto& fromClient = srv_.perClient[client_];
      if (srv_.shuttingDown || srv_.sessions.size() >= srv_.maxConnections ||
          fromClient >= srv_.limits.maxConnectionsPerClient) {
        if (fromClient == 0) srv_.perClient.erase(client_);
        closeNow();
        return;
      }
      ++fromClient;
      srv_.sessions.insert(this);
    }
    stream_.socket().set_option(tcp::no_delay(true), ec);
    stream_.socket().native_non_blocking(true, ec);
    readHeader(srv_.headerTimeout);
  }

  // Called on the strand when a shutdown begins: a connection without a request in progress
  // goes at once; one with a request closes after its reply.
  void shutdownIdle() {
    if (phase_ != Phase::Active) closeNow();
  }

  // Called on the strand when the shutdown limit has passed.
  void forceClose() {
    if (stop_) stop_->request_stop();
    closeNow();
  }

  beast::tcp_stream::executor_type executor() { return stream_.get_executor(); }

 private:
  enum class Phase { Idle, Active, Closed };

  // readHeader reads the next request's header block into the buffer, then parses it. The
  // header must be whole within headerTimeout of its first byte; until that byte a kept-alive
  // connection may wait for idle (the first request of a connection: the header limit from the
  // accept).
  void readHeader(std::chrono::seconds idle) {
    phase_ = Phase::Idle;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.limits.maxHeaderBytes));
    parser_->body_limit(srv_.limits.maxBodyBytes);
    scanned_ = lineStart_ = 0;
    sawLine_ = false;
    started_ = buffer_.size() > 0;
    stream_.expires_after(started_ ? srv_.headerTimeout : idle);
    readHead();
  }

  void readHead() {
    switch (scanHead()) {
      case HeadScan::Whole:
        return parseHead();
      case HeadScan::TooLarge:
        return sendCanned(431);
      case HeadScan::More:
        break;
    }
    const std::size_t room = srv_.limits.maxHeaderBytes + 1 - buffer_.size();
    stream_.async_read_some(
        buffer_.prepare(std::min<std::size_t>(room, scratchSize)),
        [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          if (self->phase_ == Phase::Closed) return;
          self->buffer_.commit(n);
          if (ec)
            return self->failRequest(ec == net::error::eof && self->buffer_.size() > 0
                                         ? beast::error_code(http::error::partial_message)
                                         : ec);
          if (!self->started_) {
            self->started_ = true;
            self->stream_.expires_after(self->srv_.headerTimeout);
          }
          self->readHead();
        });
  }

  enum class HeadScan { More, Whole, TooLarge };

  // scanHead looks for the blank line that ends the header block, going on from where the last
  // look stopped. Blank lines before the request line do not end it.
  HeadScan scanHead() {
    const char* data = static_cast<const char*>(buffer_.data().data());
    const std::size_t size = buffer_.size();
    while (scanned_ < size) {
      const void* nl = std::memchr(data + scanned_, '\n', size - scanned_);
      if (!nl) {
        scanned_ = size;
        break;
      }
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
      const bool blank = end == lineStart_ || (end == lineStart_ + 1 && data[lineStart_] == '\r');
      scanned_ = lineStart_ = end + 1;
      if (blank && sawLine_) return HeadScan::Whole;
      if (!blank) sawLine_ = true;
    }
    return size > srv_.limits.maxHeaderBytes ? HeadScan::TooLarge : HeadScan::More;
  }

  // parseHead hands the whole header block to the parser. Beast refuses a single field longer
  // than it can hold (64 KiB) by throwing; that is a header too large like any other.
  void parseHead() {
    beast::error_code ec;
    std::size_t used = 0;
    try {
      used = parser_->put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      return sendCanned(431);
    }
    buffer_.consume(used);
    if (!ec && !parser_->is_header_done()) ec = http::error::partial_message;
    onHeader(ec);
  }

  void onHeader(beast::error_code ec) {
    if (phase_ == Phase::Closed) return;
    stream_.expires_never();
    if (ec) return failRequest(ec);
    beginActive();
    if (phase_ == Phase::Closed) return;
    if (!admit()) return;
    if (parser_->is_done()) return dispatch();
    auto& req = parser_->get();
    auto expect = req[http::field::expect];
    if (beast::iequals(expect, "100-continue") && req.version() >= 11) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      net::async_write(stream_, net::buffer(*cont),
                       [self = shared_from_this(), cont](beast::error_code wec, std::size_t) {
                         if (self->phase_ == Phase::Closed) return;
                         if (wec) return self->closeNow();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  // admit asks the front door about the request; a refused one is answered at once, without
  // reading its body, and the connection closes. Returns whether the request goes on.
  bool admit() {
    lane_ = Lane::Workers;
    request_ = requestHead();
    if (!request_) {
      sendCanned(400);
      return false;
    }
    std::size_t maxBody = srv_.limits.maxBodyBytes;
    if (srv_.door) {
      Admission a = srv_.door(*request_);
      if (a.status != 0) {
        sendCanned(a.status, a.message);
        return false;
      }
      maxBody = a.maxBody;
      lane_ = a.lane;
    }
    if (auto length = parser_->content_length(); length && *length > maxBody) {
      sendCanned(413);
      return false;
    }
    parser_->body_limit(maxBody);
    return true;
  }

  // readBody reads the body piece by piece. The whole body must arrive within bodyTime, or, for
  // a longer one, at minBodyRate on average after bodyGrace; a slower client is dropped.
  void readBody() {
    bodyStart_ = std::chrono::steady_clock::now();
    bodyRead_ = 0;
    readBodySome();
  }

  void readBodySome() {
    const auto& l = srv_.limits;
    const auto byRate = l.bodyGrace + std::chrono::milliseconds(bodyRead_ * 1000 / l.minBodyRate);
    stream_.expires_at(bodyStart_ +
                       std::max<std::chrono::steady_clock::duration>(l.bodyTime, byRate));
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (self->phase_ == Phase::Closed) return;
                            if (ec) return self->failRequest(ec);
                            self->bodyRead_ += n;
                            if (!self->parser_->is_done()) return self->readBodySome();
                            self->stream_.expires_never();
                            self->dispatch();
                          });
  }

  // failRequest ends a connection whose request could not be read: silently when the client
  // went away or was too slow, with a short error reply when what it sent was unacceptable.
  void failRequest(beast::error_code ec) {
    if (ec == http::error::header_limit) return sendCanned(431);
    if (ec == http::error::body_limit) return sendCanned(413);
    if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return sendCanned(400);
    }
    closeNow();
  }

  void sendCanned(int status, std::string_view message = {}) {
    auto text = std::make_shared<std::string>(cannedReply(status, message));
    phase_ = Phase::Active;
    net::async_write(stream_, net::buffer(*text),
                     [self = shared_from_this(), text](beast::error_code ec, std::size_t) {
                       if (self->phase_ == Phase::Closed) return;
                       if (ec) return self->closeNow();
                       self->drainThenClose();
                     });
  }

  // drainThenClose ends a connection whose client may still be sending (an oversized header or
  // body). Closing with unread input would reset the connection and could destroy the error
  // reply before the client reads it, so the rest is read and dropped for a short while first.
  void drainThenClose() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    drained_ = 0;
    stream_.expires_after(std::chrono::seconds(1));
    drain();
  }

  void drain() {
    if (!scratch_) scratch_ = std::make_unique<char[]>(scratchSize);
    stream_.async_read_some(net::buffer(scratch_.get(), scratchSize),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->phase_ == Phase::Closed) return;
                              self->drained_ += n;
                              if (ec || self->drained_ > (4u << 20)) return self->closeNow();
                              self->drain();
                            });
  }

  void beginActive() {
    phase_ = Phase::Active;
    std::lock_guard lk(srv_.mu);
    if (!counted_) {
      counted_ = true;
      srv_.active++;
    }
    if (srv_.shuttingDown) closeAfterReply_ = true;
  }

  void endActive() {
    std::lock_guard lk(srv_.mu);
    if (counted_) {
      counted_ = false;
      srv_.active--;
      srv_.cv.notify_all();
    }
    if (srv_.shuttingDown) closeAfterReply_ = true;
  }

  // requestHead makes the Request of the parsed header (everything but the body); null when
  // the path's percent escapes are broken.
  std::shared_ptr<Request> requestHead() {
    const auto& msg = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    std::string_view target = req->target;
    auto q = target.find('?');
    if (q != std::string_view::npos) {
      req->rawQuery = std::string(target.substr(q + 1));
      auto hash = req->rawQuery.find('#');
      if (hash != std::string::npos) req->rawQuery.resize(hash);
    }
    std::string_view raw = rawPath(target);
    auto pct = boost::urls::make_pct_string_view(raw);
    if (!pct) return nullptr;
    req->path.reserve(raw.size());
    for (char c : **pct) req->path += c;
    for (const auto& f : msg) {
      req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    req->remoteAddr = remote_;
    return req;
  }

  void dispatch() {
    auto msg = parser_->release();
    parser_.reset();
    auto req = std::move(request_);
    req->body = std::move(msg.body());
    head_ = msg.method() == http::verb::head;
    keepAlive_ = msg.keep_alive();
    http10_ = msg.version() < 11;
    stop_ = std::make_shared<std::stop_source>();
    req->stop = stop_->get_token();
    watchPeer();

    if (lane_ == Lane::Inline) {
      // No stream: nothing on this thread may wait for a client.
      Reply rep;
      try {
        srv_.handler(*req, rep);
      } catch (...) {
        rep = Reply{};
        rep.status = 500;
      }
      return onHandled(std::move(rep));
    }
    auto sink = std::make_shared<Sink>(srv_, weak_from_this(), executor(), req->stop);
    sink_ = sink;
    (lane_ == Lane::Outbound ? srv_.outboundPool : srv_.pool)
        .post([self = shared_from_this(), req, sink]() mutable {
          auto rep = std::make_shared<Reply>();
          rep->stream = sink.get();
          try {
            self->srv_.handler(*req, *rep);
          } catch (...) {
            *rep = Reply{};
            rep->status = 500;
          }
          rep->stream = nullptr;
          req.reset();
          net::post(self->executor(), [self, rep] { self->onHandled(std::move(*rep)); });
        });
  }

  // The reply's BodyStream: the worker hands pieces to the session's strand through it and
  // waits while the client is kStreamAhead pieces behind. Shared by the worker and the session.
  class Sink final : public BodyStream {
   public:
    Sink(Impl& srv, std::weak_ptr<Session> session, beast::tcp_stream::executor_type ex,
         std::stop_token stop)
        : srv_(srv), session_(std::move(session)), ex_(std::move(ex)), stop_(std::move(stop)) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    bool send(const Reply& rep, std::string& text) override {
      std::unique_lock lk(mu_);
      auto ready = [this] { return ended_ || queued_ < kStreamAhead; };
      bool moved = ready();
      if (!moved && srv_.parked.fetch_add(1) < srv_.maxParked) {
        moved = cv_.wait_for(lk, stop_, srv_.limits.streamStall, ready);
        srv_.parked.fetch_sub(1);
      } else if (!moved) {
        // Every worker that may wait for a client already does: this one does not wait.
        srv_.parked.fetch_sub(1);
      }
      if (ended_ || stop_.stop_requested() || !moved) {
        // Gone, shutting down, or it took nothing for the whole stall limit (or there was no
        // worker to spare for waiting): the piece is dropped, and so is the client.
        if (!moved && !ended_ && !stop_.stop_requested()) stalled_ = true;
        text.clear();
        return false;
      }
      ++queued_;
      std::optional<Head> head;
      if (!started_) head = Head{rep.status, rep.headers};
      started_ = true;
      std::string piece = std::move(text);
      text = std::string();
      if (!spare_.empty()) {
        text = std::move(spare_.back());
        spare_.pop_back();
      }
      lk.unlock();
      net::post(ex_, [w = session_, head = std::move(head), piece = std::move(piece)]() mutable {
        if (auto s = w.lock()) s->streamPiece(std::move(head), std::move(piece));
      });
      return true;
    }

    // written is called on the strand for each piece sent (or dropped), with its buffer.
    void written(std::string buffer) {
      std::lock_guard lk(mu_);
      --queued_;
      buffer.clear();
      if (buffer.capacity() > 0) spare_.push_back(std::move(buffer));
      cv_.notify_all();
    }
    // end releases a waiting worker for good (the connection is closing).
    void end() {
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    }
    bool stalled() {
      std::lock_guard lk(mu_);
      return stalled_;
    }

    struct Head {
      int status;
      Headers headers;
    };

   private:
    Impl& srv_;
    const std::weak_ptr<Session> session_;
    const beast::tcp_stream::executor_type ex_;
    const std::stop_token stop_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    int queued_ = 0;                  // pieces handed on and not yet written
    std::vector<std::string> spare_;  // their buffers, once written
    bool started_ = false;
    bool ended_ = false;
    bool stalled_ = false;
  };

  // streamPiece runs on the strand for each piece a worker sends; the first brings the head.
  void streamPiece(std::optional<Sink::Head> head, std::string piece) {
    if (phase_ == Phase::Closed) return;  // the sink was ended with the connection
    if (head) {
      streaming_ = true;
      streamStatus_ = head->status;
      Reply r;
      r.status = head->status;
      r.headers = std::move(head->headers);
      const bool noBody = head_ || bodyless(r.status);
      chunked_ = !http10_ && !noBody;
      queueOut({replyHead(r, noBody, true), {}, {}, false});
    }
    if (head_ || bodyless(streamStatus_) || piece.empty()) {
      sink_->written(std::move(piece));
      return;
    }
    queueOut(chunk(std::move(piece), true));
  }

  // endStream finishes a streamed reply once its handler has returned.
  void endStream(Reply rep) {
    const bool cut = rep.abort || rep.status != streamStatus_ || sink_->stalled();
    if (cut) return closeNow();
    if (!head_ && !bodyless(streamStatus_)) {
      if (!rep.body.empty()) queueOut(chunk(std::move(rep.body), false));
      if (chunked_) queueOut({"0\r\n\r\n", {}, {}, false});
    }
    ending_ = true;
    if (out_.empty()) replyDone();
  }

  // One write of a streamed reply: prefix, data and suffix go out in one gather write.
  struct OutPiece {
    std::string prefix;
    std::string data;
    std::string_view suffix;
    bool fromSink;  // counts against the sink's limit until written
  };

  OutPiece chunk(std::string data, bool fromSink) {
    if (!chunked_) return {{}, std::move(data), {}, fromSink};
    return {fmt::format("{:x}\r\n", data.size()), std::move(data), "\r\n", fromSink};
  }

  // queueOut adds a write; the first of out_ is always the one in progress.
  void queueOut(OutPiece p) {
    const bool idle = out_.empty();
    out_.push_back(std::move(p));
    if (idle) writeOut();
  }

  void writeOut() {
    const OutPiece& p = out_.front();
    std::array<net::const_buffer, 3> bufs{net::buffer(p.prefix), net::buffer(p.data),
                                          net::buffer(p.suffix.data(), p.suffix.size())};
    net::async_write(stream_, bufs, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->phase_ == Phase::Closed) return;
      if (ec) return self->clientGone();
      {
        // The piece is gone before the reply ends (which hands memory back).
        OutPiece done = std::move(self->out_.front());
        self->out_.pop_front();
        if (done.fromSink) self->sink_->written(std::move(done.data));
      }
      if (!self->out_.empty()) return self->writeOut();
      if (self->ending_) self->replyDone();
    });
  }

  // watchPeer notices a client that goes away while its handler runs, so that the handler's
  // queries are cancelled. Bytes of a pipelined next request end the watch (they are read later).
  void watchPeer() {
    if (buffer_.size() > 0) return;
    watching_ = true;
    stream_.socket().async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this(), gen = ++watchGen_](boost::system::error_code ec) {
          if (gen == self->watchGen_) self->onPeerReadable(ec);
        });
  }

  void onPeerReadable(boost::system::error_code ec) {
    if (!watching_ || phase_ == Phase::Closed) return;
    if (ec) {
      watching_ = false;
      return;
    }
    char c;
    ssize_t n = ::recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      watching_ = false;
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return watchPeer();
    // End of stream or a reset: the client is gone (or has at least stopped sending). A reply
    // may still reach a half-closed client, but the connection ends with it.
    watching_ = false;
    peerClosed_ = true;
    stop_->request_stop();
  }

  void onHandled(Reply rep) {
    if (phase_ == Phase::Closed) return;
    if (watching_) {
      watching_ = false;
      if (streaming_) {
        // Cancelling would cut the piece being written as well: the watch is left to end by
        // itself and its outcome ignored.
        ++watchGen_;
      } else {
        boost::system::error_code ec;
        stream_.socket().cancel(ec);
      }
    }
    if (streaming_) return endStream(std::move(rep));
    if (rep.abort) return closeNow();
    reply_ = std::move(rep);
    bool noBody = bodyless(reply_.status);
    if (noBody) {
      reply_.pieces.clear();
      reply_.body.clear();
      reply_.file.reset();
      reply_.pipe.reset();
    }
    // A piped body of unknown length goes out as a streamed one does.
    const bool piped = reply_.pipe != nullptr;
    const bool streamed = piped && !reply_.pipe->length;
    chunked_ = streamed && !http10_ && !noBody;
    head_text_ = replyHead(reply_, noBody, streamed);
    if (head_) {
      reply_.pieces.clear();
      reply_.body.clear();
      reply_.file.reset();
      reply_.pipe.reset();
    }

    std::vector<net::const_buffer> bufs{net::buffer(head_text_)};
    if (reply_.pieces.empty() && !reply_.body.empty()) bufs.push_back(net::buffer(reply_.body));
    piece_ = 0;
    net::async_write(stream_, bufs, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->phase_ == Phase::Closed) return;
      if (ec) return self->clientGone();
      self->sendPieces();
    });
  }

  // replyHead returns the status line and headers of r, and settles whether the connection
  // stays open after it. A streamed body has no length: it goes out chunked, or, to an HTTP/1.0
  // client, up to the end of the connection.
  std::string replyHead(Reply& r, bool noBody, bool streamed) {
    bool keep = keepAlive_ && !peerClosed_ && !closeAfterReply_ && !(streamed && http10_);
    {
      std::lock_guard lk(srv_.mu);
      if (srv_.shuttingDown) keep = false;
    }
    keepAlive_ = keep;
    std::string head = statusLine(r.status);
    r.removeHeader("Content-Length");
    r.removeHeader("Transfer-Encoding");
    r.removeHeader("Connection");
    if (r.header("Date").empty()) r.headers.emplace_back("Date", httpDate());
    if (!noBody) {
      if (!streamed) {
        const std::uint64_t length = r.pipe && r.pipe->length ? *r.pipe->length : r.contentLength();
        r.headers.emplace_back("Content-Length", std::to_string(length));
      } else if (!http10_) {
        r.headers.emplace_back("Transfer-Encoding", "chunked");
      }
    }
    if (!keep) {
      r.headers.emplace_back("Connection", "close");
    } else if (http10_) {
      r.headers.emplace_back("Connection", "keep-alive");
    }
    for (const auto& [k, v] : r.headers) {
      // Line breaks in a header would split the reply; a handler never means to send them.
      if (k.find_first_of("\r\n") != std::string::npos ||
          v.find_first_of("\r\n") != std::string::npos) {
        continue;
      }
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    head += "\r\n";
    return head;
  }

  void sendPieces() {
    while (piece_ < reply_.pieces.size()) {
      auto& p = reply_.pieces[piece_];
      if (!p.text.empty()) {
        std::string& text = p.text;
        net::async_write(stream_, net::buffer(text),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           if (self->phase_ == Phase::Closed) return;
                           if (ec) return self->clientGone();
                           self->reply_.pieces[self->piece_].text.clear();
                           self->sendPieces();
                         });
        return;
      }
      if (p.fileLength > 0) {
        if (!reply_.file || !*reply_.file) return closeNow();
        return sendFile();
      }
      ++piece_;
    }
    if (reply_.pipe) return startPipe();
    replyDone();
  }

  // startPipe sends a piped body (PipeBody): read a piece when the pipe has one, write it,
  // then read the next, so that at most one piece is held and a slow client stalls the writer.
  void startPipe() {
    PipeBody& src = *reply_.pipe;
    pipeLeft_ = src.length;
    boost::system::error_code ec;
    pipeIn_.emplace(stream_.get_executor());
    const int raw = src.fd.release();
    pipeIn_->assign(raw, ec);
    if (ec) {
      ::close(raw);  // not a descriptor epoll can watch (a regular file): nothing to send
      return closeNow();
    }
    pipeTimer_.emplace(stream_.get_executor());
    if (!pipeBuf_) pipeBuf_ = std::make_unique<char[]>(kPipeChunk);
    readPipe();
  }

  void readPipe() {
    if (pipeLeft_ && *pipeLeft_ == 0) return endPipe();
    std::size_t want = kPipeChunk;
    if (pipeLeft_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *pipeLeft_));
    armPipeTimer(kPipeIdle, [](Session& s) { s.closeNow(); });
    pipeIn_->async_read_some(net::buffer(pipeBuf_.get(), want),
                             [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                               if (self->phase_ == Phase::Closed) return;
                               self->disarmPipeTimer();
                               if (ec == net::error::eof) return self->pipeEnded(0);
                               if (ec) return self->closeNow();
                               self->writePipe(n);
                             });
  }

  // writePipe sends the first n bytes of the pipe buffer; a client that takes none of them
  // within the stall limit is given up, as with any streamed body.
  void writePipe(std::size_t n) {
    pipePrefix_ = chunked_ ? fmt::format("{:x}\r\n", n) : std::string();
    const std::string_view suffix = chunked_ ? "\r\n" : "";
    std::array<net::const_buffer, 3> bufs{net::buffer(pipePrefix_), net::buffer(pipeBuf_.get(), n),
                                          net::buffer(suffix.data(), suffix.size())};
    stream_.expires_after(srv_.limits.streamStall);
    net::async_write(stream_, bufs,
                     [self = shared_from_this(), n](beast::error_code ec, std::size_t) {
                       if (self->phase_ == Phase::Closed) return;
                       if (ec) return self->clientGone();
                       self->stream_.expires_never();
                       if (self->pipeLeft_) *self->pipeLeft_ -= n;
                       self->readPipe();
                     });
  }

  // pipeEnded runs when the writer has closed its end: a writer that failed cuts the reply; a
  // reply of a promised length that came out short is filled up with zero bytes.
  void pipeEnded(int checks) {
    const std::optional<bool> ok = reply_.pipe->finished();
    if (!ok) {
      if (checks >= kPipeEndChecks) return closeNow();
      return armPipeTimer(kPipeEndCheck, [checks](Session& s) { s.pipeEnded(checks + 1); });
    }
    if (!*ok) return closeNow();
    if (pipeLeft_ && *pipeLeft_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPipeChunk, *pipeLeft_));
      std::memset(pipeBuf_.get(), 0, n);
      return writePipe(n);
    }
    endPipe();
  }

  void endPipe() {
    if (!chunked_) return replyDone();
    static constexpr std::string_view kLast = "0\r\n\r\n";
    stream_.expires_after(srv_.limits.streamStall);
    net::async_write(stream_, net::buffer(kLast.data(), kLast.size()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (self->phase_ == Phase::Closed) return;
                       if (ec) return self->clientGone();
                       self->stream_.expires_never();
                       self->replyDone();
                     });
  }

  // armPipeTimer runs then on the strand after d unless disarmed (or re-armed) first.
  template <class F>
  void armPipeTimer(std::chrono::steady_clock::duration d, F then) {
    pipeTimer_->expires_after(d);
    pipeTimer_->async_wait([self = shared_from_this(), gen = ++pipeTimerGen_,
                            then = std::move(then)](boost::system::error_code ec) {
      if (ec || self->phase_ == Phase::Closed || gen != self->pipeTimerGen_) return;
      then(*self);
    });
  }

  void disarmPipeTimer() {
    ++pipeTimerGen_;
    pipeTimer_->cancel();
  }

  // closePipe lets go of the pipe; the reply's PipeBody (and with it the writer) goes with the
  // reply.
  void closePipe() {
    boost::system::error_code ec;
    if (pipeIn_) pipeIn_->close(ec);
    pipeIn_.reset();
    if (pipeTimer_) pipeTimer_->cancel();
    pipeTimer_.reset();
    ++pipeTimerGen_;
    pipeLeft_.reset();
  }

  // sendFile moves the current piece's file range with sendfile(2). The socket is non-blocking:
  // a full send buffer parks the session in an asynchronous wait for writability, so an I/O
  // thread never blocks on a slow client. After a few MiB the loop yields to let the other
  // connections of this thread move too.
  void sendFile() {
    auto& p = reply_.pieces[piece_];
    int sock = stream_.socket().native_handle();
    std::uint64_t budget = 4 << 20;
    while (p.fileLength > 0) {
      if (budget == 0) {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
          if (self->phase_ != Phase::Closed) self->sendFile();
        });
        return;
      }
      std::size_t chunk = static_cast<std::size_t>(
          std::min<std::uint64_t>(std::min<std::uint64_t>(p.fileLength, budget), 1 << 30));
      ssize_t n = ::sendfile(sock, reply_.file->get(), &p.fileOffset, chunk);
      if (n > 0) {
        p.fileLength -= static_cast<std::uint64_t>(n);
        budget -= std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(n));
        continue;
      }
      if (n == 0) {
        // The file shrank under us: the promised length cannot be kept, so the connection ends
        // and the client sees a short reply rather than a wrong one.
        return closeNow();
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        stream_.socket().async_wait(tcp::socket::wait_write,
                                    [self = shared_from_this()](boost::system::error_code ec) {
                                      if (self->phase_ == Phase::Closed) return;
                                      if (ec) return self->clientGone();
                                      self->sendFile();
                                    });
        return;
      }
      return clientGone();
    }
    ++piece_;
    sendPieces();
  }

  void replyDone() {
    closePipe();
    reply_ = Reply{};  // closes the file (and ends a pipe's writer)
    head_text_.clear();
    endSink();
    stop_.reset();
    endActive();
    if (!keepAlive_ || closeAfterReply_) return closeGracefully();
    readHeader(srv_.limits.idleTimeout);
  }

  void clientGone() {
    if (stop_) stop_->request_stop();
    closeNow();
  }

  // closeGracefully sends FIN after the last reply so that the client reads it whole before
  // the connection goes.
  void closeGracefully() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    closeNow();
  }

  void closeNow() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    watching_ = false;
    beast::error_code ec;
    stream_.socket().close(ec);
    closePipe();
    reply_ = Reply{};
    request_.reset();
    out_.clear();
    endSink();
    if (counted_) endActive();
  }

  // endSink lets go of the request's BodyStream; a worker still waiting in it returns.
  void endSink() {
    if (sink_) sink_->end();
    sink_.reset();
    streaming_ = false;
    ending_ = false;
    chunked_ = false;
  }

  Impl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  std::string client_;  // the client's address, without the port
  Phase phase_ = Phase::Idle;
  // Reading a header block: how far it has been searched for its end, where the line being
  // searched began, whether a line other than a blank one was met, whether a byte came.
  std::size_t scanned_ = 0;
  std::size_t lineStart_ = 0;
  bool sawLine_ = false;
  bool started_ = false;
  // Reading a body: when it began and how many of its bytes came.
  std::chrono::steady_clock::time_point bodyStart_;
  std::uint64_t bodyRead_ = 0;
  Lane lane_ = Lane::Workers;         // where the handler runs
  std::shared_ptr<Request> request_;  // the request admitted, until its body is read
  bool counted_ = false;              // guarded by srv_.mu
  bool closeAfterReply_ = false;
  bool keepAlive_ = false;
  bool http10_ = false;
  bool head_ = false;
  bool watching_ = false;
  std::uint64_t watchGen_ = 0;
  bool peerClosed_ = false;
  std::shared_ptr<std::stop_source> stop_;
  std::shared_ptr<Sink> sink_;
  // A streamed reply: the status it went out with, whether its body is chunked, the writes
  // not yet done, and whether the handler has returned (the end follows the last write).
  bool streaming_ = false;
  int streamStatus_ = 0;
  bool chunked_ = false;
  bool ending_ = false;
  std::deque<OutPiece> out_;
  Reply reply_;
  std::string head_text_;
  std::size_t piece_ = 0;
  // A piped reply: the pipe, its timer (idle writer, the writer's end), the bytes still owed
  // of a promised length, the piece buffer and the chunk head of the piece being written.
  std::optional<net::posix::stream_descriptor> pipeIn_;
  std::optional<net::steady_timer> pipeTimer_;
  std::uint64_t pipeTimerGen_ = 0;
  std::optional<std::uint64_t> pipeLeft_;
  std::unique_ptr<char[]> pipeBuf_;
  std::string pipePrefix_;
  static constexpr std::size_t scratchSize = 16384;
  std::unique_ptr<char[]> scratch_;
  std::size_t drained_ = 0;
};

Server::Impl::~Impl() {
  bool serving;
  {
    std::lock_guard lk(mu);
    serving = listening && !shuttingDown;
  }
  if (serving) shutdown(std::chrono::milliseconds(0));
  pool.stop();
  outboundPool.stop();
}

void Server::Impl::accept() {
  acceptor->async_accept(net::make_strand(ioc), [this](boost::system::error_code ec,
                                                       tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: pause briefly instead of spinning, then go on.
      auto timer = std::make_shared<net::steady_timer>(acceptStrand, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](boost::system::error_code) {
        if (acceptor->is_open()) accept();
      });
      return;
    }
    std::make_shared<Session>(*this, std::move(socket))->start();
    accept();
  });
}

core::Status Server::Impl::listenAndServe() {
  {
    std::lock_guard lk(mu);
    if (shuttingDown) return core::ok();
  }
  auto fail = [this](core::Error e) {
    std::lock_guard lk(mu);
    failed = true;
    cv.notify_all();
    return core::fail(std::move(e));
  };
  auto hp = splitHostPort(address);
  if (!hp) return fail(hp.error());

  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  if (hp->host.empty()) {
    unsigned long port = 0;
    auto r = tcp::resolver(ioc).resolve("", hp->port, tcp::resolver::passive, ec);
    if (!ec && !r.empty()) port = r.begin()->endpoint().port();
    if (ec) {
      return fail(
          core::Error::invalid(fmt::format("listen tcp {}: unknown port {}", address, hp->port)));
    }
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(port));
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(port));
  } else {
    auto r = tcp::resolver(ioc).resolve(hp->host, hp->port, tcp::resolver::passive, ec);
    if (ec)
      return fail(core::Error::invalid(fmt::format("listen tcp {}: {}", address, ec.message())));
    // Prefer IPv4 for a name that has both (localhost), as most servers do.
    for (const auto& e : r) {
      if (e.endpoint().address().is_v4()) candidates.push_back(e.endpoint());
    }
    for (const auto& e : r) {
      if (e.endpoint().address().is_v6()) candidates.push_back(e.endpoint());
    }
    if (candidates.empty()) {
      return fail(core::Error::invalid(fmt::format("listen tcp {}: no address", address)));
    }
  }

  tcp::acceptor acc(acceptStrand);
  const tcp::endpoint& ep = candidates.front();
  std::string step = "socket";
  acc.open(ep.protocol(), ec);
  if (ec && hp->host.empty() && candidates.size() > 1) {
    // No IPv6 on this machine: all interfaces means all IPv4 interfaces.
    candidates.erase(candidates.begin());
    ec.clear();
    acc.open(candidates.front().protocol(), ec);
  }
  const tcp::endpoint& chosen = candidates.front();
  if (!ec) {
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (chosen.address().is_v6() && hp->host.empty()) {
      acc.set_option(net::ip::v6_only(false), ec);
    }
    ec.clear();
    step = "bind";
    acc.bind(chosen, ec);
  }
  if (!ec) {
    step = "listen";
    acc.listen(net::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    // System error texts in the lower-case form that log readers know from other servers
    // ("bind: address already in use").
    int err = ec.value();
    auto kind = core::Error::fromErrno("", err).kind();
    std::string text = std::strerror(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
      text[0] = static_cast<char>(text[0] + 32);
    return fail(core::Error(kind, fmt::format("listen tcp {}: {}: {}", address, step, text), err));
  }

  {
    std::lock_guard lk(mu);
    if (shuttingDown) return core::ok();
    boundPort = acc.local_endpoint(ec).port();
    acceptor.emplace(std::move(acc));
    listening = true;
    work.emplace(net::make_work_guard(ioc));
    cv.notify_all();
  }
  accept();

  // sendfile(2) to a connection the client has reset raises SIGPIPE in the sending thread.
  // The I/O threads block it (the call then fails with EPIPE) without changing how the rest of
  // the process, or the programs it starts, treat the signal.
  std::vector<std::thread> io;
  for (std::size_t i = 0; i < std::max<std::size_t>(limits.ioThreads, 1); ++i) {
    io.emplace_back([this] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      // A completion handler that throws (Beast refuses a single header field over 64 KiB
      // with std::length_error) loses its own connection, whose state is released with the
      // handler; the thread goes back to serving everyone else.
      for (;;) {
        try {
          ioc.run();
          break;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "http: connection dropped: %s\n", e.what());
        }
      }
    });
  }
  for (auto& t : io) t.join();
  {
    std::lock_guard lk(mu);
    ioDone = true;
    cv.notify_all();
  }
  return core::ok();
}

void Server::Impl::shutdown(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lk(mu);
    if (shuttingDown) return;
    shuttingDown = true;
    cv.notify_all();
    if (!listening) return;
    for (auto* s : sessions) {
      if (auto sp = s->weak_from_this().lock()) live.push_back(std::move(sp));
    }
  }
  net::post(acceptStrand, [this] {
    boost::system::error_code ec;
    acceptor->close(ec);
  });
  for (auto& s : live) {
    net::post(s->executor(), [s] { s->shutdownIdle(); });
  }
  live.clear();

  {
    std::unique_lock lk(mu);
    cv.wait_until(lk, deadline, [this] { return active == 0; });
    for (auto* s : sessions) {
      if (auto sp = s->weak_from_this().lock()) live.push_back(std::move(sp));
    }
  }
  for (auto& s : live) {
    net::post(s->executor(), [s] { s->forceClose(); });
  }
  live.clear();

  // With every socket closed the pending operations finish at once and the I/O threads run
  // out of work; a stop makes sure of it should anything linger.
  work.reset();
  std::unique_lock lk(mu);
  if (!cv.wait_for(lk, std::chrono::seconds(2), [this] { return ioDone; })) {
    ioc.stop();
    cv.wait(lk, [this] { return ioDone; });
  }
}

Server::Server(std::string address, Handler handler, std::chrono::seconds headerTimeout,
               ServerLimits limits)
    : Server(std::move(address), Site{{}, std::move(handler)}, headerTimeout, limits) {}

Server::Server(std::string address, Site site, std::chrono::seconds headerTimeout,
               ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(site), headerTimeout, limits)) {}

Server::~Server() = default;

core::Status Server::ListenAndServe() { return impl_->listenAndServe(); }

void Server::Shutdown(std::chrono::milliseconds limit) { impl_->shutdown(limit); }

int Server::port() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [this] { return impl_->listening || impl_->failed || impl_->shuttingDown; });
  return impl_->listening ? impl_->boundPort : -1;
}

}  // namespace musicweb
