#pragma once
// A small streaming JSON writer. Pure logic, no I/O: it appends to an in-memory string.
//
// The output follows fixed rules so that replies are byte-for-byte predictable:
//  - commas and colons are placed automatically; the caller only opens, closes, names keys and
//    writes values;
//  - inside strings '<' '>' '&' are written as \u003c \u003e \u0026 (safe to embed in a page),
//    U+2028/U+2029 as \u2028 \u2029, '"' and '\' escaped, \n \r \t as such, other C0 controls
//    as \u00XX (lowercase hex), and every invalid UTF-8 byte or sequence becomes U+FFFD;
//  - integers in decimal; floats in the shortest form that reads back exactly, without ".0" on
//    whole values, in decimal notation unless |v| < 1e-6 or |v| >= 1e21, where the exponent form
//    is used with its sign and no leading zero in a negative exponent ("1e-7", "1.5e-10",
//    "1e+21", "1.5e+21");
//  - NaN and the infinities have no JSON form: number() refuses them, writes null in their place
//    so the text stays well-formed, and marks the writer as failed (see ok()/error()).
//
// The writer does not police structure beyond comma placement: writing a value where a key is
// due is a programming fault that simply yields broken text.
//
// Thread contract: a JsonWriter is used by one thread at a time.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace core {

class JsonWriter {
 public:
  // A writer with a buffer of its own (str(), take()).
  JsonWriter() = default;
  // A writer that appends to into, which must outlive it; str() and take() then refer to into.
  // Lets a caller that builds a large text write many small JSON values in place.
  explicit JsonWriter(std::string& into) : out_(&into) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();

  // key writes an object member name; the next call writes its value.
  void key(std::string_view k);

  // String values. value(string_view) and string() are the same thing; the const char*
  // overload keeps string literals from picking the bool overload.
  void value(std::string_view s) { string(s); }
  void value(const char* s) { string(s); }
  void string(std::string_view s);

  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  // number writes a finite double. Returns false (and writes null, and marks the writer
  // failed) for NaN and the infinities.
  bool number(double v);
  void boolean(bool v);
  void null();

  // raw inserts text that is already valid JSON as one value (e.g. a cached fragment).
  void raw(std::string_view json);

  // Convenience: key followed by a value.
  void field(std::string_view k, std::string_view v) {
    key(k);
    string(v);
  }
  void field(std::string_view k, const char* v) {
    key(k);
    string(v);
  }
  void field(std::string_view k, std::int64_t v) {
    key(k);
    integer(v);
  }
  void field(std::string_view k, int v) {
    key(k);
    integer(v);
  }
  void field(std::string_view k, bool v) {
    key(k);
    boolean(v);
  }
  bool field(std::string_view k, double v) {
    key(k);
    return number(v);
  }

  // ok is false once number() has been handed a value JSON cannot carry.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::string& str() const { return *out_; }
  std::string take();

 private:
  void beforeValue();

  std::string own_;
  std::string* out_ = &own_;
  // One entry per open container: true once it holds at least one element.
  std::vector<bool> hasElement_;
  bool afterKey_ = false;
  std::string error_;
};

// appendJsonString appends s as a JSON string literal (with quotes) under the rules above.
void appendJsonString(std::string& out, std::string_view s);
std::string jsonString(std::string_view s);

// appendJsonNumber appends the JSON form of a finite double; returns false (appending nothing)
// for NaN and the infinities.
bool appendJsonNumber(std::string& out, double v);

// writeMap writes a map as an object. std::map orders its std::string keys by byte, which is
// exactly the key order replies use; writeValue(writer, value) writes each value.
template <class V, class F>
void writeMap(JsonWriter& w, const std::map<std::string, V>& m, F&& writeValue) {
  w.beginObject();
  for (const auto& [k, v] : m) {
    w.key(k);
    writeValue(w, v);
  }
  w.endObject();
}

inline void writeMap(JsonWriter& w, const std::map<std::string, std::string>& m) {
  writeMap(w, m, [](JsonWriter& jw, const std::string& v) { jw.string(v); });
}

// writeArray writes a list as an array ([] when empty), each element through writeElement.
template <class Range, class F>
void writeArray(JsonWriter& w, const Range& items, F&& writeElement) {
  w.beginArray();
  for (const auto& item : items) writeElement(w, item);
  w.endArray();
}

}  // namespace core
