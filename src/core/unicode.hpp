#pragma once
// Unicode helpers over UTF-8 text (utf8proc underneath).
#include <cstddef>
#include <string>
#include <string_view>

namespace core {

struct Rune {
  char32_t cp;       // U+FFFD for an invalid sequence
  std::size_t size;  // bytes consumed; 1 for an invalid byte, 0 only at the end of the text
  bool valid;        // false for an invalid or truncated sequence
};

// decodeRune decodes the UTF-8 sequence starting at s[pos]. Overlong forms, surrogates and
// code points beyond U+10FFFF are invalid.
Rune decodeRune(std::string_view s, std::size_t pos);
// appendRune appends cp encoded as UTF-8.
void appendRune(std::string& out, char32_t cp);
bool validUtf8(std::string_view s);

// isPrintable: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t cp);
// isSpace: Unicode white space (Pattern of White_Space: \t \n \v \f \r, space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpace(char32_t cp);

// toLower lower-cases each code point on its own (simple case mapping); invalid bytes are kept.
std::string toLower(std::string_view s);
// appendFolded appends s in the form that text search compares: full Unicode case folding, so
// "Ü" and "ü" agree and "ß" and "ẞ" become "ss" (as "SS" does). ASCII goes byte by byte;
// invalid bytes are kept as they are.
void appendFolded(std::string& out, std::string_view s);
std::string foldCase(std::string_view s);
// containsFolded tells whether the folded form of text holds foldedNeedle (itself the output of
// foldCase). scratch is a buffer the caller may reuse between calls.
bool containsFolded(std::string_view text, std::string_view foldedNeedle, std::string& scratch);

// trimSpace removes Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);

}  // namespace core
