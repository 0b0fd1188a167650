#include "core/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/unicode.hpp"

namespace core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// kPlain marks the bytes that a JSON string carries as they are: printable ASCII except the
// quote, the backslash and the three that could end a script element or start a reference.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // The common case: copy a run of plain ASCII in one go.
      std::size_t j = i;
      while (j < s.size() && kPlain[static_cast<unsigned char>(s[j])]) ++j;
      out.append(s.data() + i, j - i);
      if (j > i) {
        i = j;
        continue;
      }
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          appendU(out, b);
          break;  // other controls and < > &
      }
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    if (!r.valid) {
      // Each byte the decoder rejects stands for one replacement character.
      out += "\xEF\xBF\xBD";
      i += r.size == 0 ? 1 : r.size;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      // Valid in JSON but line terminators in older JavaScript: escaped so the text can sit
      // inside a script element.
      appendU(out, static_cast<unsigned>(r.cp));
    } else {
      out.append(s.data() + i, r.size);
    }
    i += r.size;
  }
  out += '"';
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

bool appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  // The shortest digits that read back exactly come from the scientific form; the fixed form of
  // to_chars is no help for large whole values, where it prints every digit of the binary value
  // (123456789012345683968) instead of the shortest ones padded with zeros.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (res.ec != std::errc{}) return false;  // cannot happen with this buffer size
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponent form for the extremes, where the decimal text would be long: "1e-7", "1.5e+21".
    // to_chars pads the exponent to two digits; a small value's single digit goes without the
    // zero ("1e-07" becomes "1e-7"), as the other writers of JSON numbers do it.
    const std::size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out += sci;
    }
    return true;
  }
  const std::size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (!mant.empty() && mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  // At most 17 significant digits: the mantissa without its point fits a small buffer.
  char digitBuf[32];
  std::size_t nd = 0;
  for (char c : mant)
    if (c != '.') digitBuf[nd++] = c;
  const std::string_view digits(digitBuf, nd);
  if (exp >= 0) {
    const auto whole = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
    } else {
      out.append(digits.substr(0, whole));
      out += '.';
      out.append(digits.substr(whole));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return true;
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasElement_.empty()) {
    if (hasElement_.back()) *out_ += ',';
    hasElement_.back() = true;
  }
}

void JsonWriter::beginObject() {
  beforeValue();
  *out_ += '{';
  hasElement_.push_back(false);
}

void JsonWriter::endObject() {
  *out_ += '}';
  if (!hasElement_.empty()) hasElement_.pop_back();
}

void JsonWriter::beginArray() {
  beforeValue();
  *out_ += '[';
  hasElement_.push_back(false);
}

void JsonWriter::endArray() {
  *out_ += ']';
  if (!hasElement_.empty()) hasElement_.pop_back();
}

void JsonWriter::key(std::string_view k) {
  if (!hasElement_.empty()) {
    if (hasElement_.back()) *out_ += ',';
    hasElement_.back() = true;
  }
  appendJsonString(*out_, k);
  *out_ += ':';
  afterKey_ = true;
}

void JsonWriter::string(std::string_view s) {
  beforeValue();
  appendJsonString(*out_, s);
}

void JsonWriter::integer(std::int64_t v) {
  beforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, res.ptr);
}

void JsonWriter::unsignedInteger(std::uint64_t v) {
  beforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, res.ptr);
}

bool JsonWriter::number(double v) {
  beforeValue();
  if (appendJsonNumber(*out_, v)) return true;
  *out_ += "null";
  if (error_.empty()) {
    error_ = std::isnan(v)
                 ? "json: unsupported value: NaN"
                 : (v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  return false;
}

void JsonWriter::boolean(bool v) {
  beforeValue();
  *out_ += v ? "true" : "false";
}

void JsonWriter::null() {
  beforeValue();
  *out_ += "null";
}

void JsonWriter::raw(std::string_view json) {
  beforeValue();
  *out_ += json;
}

std::string JsonWriter::take() {
  std::string s = std::move(*out_);
  out_->clear();
  hasElement_.clear();
  afterKey_ = false;
  error_.clear();
  return s;
}

}  // namespace core
