#pragma once
// One request to the app interface as its endpoint sees it: the application, the parameters
// (query string and form body together; of a parameter given several times the first value
// counts, except where an endpoint takes a list), the reply tree being written, and the way to
// fail with an API error instead.
//
// Thread contract: a Call lives on the worker that serves its request. Interface (the state
// the endpoints share) guards itself.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "musicsubsonic/auth.hpp"
#include "musicsubsonic/writer.hpp"
#include "musicweb/app.hpp"
#include "musicweb/form.hpp"
#include "musicweb/http.hpp"

namespace musicsubsonic {

// KeyIndex finds the key behind a hashed id (album pair, artist name) among the keys the
// library holds now. The table is built on the first lookup and rebuilt when an id is not in
// it (the library has changed since), one rebuild at a time.
class KeyIndex {
 public:
  using Loader = std::function<core::Result<std::vector<std::vector<std::string>>>()>;
  explicit KeyIndex(Loader load) : load_(std::move(load)) {}
  // find returns the key parts for hash, or nothing when the library holds no such key.
  // Errors: the loader's.
  core::Result<std::optional<std::vector<std::string>>> find(
      const std::string& hash, const std::function<std::string(const std::vector<std::string>&)>& hashOf);

 private:
  Loader load_;
  std::mutex mu_;
  bool built_ = false;
  std::unordered_map<std::string, std::vector<std::string>> keys_;
};

// What the endpoints share for the life of the application.
struct Interface {
  explicit Interface(musicweb::App& a);
  musicweb::App& app;
  KeyIndex albums;   // album title, album artist
  KeyIndex artists;  // artist name
};

class Call {
 public:
  Call(Interface& i, musicweb::Request& q, musicweb::Reply& r, musicweb::FormValues p, Format f)
      : iface(i), app(i.app), req(q), rep(r), params(std::move(p)), out(f) {}

  Interface& iface;
  musicweb::App& app;
  musicweb::Request& req;
  musicweb::Reply& rep;
  musicweb::FormValues params;
  Out out;
  std::string user;  // as the client named itself (u), "" with an API key
  // Set by an endpoint that wrote the reply itself (a file): nothing more is written.
  bool raw = false;

  // fail records an API error; the reply then carries only it. Returns false for chaining.
  bool fail(int code, std::string message);
  bool failed() const { return code_ >= 0; }
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  // failWith fails with a database or other internal error (code 0, a German text; the
  // error's own text is logged, not shown).
  bool failWith(const core::Error& e);

  std::optional<std::string_view> param(std::string_view name) const { return params.get(name); }
  std::string value(std::string_view name) const { return params.value(name); }
  // all returns every value of a repeated parameter, in the order sent.
  std::vector<std::string> all(std::string_view name) const;
  // required returns the parameter or fails with 10 naming it.
  std::optional<std::string> required(std::string_view name);
  // integer reads an optional whole-number parameter: def when absent, clamped into
  // [lo, hi] when out of that range (also far beyond 64 bits), a failure with 0 when it is no
  // number at all.
  std::optional<std::int64_t> integer(std::string_view name, std::int64_t def, std::int64_t lo,
                                      std::int64_t hi);
  // flag reads "true"/"false" (absent: def); anything else fails with 0.
  std::optional<bool> flag(std::string_view name, bool def);
  // userName is the name replies show: the client's, or "haushalt" with an API key.
  std::string userName() const { return user.empty() ? std::string("haushalt") : user; }

 private:
  int code_ = -1;
  std::string message_;
};

}  // namespace musicsubsonic
