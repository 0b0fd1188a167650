#pragma once
// The process logger: structured records (time, level, message, key/value attributes) handed to
// a chain of handlers. main builds: Store -> RotatingWriter -> TextHandler(on the log output)
// -> Handler(store in front) -> Logger. The Logger is shared by every thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// levelName: DEBUG, INFO, WARN, ERROR; in between "INFO+2"; below DEBUG "DEBUG-1".
std::string levelName(int level);

struct Attr;
// A duration attribute (nanoseconds), written as a duration text.
struct Duration {
  std::int64_t ns;
};
using Group = std::vector<Attr>;
using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Duration,
                           std::chrono::system_clock::time_point, core::Error, Group>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::int64_t{v}) {}
  Attr(std::string k, long v) : key(std::move(k)), value(std::int64_t{v}) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(std::int64_t{v}) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(std::uint64_t{v}) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(std::uint64_t{v}) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(std::uint64_t{v}) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Duration v) : key(std::move(k)), value(v) {}
  Attr(std::string k, std::chrono::system_clock::time_point v) : key(std::move(k)), value(v) {}
  Attr(std::string k, core::Error v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, Group v) : key(std::move(k)), value(std::move(v)) {}
};

struct Record {
  std::chrono::system_clock::time_point time;
  int level = 0;
  std::string message;
  std::vector<Attr> attrs;
};

// A log handler. Implementations are immutable after construction; WithAttrs/WithGroup return
// new handlers. Handle may be called from any thread.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool Enabled(int level) const = 0;
  virtual core::Status Handle(const Record& r) = 0;
  virtual std::shared_ptr<LogHandler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<LogHandler> WithGroup(std::string name) const = 0;
};

// A byte sink for whole log lines.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual core::Result<std::size_t> Write(std::string_view data) = 0;
};

// Standard output, one unbuffered write(2) per call.
class StdoutWriter : public Writer {
 public:
  core::Result<std::size_t> Write(std::string_view data) override;
};

// Hands each line to every writer in order, stopping at the first that fails.
class MultiWriter : public Writer {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<Writer>> ws) : writers_(std::move(ws)) {}
  core::Result<std::size_t> Write(std::string_view data) override;

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

// The text handler: one line per record, "time=... level=... msg=... key=value ...", written
// in one piece under its own lock. Records below minLevel (INFO) are not handled.
std::shared_ptr<LogHandler> NewTextHandler(std::shared_ptr<Writer> out, int minLevel = 0);

// Logger is cheap to copy (it holds a shared handler).
class Logger {
 public:
  explicit Logger(std::shared_ptr<LogHandler> h) : handler_(std::move(h)) {}

  // log stamps the record with the current time and hands it to the handler when the handler
  // takes its level. A failing handler (a full disk, a closed pipe) is not the caller's
  // problem: its error is dropped.
  void log(int level, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::vector<Attr> attrs = {}) const {
    log(int(Level::Debug), msg, std::move(attrs));
  }
  void info(std::string_view msg, std::vector<Attr> attrs = {}) const {
    log(int(Level::Info), msg, std::move(attrs));
  }
  void warn(std::string_view msg, std::vector<Attr> attrs = {}) const {
    log(int(Level::Warn), msg, std::move(attrs));
  }
  void error(std::string_view msg, std::vector<Attr> attrs = {}) const {
    log(int(Level::Error), msg, std::move(attrs));
  }
  // With binds attributes to every record of the returned logger; no attributes, same logger.
  Logger With(std::vector<Attr> attrs) const {
    if (attrs.empty()) return *this;
    return Logger(handler_->WithAttrs(std::move(attrs)));
  }
  // WithGroup opens a group for the attributes added later; an empty name opens nothing.
  Logger WithGroup(std::string name) const {
    if (name.empty()) return *this;
    return Logger(handler_->WithGroup(std::move(name)));
  }
  const std::shared_ptr<LogHandler>& handler() const { return handler_; }

 private:
  std::shared_ptr<LogHandler> handler_;
};

// A logger that drops everything (for tests and tools).
Logger discardLogger();

}  // namespace logging
