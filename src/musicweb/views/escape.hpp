#pragma once
// The escaping helpers of the page. Every value that reaches the HTML goes through exactly one
// of them, chosen by where it lands:
//
//   appendText       element content                      & < >
//   appendAttr       a double-quoted attribute value       & < > " '
//   appendQuery      a query component inside an href      everything but A-Z a-z 0-9 - _ . ~
//                                                          (space becomes '+')
//   appendNumber     a number literal in an onclick call   decimal digits and sign only
//   appendScriptJson JSON text inside a <script> element   < > & U+2028 U+2029 as \u escapes
//   appendDataJson   JSON text in a single-quoted          ' & <
//                    data-track / data-chapter attribute
//
// appendDataJson escapes only what can end or confuse a single-quoted attribute: the JSON
// encoder already writes '<' and '&' inside strings as \u escapes, so for real JSON this
// touches nothing but apostrophes. That keeps the per-row cost of the track list low, which
// matters when the page carries the whole library.
//
// Pure functions without state; safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace musicweb::views {

void appendText(std::string& out, std::string_view s);
void appendAttr(std::string& out, std::string_view s);
void appendQuery(std::string& out, std::string_view s);
void appendNumber(std::string& out, std::int64_t v);
void appendScriptJson(std::string& out, std::string_view json);
void appendDataJson(std::string& out, std::string_view json);

// String-returning forms, for tests and small values.
std::string text(std::string_view s);
std::string attr(std::string_view s);
std::string query(std::string_view s);

// recordJSON returns the JSON text of a record or a list of records (anything with a toJSON
// overload), or "" when the value has no JSON form (a non-finite number).
template <class T>
std::string recordJSON(const T& value) {
  core::JsonWriter w;
  toJSON(w, value);
  if (!w.ok()) return {};
  return w.take();
}

// escapeDataJsonFrom applies appendDataJson's escaping to out from the offset start on, in
// place: the text after start is JSON that was just written there.
void escapeDataJsonFrom(std::string& out, std::size_t start);

// appendDataRecord appends the JSON form of a record for a single-quoted data attribute, as
// appendDataJson(out, recordJSON(value)) would, or nothing when the value has no JSON form.
// The JSON is written straight into out and escaped there; a record seldom holds a byte that
// needs it, so a row of the track list costs no buffer and no copy of its own.
template <class T>
void appendDataRecord(std::string& out, const T& value) {
  const std::size_t start = out.size();
  core::JsonWriter w(out);
  toJSON(w, value);
  if (!w.ok()) {
    out.resize(start);
    return;
  }
  escapeDataJsonFrom(out, start);
}

// jsonString returns the JSON string literal of s.
inline std::string jsonString(std::string_view s) { return core::jsonString(s); }

}  // namespace musicweb::views
