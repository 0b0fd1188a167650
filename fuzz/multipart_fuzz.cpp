// Fuzz target for the multipart/form-data reader of the playlist form.
//
// Input: the first byte gives the boundary length n (taken modulo 72), the next n bytes the
// boundary, the rest the body.
// Checked every time:
//  - a body that reads holds at most kMaxMultipartParts fields, no more field bytes than body
//    bytes, and no field value that contains the delimiter;
//  - the fields read, written back as a multipart body with the same boundary (names quoted
//    with backslash escapes), read back to the very same fields.
// fuzz-deps: musicweb core
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "musicweb/form.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t n = std::min<std::size_t>(data[0] % 72, size - 1);
  const std::string_view boundary(reinterpret_cast<const char*>(data + 1), n);
  const std::string_view body(reinterpret_cast<const char*>(data + 1 + n), size - 1 - n);

  const auto got = musicweb::parseMultipart(body, boundary);
  if (!got) {
    check(got.error().isInvalid());
    return 0;
  }
  check(got->size() <= musicweb::kMaxMultipartParts);
  const std::string delimiter = "\r\n--" + std::string(boundary);
  std::size_t bytes = 0;
  for (const auto& [name, value] : got->fields()) {
    bytes += name.size() + value.size();
    check(value.find(delimiter) == std::string::npos);
  }
  check(bytes <= body.size());

  std::string again;
  for (const auto& [name, value] : got->fields()) {
    again += "--" + std::string(boundary) +
             "\r\nContent-Disposition: form-data; name=" + quoted(name) + "\r\n\r\n" + value +
             "\r\n";
  }
  again += "--" + std::string(boundary) + "--\r\n";
  const auto back = musicweb::parseMultipart(again, boundary);
  check(back.has_value());
  check(back->fields() == got->fields());
  return 0;
}
