#pragma once
// RotatingWriter appends log lines to one file and keeps it at most `max` bytes by moving it to
// P.1 (P.1 to P.2, P.2 to P.3, P.3 dropped) before a write that would make it larger.
// Thread contract: Write and Close hold mu for their whole duration.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "logging/logging.hpp"

namespace logging {

class RotatingWriter : public Writer {
 public:
  core::Result<std::size_t> Write(std::string_view data) override;
  core::Status Close();

  // Created by NewRotatingWriter only.
  RotatingWriter(std::string path, std::int64_t max) : path_(std::move(path)), max_(max) {}

 private:
  friend struct NewRotatingWriterResult;
  friend NewRotatingWriterResult NewRotatingWriter(const std::string&, std::int64_t);
  core::Status open();

  std::mutex mu_;
  std::string path_;
  std::int64_t max_;
  core::UniqueFd file_;
  bool closed_ = false;
};

// The writer (null when the folder could not be created) and the result of creating the folder
// or opening the file.
struct NewRotatingWriterResult {
  std::shared_ptr<RotatingWriter> writer;
  core::Status status;
};
NewRotatingWriterResult NewRotatingWriter(const std::string& path, std::int64_t max);

}  // namespace logging
