/*
 * Decides from a request's parameters whether it is admitted, and under which user name.
 * authenticate first asks the Keyring for the password, then tries the API key, the password and
 * the token in that order, and returns at the first failed check with a code and a message. Wrong
 * passwords and wrong tokens get the same answer. No state is kept between calls.
 */
#include "musicsubsonic/auth.hpp"

#include <openssl/evp.h>

#include "musicaccess/crypto.hpp"
#include "musicweb/form.hpp"

namespace musicsubsonic {
namespace {

constexpr std::size_t kMaxSalt = 1024;
constexpr std::size_t kTokenDigits = 32;

AuthResult refuse(int code, std::string message) {
  AuthResult r;
  r.code = code;
  r.message = std::move(message);
  return r;
}

// Changes ASCII letters only, whatever the locale; that is enough for hex digits.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty string reports a failed digest; authenticate tests for it.
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
  return musicaccess::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

AuthResult authenticate(const musicweb::FormValues& params, const Keyring& keys) {
  // Asked before anything else, so API keys are refused too while no password is set.
  const std::optional<std::string> password = keys.password();
  if (!password) return refuse(kWrongCredentials, std::string(kInterfaceOff));

  const auto u = params.get("u");
  const auto p = params.get("p");
  const auto t = params.get("t");
  const auto s = params.get("s");
  if (const auto key = params.get("apiKey")) {
    if (u || p || t || s) {
      return refuse(kConflictingMechanisms,
                    "Bitte nur eine Anmeldung senden: API-Schlüssel oder Benutzer und Passwort.");
    }
    if (!keys.keyValid(*key)) return refuse(kInvalidApiKey, "Der API-Schlüssel ist ungültig.");
    return AuthResult{};
  }
  if (!u || u->empty()) return refuse(kMissing, "Der Parameter u (Benutzername) fehlt.");
  if (p && t) {
    return refuse(kConflictingMechanisms,
                  "Bitte nur eine Anmeldung senden: Passwort oder Token, nicht beides.");
  }
  AuthResult admitted;
  admitted.user = std::string(*u);
  if (p) {
    std::string given(*p);
    // The hex form is turned back into plain bytes first: "enc:616263" is compared as "abc".
    if (given.starts_with("enc:")) {
      auto decoded = musicaccess::hexDecode(std::string_view(given).substr(4));
      if (!decoded) return refuse(kWrongCredentials, std::string(kWrongPassword));
      given = std::move(*decoded);
    }
    if (!musicaccess::sameBytes(given, *password)) {
      return refuse(kWrongCredentials, std::string(kWrongPassword));
    }
    return admitted;
  }
  if (!t) return refuse(kMissing, "Der Parameter p oder t (Passwort oder Token) fehlt.");
  if (!s || s->empty()) return refuse(kMissing, "Der Parameter s (Salt zum Token) fehlt.");
  // The sizes are checked before hashing, so an overlong salt costs no digest.
  if (t->size() != kTokenDigits || s->size() > kMaxSalt) {
    return refuse(kWrongCredentials, std::string(kWrongPassword));
  }
  const std::string want = md5Hex(*password + std::string(*s));
  // md5Hex writes lower-case digits, so the client's token is lowered to match.
  if (want.empty() || !musicaccess::sameBytes(lower(*t), want)) {
    return refuse(kWrongCredentials, std::string(kWrongPassword));
  }
  return admitted;
}

}  // namespace musicsubsonic
