/*
 * Passes log calls to a handler, names levels and writes bytes to standard output or to several
 * writers in turn. A Logger without a handler, or with one that refuses the level, drops the
 * message.
 */
#include "logging/logging.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "core/fs.hpp"

namespace logging {

// A level between two named ones takes the lower name plus the distance, so two above Info is
// INFO+2; below Debug the distance is negative, as in DEBUG-1.
std::string levelName(int level) {
  auto name = [](const char* base, int distance) {
    if (distance == 0) return std::string(base);
    return fmt::format("{}{:+d}", base, distance);
  };
  if (level < int(Level::Info)) return name("DEBUG", level - int(Level::Debug));
  if (level < int(Level::Warn)) return name("INFO", level - int(Level::Info));
  if (level < int(Level::Error)) return name("WARN", level - int(Level::Warn));
  return name("ERROR", level - int(Level::Error));
}

void Logger::log(int level, std::string_view msg, std::vector<Attr> attrs) const {
  // Checked first so that a dropped message costs no clock reading and no copy of its text.
  if (!handler_ || !handler_->Enabled(level)) return;
  Record r{std::chrono::system_clock::now(), level, std::string(msg), std::move(attrs)};
  (void)handler_->Handle(r);
}

core::Result<std::size_t> StdoutWriter::Write(std::string_view data) {
  if (auto s = core::writeAll(STDOUT_FILENO, data); !s) {
    return core::fail(s.error().wrap("stdout: "));
  }
  return data.size();
}

// Writers run in order and the first failure ends the call: earlier writers already have the data,
// later ones get nothing.
core::Result<std::size_t> MultiWriter::Write(std::string_view data) {
  for (const auto& w : writers_) {
    auto n = w->Write(data);
    if (!n) return n;
    if (*n != data.size()) return core::fail(core::Error::io("short write"));
  }
  return data.size();
}

namespace {

// Handles nothing; behind discardLogger.
class DiscardHandler : public LogHandler {
 public:
  // Makes Logger::log return before it builds a record.
  bool Enabled(int) const override { return false; }
  core::Status Handle(const Record&) override { return core::ok(); }
  std::shared_ptr<LogHandler> WithAttrs(std::vector<Attr>) const override {
    return std::make_shared<DiscardHandler>();
  }
  std::shared_ptr<LogHandler> WithGroup(std::string) const override {
    return std::make_shared<DiscardHandler>();
  }
};

}  // namespace

Logger discardLogger() { return Logger(std::make_shared<DiscardHandler>()); }

}  // namespace logging
