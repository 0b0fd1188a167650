#pragma once
// Value texts shared by the line writer and the record store (internal to the logging module).
#include <chrono>
#include <string>

namespace logging {

// formatFloat writes the shortest decimal text that reads back as the same double; infinities
// and NaN as +Inf, -Inf and NaN.
std::string formatFloat(double v);

// longTime writes t in local time as "2006-01-02 15:04:05.123456789 +0100 CET", the fraction
// without trailing zeros and left out when the time falls on a whole second.
std::string longTime(std::chrono::system_clock::time_point t);

}  // namespace logging
