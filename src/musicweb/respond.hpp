#pragma once
// Reply helpers shared by every handler: JSON replies, the plain-text error reply, and the small
// text functions the page views use (duration, json, urlquery). Pure functions over Reply; no I/O.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "musicweb/http.hpp"

namespace musicweb {

// A function that writes one JSON value into the writer it is given.
using JsonFill = std::function<void(core::JsonWriter&)>;

// writeJSON sets "Content-Type: application/json" and a 200 status, then the JSON text of the
// writer followed by one line feed. A writer that failed (a NaN or an infinity was handed to
// it) yields an empty body: the encoding error is not reported to the client.
void writeJSON(Reply& w, const core::JsonWriter& json);
void writeJSON(Reply& w, const JsonFill& fill);
// writeJSONStatus works as writeJSON with the given status code.
void writeJSONStatus(Reply& w, int status, const core::JsonWriter& json);
void writeJSONStatus(Reply& w, int status, const JsonFill& fill);
// writeOK is the JSON success reply of the routes that answer nothing else: {"ok":true}.
void writeOK(Reply& w);

// writeError is the plain-text failure reply: status, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", any Content-Length removed, and the
// message followed by a line feed. File pieces set before are dropped.
void writeError(Reply& w, int status, std::string_view message);
// notFound answers 404 "404 page not found".
void notFound(Reply& w);

// parseID reads a path parameter as a signed 64-bit decimal integer: an optional '+' or '-'
// and one or more decimal digits, nothing else, within range.
std::optional<std::int64_t> parseID(std::string_view s);

// duration formats seconds (truncated toward zero) as "m:ss" below an hour, else "h:mm:ss".
std::string duration(double seconds);
// appendDuration appends the same text to out.
void appendDuration(std::string& out, double seconds);

// coverVersion names the state of a cover file: its path, size and modification time folded
// into a short text for the cover address's "v" query, so that a replaced cover gets a new
// address and no cached picture stands in for it. A file that cannot be examined gives a
// version of its path alone.
std::string coverVersion(std::string_view path);

// json returns the JSON text that fill writes, or "" when the writer failed. The text is safe
// to put unescaped inside a <script> element ('<', '>', '&' are escaped); anywhere else in a
// page it must be escaped like any other text.
std::string json(const JsonFill& fill);

// urlquery escapes text for use inside a URL query (space as '+', everything but unreserved
// characters percent-encoded with upper-case hex).
std::string urlquery(std::string_view s);

}  // namespace musicweb
