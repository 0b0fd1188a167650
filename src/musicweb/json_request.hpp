#pragma once
// The decoder of JSON request bodies. A handler lists the fields of its request record with
// pointers to them; decodeJSON reads the first JSON value within a byte limit into them.
//
//   double position = 0; bool completed = false;
//   if (!decodeJSON(req.body, 4096, {{"position", &position}, {"completed", &completed}}))
//     return writeError(rep, 400, "invalid JSON");
//
// Rules: the value must be an object (or null, which sets nothing); keys are matched to the
// field names without regard to ASCII letter case (an exact match wins over a folded one);
// members with no field are ignored; a missing member leaves its field as it was; null leaves a
// field as it was; a member of the wrong type fails (an integer field takes only integer
// literals within its range, a floating field any number); anything after the first value is
// not looked at. An empty body, a body cut off by the limit and malformed text fail.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace musicweb {

struct JsonField {
  std::string_view name;
  std::variant<std::int64_t*, std::int32_t*, double*, std::string*, bool*> target;
};

// decodeJSON fails with an Invalid error whose message says what went wrong (for logs; the
// client gets "invalid JSON").
core::Status decodeJSON(std::string_view body, std::size_t limit,
                        const std::vector<JsonField>& fields);

}  // namespace musicweb
