/*
 * Decodes, encodes, classifies and case-maps UTF-8 text, with utf8proc supplying categories and
 * case mappings. decodeRune is the base of the scanning functions: it reports an invalid sequence
 * as one byte long, so a loop that adds the returned size moves on and tries again at the next
 * byte. The case functions share lowerEach, which handles ASCII and invalid bytes itself and
 * passes the remaining characters to a callback. No state is kept between calls.
 */
#include "core/unicode.hpp"

#include <utf8proc.h>

namespace core {

namespace {

bool isCont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Rune decodeRune(std::string_view s, std::size_t pos) {
  constexpr Rune bad{U'\uFFFD', 1, false};
  // Size 0 would stall a loop that advances by size, so callers test the position against the end
  // before decoding.
  if (pos >= s.size()) return {U'\uFFFD', 0, false};
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  char32_t min;
  // The lead byte sets the number of continuation bytes, the first payload bits and the smallest
  // code point allowed at that length. C3 BC gives 3, then 3 * 64 + 0x3C = 0xFC.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    // Continuation bytes, the overlong leads C0/C1 and F5..FF never start a character.
    return bad;
  }
  if (s.size() - pos - 1 < need) return bad;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (!isCont(b)) return bad;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches overlong forms that the lead byte alone does not reveal: E0 80 80 decodes to 0,
  // below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, need + 1, true};
}

void appendRune(std::string& out, char32_t cp) {
  // Surrogates and values beyond U+10FFFF have no valid UTF-8 form, so the replacement character
  // is written and the output stays well-formed.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = U'\uFFFD';
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

bool isPrintable(char32_t cp) {
  // The ASCII space belongs to the space separator category, which the switch refuses along with
  // controls, format characters and unassigned code points, so it needs its own test.
  if (cp == U' ') return true;
  if (cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

bool isSpace(char32_t cp) {
  if (cp < 0x80) return cp == U' ' || (cp >= U'\t' && cp <= U'\r');
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// lowerEach appends s with ASCII letters lower-cased byte by byte, invalid bytes kept, and every
// other character handed to mapRune (its code point and its bytes in s).
template <class MapRune>
void lowerEach(std::string& out, std::string_view s, MapRune&& mapRune) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    if (!r.valid) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    // The callback also gets the original bytes, so it can copy them when it has no mapping.
    mapRune(r.cp, s.substr(i, r.size));
    i += r.size;
  }
}

}  // namespace

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  lowerEach(out, s, [&out](char32_t cp, std::string_view) {
    appendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  });
  return out;
}

void appendFolded(std::string& out, std::string_view s) {
  lowerEach(out, s, [&out](char32_t cp, std::string_view bytes) {
    utf8proc_int32_t folded[8];
    int last = 0;
    const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), folded,
                                                       8, UTF8PROC_CASEFOLD, &last);
    // The call returns a negative error code, or the length it needs when that exceeds the buffer;
    // in both cases folded is not usable and the character is kept unchanged. A capital sharp s
    // gives n = 2, two times s. No normalization is requested, so a precomposed letter does not
    // match its letter plus combining mark.
    if (n <= 0 || n > 8) {
      out.append(bytes);
      return;
    }
    for (utf8proc_ssize_t k = 0; k < n; ++k) appendRune(out, static_cast<char32_t>(folded[k]));
  });
}

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendFolded(out, s);
  return out;
}

bool containsFolded(std::string_view text, std::string_view foldedNeedle, std::string& scratch) {
  // scratch is left untouched here; otherwise it is overwritten, so foldedNeedle must not point
  // into it. Its capacity survives clear, which saves allocations over many calls.
  if (foldedNeedle.empty()) return true;
  scratch.clear();
  appendFolded(scratch, text);
  return std::string_view(scratch).find(foldedNeedle) != std::string_view::npos;
}

// The result is a view into s and is valid only as long as the text behind s. Text of nothing but
// white space gives an empty view.
std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const Rune r = decodeRune(s, start);
    if (!r.valid || !isSpace(r.cp)) break;
    start += r.size;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character: at most three continuation bytes.
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 && isCont(static_cast<unsigned char>(s[begin])))
      --begin;
    const Rune r = decodeRune(s, begin);
    // The size test makes sure the decoded character reaches exactly to end. For a space followed
    // by a stray 0x80, begin lands on the space, but its size 1 stops short of end, so nothing is
    // trimmed.
    if (!r.valid || begin + r.size != end || !isSpace(r.cp)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

}  // namespace core
