#pragma once
// Text helpers shared by the configuration file and the log lines: the double-quoted string
// form, its reader, the duration text and strict decimal integers.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace core {

// quote returns s in double quotes with backslash escapes: \" and \\, the letter escapes
// \a \b \f \n \r \t \v, \xHH for other C0 controls, DEL and bytes that are not valid UTF-8,
// \uHHHH / \UHHHHHHHH for every other non-printable character (C1 controls and non-ASCII white
// space such as U+00A0 included). Printable characters are written as they are.
std::string quote(std::string_view s);

// unquoteLiteral reads one complete quoted literal and returns its content:
//  - a double-quoted string in the syntax that quote writes, also accepting \' and octal
//    \ooo escapes; \xHH and \ooo give that raw byte, \u and \U a code point (no surrogates);
//    no raw line break and no unescaped double quote inside;
//  - a back-quoted string taken literally (no backquote inside; CR characters are dropped);
//  - a single-quoted single character or single escape.
// Returns an Invalid error ("invalid syntax") when s is not exactly one such literal.
Result<std::string> unquoteLiteral(std::string_view s);

// needsQuoting tells whether a log key or value must be written quoted: empty, or containing a
// space, '=', '"', a control or any non-printable or white-space character, or invalid UTF-8.
bool needsQuoting(std::string_view s);

// equalFoldASCII compares two texts with ASCII letters matched without regard to case (header
// names, JSON member names); other bytes must be equal.
bool equalFoldASCII(std::string_view a, std::string_view b);

// formatDuration writes a signed nanosecond count as 0s, 500ms, 1.5ms, 30m0s, 1h30m5.5s, -2s.
std::string formatDuration(std::int64_t ns);

// parseDuration reads an optional sign and one or more number+unit pairs (ns, us, µs, μs, ms,
// s, m, h; fractions allowed); a lone "0" is allowed, an empty text is not. Invalid errors
// carry the text: `time: invalid duration "x"`.
Result<std::int64_t> parseDuration(std::string_view s);

// parseInt32 reads an optional sign and decimal digits into a 32-bit signed integer. Errors
// (Invalid): `strconv.ParseInt: parsing "x": invalid syntax` or `... value out of range`.
Result<std::int32_t> parseInt32(std::string_view s);

}  // namespace core
