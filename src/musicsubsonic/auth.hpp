#pragma once
// Who may use the app interface: the household password (sent plain, hex-encoded as "enc:",
// or as the token md5(password + salt) with its salt) under any non-empty user name, or one of
// the household's API keys. Pure logic over the two questions it asks the lock; the caller
// counts failures against the client's address.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace musicweb {
class FormValues;
}

namespace musicsubsonic {

// The error codes the interface answers with.
enum Code : int {
  kGeneric = 0,
  kMissing = 10,
  kWrongCredentials = 40,
  kTokenNotSupported = 41,
  kMechanismNotSupported = 42,
  kConflictingMechanisms = 43,
  kInvalidApiKey = 44,
  kNotAllowed = 50,
  kNotFound = 70,
};

inline constexpr std::string_view kInterfaceOff =
    "Die App-Schnittstelle ist aus, solange kein Passwort festgelegt ist. Bitte zuerst unter "
    "Einstellungen, Zugang ein Passwort festlegen (oder mit quaverdeck -set-password).";
inline constexpr std::string_view kWrongPassword = "Benutzername oder Passwort ist falsch.";

// What the lock answers.
struct Keyring {
  // The household password, or nothing when none is set.
  std::function<std::optional<std::string>()> password;
  // Whether an API key as sent is one of the household's.
  std::function<bool(std::string_view)> keyValid;
};

struct AuthResult {
  int code = -1;  // -1: admitted
  std::string message;
  std::string user;  // the name the client gave ("" with an API key)
  bool ok() const { return code < 0; }
};

// authenticate checks the credentials among the parameters: 40 with kInterfaceOff while no
// password is set; 43 when an API key comes with u, p, t or s, or p with t; 44 for an unknown
// API key; 10 for a missing u, or neither p nor t, or t without s; 40 for a wrong password or
// token.
AuthResult authenticate(const musicweb::FormValues& params, const Keyring& keys);

// md5Hex returns the MD5 of text as 32 lower-case hex digits (the token form's digest).
std::string md5Hex(std::string_view text);

}  // namespace musicsubsonic
