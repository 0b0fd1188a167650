#pragma once
// The process logger as main builds it: the record store in front of the text handler, whose
// lines go to standard output and, when it can be opened, to the rotating log file.
#include <cstdint>
#include <memory>
#include <string>

#include "logging/logging.hpp"
#include "logging/rotate.hpp"
#include "logging/store.hpp"

namespace logging {

struct ProcessLogger {
  Logger logger;
  std::shared_ptr<Store> store;
  // The log file, to be closed as the very last clean-up; null when it could not be opened,
  // in which case the lines go to standard output alone.
  std::shared_ptr<RotatingWriter> file;
};

// NewProcessLogger never fails: a log folder or file that cannot be made leaves standard
// output as the only log output, and that is reported nowhere (there is no logger to tell yet,
// and the lines still reach standard output).
ProcessLogger NewProcessLogger(const std::string& logPath = "data/logs/quaverdeck.log",
                               std::int64_t max = 10485760);

}  // namespace logging
