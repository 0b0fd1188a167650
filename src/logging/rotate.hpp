#pragma once
// RotatingWriter appends log lines to one file and keeps it at most `max` bytes by moving it to
// P.1 (P.1 to P.2, P.2 to P.3, P.3 dropped) before a write that would make it larger.
//
// Every Write is one file write without buffering, so a line is on disk when the logging call
// returns. When the file cannot be reopened after a rotation the writer stays without a file
// for good: later writes fail, and nothing tries to open it again.
//
// Thread contract: Write and Close may be called from any thread; both hold mu_ for their
// whole duration, a rotation included, so every line lands whole in exactly one file.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "logging/logging.hpp"

namespace logging {

class RotatingWriter;

// The writer (null when the folder could not be created) and the result of creating the folder
// or opening the file.
struct NewRotatingWriterResult {
  std::shared_ptr<RotatingWriter> writer;
  core::Status status;
};

// NewRotatingWriter creates the folder of path (0755) and opens path for appending (0644).
// A folder that cannot be created gives no writer and that error; a file that cannot be opened
// gives a writer without a file (every Write fails) together with the open error.
NewRotatingWriterResult NewRotatingWriter(const std::string& path, std::int64_t max);

class RotatingWriter : public Writer {
 public:
  // Write appends data in one write, rotating first when the open file's size plus data would
  // exceed max. Errors: the reopen error after a rotation (then 0 bytes are written), Io with
  // EBADF when the writer has no file or was closed, or the write's own error.
  core::Result<std::size_t> Write(std::string_view data) override;
  // Close closes the file and returns the result. Closing again reports that the file is
  // already closed; closing a writer without a file is an invalid-file error.
  core::Status Close();

 private:
  friend NewRotatingWriterResult NewRotatingWriter(const std::string&, std::int64_t);
  RotatingWriter(std::string path, std::int64_t max) : path_(std::move(path)), max_(max) {}

  core::Status open();    // needs mu_ (or sole ownership)
  core::Status rotate();  // needs mu_
  core::Error noFile(std::string_view op) const;

  std::mutex mu_;
  std::string path_;
  std::int64_t max_;
  core::UniqueFd file_;
  bool closed_ = false;  // Close ran: the file is gone but not forgotten
};

}  // namespace logging
