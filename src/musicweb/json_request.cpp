/*
 * Reads a JSON object into variables the caller points to. decodeJSON parses the first value of
 * the body, finds a field for each member, and hands the pair to store, which picks the conversion
 * from the pointer type held in the field's variant. The first failure ends the work and is
 * returned as an Invalid error.
 */
#include "musicweb/json_request.hpp"

#include <cmath>

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <limits>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace musicweb {

namespace {

namespace json = boost::json;

// Invalid UTF-8 inside a string is taken in, each bad byte as U+FFFD.
std::string sanitize(std::string_view s) {
  if (core::validUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto r = core::decodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      core::appendRune(out, 0xFFFD);
    }
    // Advances by at least one byte, so the loop ends even if a decoded size is 0.
    i += r.size ? r.size : 1;
  }
  return out;
}

core::Status typeError(std::string_view name, std::string_view want) {
  return core::fail(core::Error::invalid("json: cannot read member \"" + std::string(name) +
                                         "\" as " + std::string(want)));
}

template <class Int>
core::Status storeInt(const json::value& v, std::string_view name, Int* out) {
  // The parser yields an integer kind only for integer literals, so 1.0 and 1e2 arrive as doubles
  // and fail below. For an int32 field 2147483647 is stored and 2147483648 is refused.
  if (v.is_int64()) {
    std::int64_t i = v.get_int64();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
      return typeError(name, "an integer in range");
    }
    *out = static_cast<Int>(i);
    return core::ok();
  }
  // The parser uses this kind for integers above the int64 maximum, so the range test refuses them
  // for both field types.
  if (v.is_uint64()) {
    std::uint64_t u = v.get_uint64();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return typeError(name, "an integer in range");
    }
    *out = static_cast<Int>(u);
    return core::ok();
  }
  return typeError(name, "an integer");
}

core::Status store(const json::value& v, std::string_view name,
                   const decltype(JsonField::target)& target) {
  if (v.is_null()) return core::ok();
  return std::visit(
      [&](auto* out) -> core::Status {
        using T = std::remove_pointer_t<decltype(out)>;
        if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::int32_t>) {
          return storeInt(v, name, out);
        } else if constexpr (std::is_same_v<T, double>) {
          // Integer literals are accepted too; beyond 2^53 the conversion may round.
          if (v.is_int64()) {
            *out = static_cast<double>(v.get_int64());
          } else if (v.is_uint64()) {
            *out = static_cast<double>(v.get_uint64());
          } else if (v.is_double()) {
            // 1e999 reads as infinity and 0e400 as NaN; neither is a position or a time.
            if (!std::isfinite(v.get_double())) return typeError(name, "a finite number");
            *out = v.get_double();
          } else {
            return typeError(name, "a number");
          }
          return core::ok();
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return typeError(name, "a string");
          const auto& s = v.get_string();
          *out = sanitize(std::string_view(s.data(), s.size()));
          return core::ok();
        } else {
          // This last branch serves bool, the one alternative left; a type added to the variant
          // needs its own branch above.
          if (!v.is_bool()) return typeError(name, "a boolean");
          *out = v.get_bool();
          return core::ok();
        }
      },
      target);
}

}  // namespace

core::Status decodeJSON(std::string_view body, std::size_t limit,
                        const std::vector<JsonField>& fields) {
  // Cutting is not an error in itself: a value that is complete within the limit still decodes.
  if (body.size() > limit) body = body.substr(0, limit);
  json::parse_options opts;
  // Without this the parser would reject the bad bytes that sanitize replaces.
  opts.allow_invalid_utf8 = true;
  json::stream_parser p({}, opts);
  boost::system::error_code ec;
  // write_some stops after the first complete value, where write would fail on extra data.
  p.write_some(body.data(), body.size(), ec);
  // A bare number such as 12 is complete only once the input is known to end; finish says so, and
  // reports an error for a value cut short.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return core::fail(core::Error::invalid("json: " + ec.message()));
  if (!p.done()) return core::fail(core::Error::invalid("json: unexpected end of input"));
  json::value v = p.release();

  if (v.is_null()) return core::ok();
  if (!v.is_object()) return core::fail(core::Error::invalid("json: value is not an object"));
  for (const auto& member : v.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    const JsonField* field = nullptr;
    for (const auto& f : fields) {
      if (f.name == key) {
        field = &f;
        break;
      }
    }
    // A second pass, so that an exact match later in the list beats a folded one earlier: with the
    // fields "ID" and "id", the key "id" takes the second and "Id" the first.
    if (!field) {
      for (const auto& f : fields) {
        if (core::equalFoldASCII(f.name, key)) {
          field = &f;
          break;
        }
      }
    }
    if (!field) continue;
    // Members are stored in turn, so those before a failing one have already changed their fields.
    if (auto st = store(member.value(), field->name, field->target); !st) return st;
  }
  return core::ok();
}

}  // namespace musicweb
