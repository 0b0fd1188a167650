#pragma once
// Form decoding: URL-encoded query strings and bodies, and multipart/form-data bodies.
//
// The multipart reader is strict: the boundary must be a valid one, every delimiter line must
// be exactly the boundary (optionally followed by blanks) and end in CRLF, the closing
// delimiter must be there, part headers must be well-formed and are bounded in size and count,
// and the number of parts is bounded. It works on the body in memory (the server already
// bounds a body by its route), never copies more than the field values it returns and never
// loops more than a constant number of times per byte of input.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "musicweb/http.hpp"

namespace musicweb {

// Form fields in the order they were met. A field given several times keeps every value;
// get returns the first.
class FormValues {
 public:
  void add(std::string name, std::string value);
  std::optional<std::string_view> get(std::string_view name) const;
  // value returns the first value, or "" when the field is absent.
  std::string value(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Bounds of what a form may hold.
inline constexpr std::size_t kMaxFormBody = 256 << 10;
inline constexpr std::size_t kMaxMultipartParts = 1000;
inline constexpr std::size_t kMaxFormFields = 1000;  // of a body, URL-encoded or multipart
inline constexpr std::size_t kMaxPartHeaderBytes = 16 << 10;
inline constexpr std::size_t kMaxPartHeaders = 32;

// parseURLEncoded reads "a=1&b=x+y&c=%41". A pair with a broken percent escape or a ';' is
// malformed and skipped; the other pairs still count. '+' is a space; a pair without '=' is a
// field with an empty value; empty pairs are skipped.
FormValues parseURLEncoded(std::string_view text);

// A media type or disposition value with its parameters: "multipart/form-data; boundary=x".
// The type and the parameter names are lower-cased; quoted parameter values are unquoted.
struct HeaderValue {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string_view> param(std::string_view name) const;
};
// parseMediaType reads "type/subtype *(; name=value)". Fails on anything else, on a repeated
// parameter and on a broken quoted string.
std::optional<HeaderValue> parseMediaType(std::string_view text);
// parseDisposition reads "token *(; name=value)" (as in Content-Disposition).
std::optional<HeaderValue> parseDisposition(std::string_view text);

// parseMultipart reads a multipart/form-data body with the given boundary. Parts named by a
// "form-data" Content-Disposition with a "name" and no file name become fields; file parts and
// parts without a name are read and left out. Errors are Invalid, with a message saying what is
// wrong ("multipart: ...").
core::Result<FormValues> parseMultipart(std::string_view body, std::string_view boundary);

// What a handler answers when a form cannot be read: 413 for a body above kMaxFormBody or with
// more than kMaxFormFields fields (counted before any is decoded), 400 for a malformed
// multipart body.
struct FormError {
  int status = 400;
  std::string message;
};

// readForm collects the fields of the request: first those of the body, when the method is
// POST, PUT or PATCH and its Content-Type is "application/x-www-form-urlencoded" (or, with
// allowMultipart, "multipart/form-data"), then those of the URL's query string. A body of
// another type (or with an unreadable Content-Type) contributes nothing.
std::expected<FormValues, FormError> readForm(const Request& req, bool allowMultipart);

}  // namespace musicweb
