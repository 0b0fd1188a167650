#include "musicweb/metadata_handlers.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <limits>

#include "musicmetadata/service.hpp"
#include "musicweb/form.hpp"
#include "musicweb/json_request.hpp"
#include "musicweb/respond.hpp"

namespace musicweb {

namespace {

namespace json = boost::json;

// resultMember finds the nested result object of an apply body that decodeJSON has already
// accepted (so it is well-formed within the limit): the member named "result", an exact match
// before one that differs in ASCII letter case (the same folding as header names). Returns nullptr
// when there is none.
const json::value* resultMember(const json::value& top) {
  if (!top.is_object()) return nullptr;
  const json::value* folded = nullptr;
  for (const auto& m : top.get_object()) {
    std::string_view key(m.key().data(), m.key().size());
    if (key == "result") return &m.value();
    if (!folded && headerNameEquals(key, "result")) folded = &m.value();
  }
  return folded;
}

constexpr std::string_view kTooManySearches =
    "Es warten schon zu viele Suchen bei MusicBrainz. Bitte gleich noch einmal versuchen.";

}  // namespace

core::Result<ApplyRequest> decodeApplyRequest(std::string_view body) {
  ApplyRequest req;
  if (auto st = decodeJSON(body, kApplyBodyLimit, {{"album", &req.Album}, {"artist", &req.Artist}});
      !st) {
    return core::fail(st.error());
  }
  // The outer value is known to be good; read it once more to reach the nested object, which
  // then goes through the same field rules.
  if (body.size() > kApplyBodyLimit) body = body.substr(0, kApplyBodyLimit);
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  json::stream_parser p({}, opts);
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec || !p.done()) return core::fail(core::Error::invalid("json: unexpected end of input"));
  const json::value top = p.release();
  const json::value* result = resultMember(top);
  if (!result || result->is_null()) return req;
  if (!result->is_object()) {
    return core::fail(core::Error::invalid("json: cannot read member \"result\" as an object"));
  }
  musicmetadata::Result& r = req.Result;
  if (auto st = decodeJSON(json::serialize(*result), std::numeric_limits<std::size_t>::max(),
                           {{"ID", &r.ID},
                            {"Title", &r.Title},
                            {"Artist", &r.Artist},
                            {"Date", &r.Date},
                            {"PrimaryType", &r.PrimaryType},
                            {"Score", &r.Score}});
      !st) {
    return core::fail(st.error());
  }
  return req;
}

void musicbrainzSearch(App& app, Request& req, Reply& rep) {
  const FormValues q = parseURLEncoded(req.rawQuery);
  auto results = app.metadata->Search(req.stop, q.value("album"), q.value("artist"));
  if (!results && results.error().isBusy()) {
    rep.setHeader("Retry-After", "5");
    return writeError(rep, 429, kTooManySearches);
  }
  if (!results) {
    // The reply keeps the library's text; the log keeps it too, since the page shows the user
    // a German message of its own.
    app.log.warn("musicbrainz search", {{"error", results.error()}});
    return writeError(rep, 502, results.error().message());
  }
  writeJSON(rep, [&](core::JsonWriter& w) {
    core::writeArray(w, *results, [](core::JsonWriter& jw, const musicmetadata::Result& r) {
      musicmetadata::writeResult(jw, r);
    });
  });
}

void musicbrainzApply(App& app, Request& req, Reply& rep) {
  auto body = decodeApplyRequest(req.body);
  if (!body) return writeError(rep, 400, "invalid JSON");
  if (auto st = app.metadata->Apply(req.stop, body->Album, body->Artist, body->Result); !st) {
    return writeError(rep, 500, st.error().message());
  }
  writeOK(rep);
}

}  // namespace musicweb
