#pragma once
// Conditional requests against a file that has a modification time and no entity tag, and the
// HTTP date format. The headers are evaluated in the standard order: If-Match, then
// If-Unmodified-Since (only without If-Match), If-None-Match, If-Modified-Since (only without
// If-None-Match), and finally If-Range, which decides whether a Range header counts.
// Pure logic: no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "musicweb/http.hpp"

namespace musicweb {

enum class Precondition {
  Proceed,      // serve the content
  NotModified,  // 304, no body
  Failed,       // 412, no body
};

struct ConditionalResult {
  Precondition outcome = Precondition::Proceed;
  // False when If-Range did not match: the Range header must be ignored.
  bool useRange = true;
};

// evaluateConditions checks the request's conditional headers. modTime is the file's
// modification time in whole seconds since 1970; 0 means "unknown", which no date condition
// can compare against. Dates that do not parse are ignored, as the standard asks.
ConditionalResult evaluateConditions(const Request& req, std::int64_t modTime);

// hasModTime tells whether a modification time is worth a Last-Modified header.
inline bool hasModTime(std::int64_t modTime) { return modTime > 0; }

// formatHTTPDate writes seconds since 1970 as "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHTTPDate(std::int64_t unixSeconds);

// parseHTTPDate reads the preferred form and the two obsolete forms that recipients must still
// accept ("Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994").
std::optional<std::int64_t> parseHTTPDate(std::string_view text);

}  // namespace musicweb
