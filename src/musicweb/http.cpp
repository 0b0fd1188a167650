/*
 * Finds and edits headers and path parameters by scanning their lists in order. Header lookups on
 * requests and replies share headerNameEquals, so letter case is ignored in the same way in both,
 * while path parameters must match exactly. The views returned point into those lists and hold
 * only until the entry changes.
 */
#include "musicweb/http.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace musicweb {

bool headerNameEquals(std::string_view a, std::string_view b) { return core::equalFoldASCII(a, b); }

std::string_view Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (headerNameEquals(k, name)) return v;
  }
  // An absent header and an empty one look the same here; hasHeader tells them apart.
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return headerNameEquals(h.first, name); });
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

void Reply::setHeader(std::string_view name, std::string value) {
  removeHeader(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Reply::addHeader(std::string_view name, std::string value) {
  headers.emplace_back(std::string(name), std::move(value));
}

void Reply::removeHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return headerNameEquals(h.first, name); });
}

std::string_view Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (headerNameEquals(k, name)) return v;
  }
  return {};
}

std::uint64_t Reply::contentLength() const {
  // Pieces take precedence: once there is one, body is not counted.
  if (pieces.empty()) return body.size();
  std::uint64_t n = 0;
  for (const auto& p : pieces) n += p.text.size() + p.fileLength;
  return n;
}

}  // namespace musicweb
