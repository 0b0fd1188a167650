#pragma once
// Time helpers.
#include <chrono>
#include <cstdint>
#include <string>

namespace core {

// formatRFC3339Millis writes t in local time as 2006-01-02T15:04:05.000+01:00 (Z for UTC).
std::string formatRFC3339Millis(std::chrono::system_clock::time_point t);
// unixNow returns the current time in whole seconds since 1970-01-01 UTC.
std::int64_t unixNow();

}  // namespace core
