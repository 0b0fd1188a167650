/*
 * Resolves hashed ids through a cached table and gives endpoints checked access to request
 * parameters. The readers share one convention: an empty optional means the call has already
 * failed, so an endpoint can return at once, while an absent or empty optional parameter yields
 * the default. Errors collect in the call's code and message instead of being thrown.
 */
#include "musicsubsonic/call.hpp"

#include <charconv>

namespace musicsubsonic {

core::Result<std::optional<std::vector<std::string>>> KeyIndex::find(
    const std::string& hash,
    const std::function<std::string(const std::vector<std::string>&)>& hashOf) {
  // Held across the load too, so a second thread missing the same id waits and then finds it in
  // the fresh table.
  std::lock_guard lock(mu_);
  if (built_) {
    if (auto it = keys_.find(hash); it != keys_.end()) return it->second;
  }
  // Not known (or nothing built yet): the library may have gained the key since.
  auto loaded = load_();
  // Returning before the clear keeps the previous table usable after a failed load.
  if (!loaded) return core::fail(loaded.error());
  keys_.clear();
  for (auto& parts : *loaded) {
    std::string h = hashOf(parts);
    keys_.emplace(std::move(h), std::move(parts));
  }
  built_ = true;
  if (auto it = keys_.find(hash); it != keys_.end()) return it->second;
  return std::optional<std::vector<std::string>>{};
}

bool Call::fail(int code, std::string message) {
  // The first error wins; later ones are dropped, so a general failure can't mask the specific one
  // before it.
  if (code_ < 0) {
    code_ = code;
    message_ = std::move(message);
  }
  return false;
}

bool Call::failWith(const core::Error& e) {
  if (e.isCanceled()) return fail(kGeneric, "Abgebrochen.");
  app.log.warn("app interface", {{"error", e}});
  return fail(kGeneric, "Interner Fehler der Bibliothek; Einzelheiten stehen im Protokoll.");
}

std::vector<std::string> Call::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : params.fields()) {
    if (k == name) out.push_back(v);
  }
  return out;
}

std::optional<std::string> Call::required(std::string_view name) {
  auto v = param(name);
  if (!v || v->empty()) {
    fail(kMissing, "Der Parameter " + std::string(name) + " fehlt.");
    return std::nullopt;
  }
  return std::string(*v);
}

std::optional<std::int64_t> Call::integer(std::string_view name, std::int64_t def,
                                          std::int64_t lo, std::int64_t hi) {
  auto v = param(name);
  if (!v || v->empty()) return def;
  std::string_view s = *v;
  const bool negative = s.front() == '-';
  std::string_view digits = (negative || s.front() == '+') ? s.substr(1) : s;
  // A lone sign, or more than 4096 digits, counts as no number.
  bool number = !digits.empty() && digits.size() <= 4096;
  for (char c : digits) number = number && c >= '0' && c <= '9';
  if (!number) {
    fail(kGeneric, "Der Parameter " + std::string(name) + " muss eine ganze Zahl sein.");
    return std::nullopt;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The characters are known to be digits, so this is overflow: the sign picks the bound. With the
  // range -1 to 1000, a minus and thirty nines gives -1.
  if (ec != std::errc() || end != digits.data() + digits.size()) return negative ? lo : hi;
  if (negative) n = -n;
  return std::clamp(n, lo, hi);
}

std::optional<bool> Call::flag(std::string_view name, bool def) {
  auto v = param(name);
  if (!v || v->empty()) return def;
  if (*v == "true") return true;
  if (*v == "false") return false;
  fail(kGeneric, "Der Parameter " + std::string(name) + " muss true oder false sein.");
  return std::nullopt;
}

}  // namespace musicsubsonic
