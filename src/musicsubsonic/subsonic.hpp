#pragma once
// The app interface: the API that music apps on phones and desktops speak (Subsonic 1.16.1 and
// its open extensions), under /rest/. Every endpoint answers as /rest/NAME and /rest/NAME.view,
// by GET and by POST with a form body, in XML or (f=json) JSON or (f=jsonp) JSONP, always with
// HTTP 200 and an error element for failures (files excepted: they are sent as they are).
//
// The interface checks its own credentials on every call (auth.hpp): the household password or
// an API key. The front door's lock lets /rest/ through for that reason, and nothing else
// opens it: a browser session is no credential here. While no password is set, every call but
// getOpenSubsonicExtensions is refused with error 40.
//
// Thread contract: the routes run concurrently on the worker pool; the state they share
// (Interface in call.hpp) guards itself.
#include "musicweb/app.hpp"
#include "musicweb/http.hpp"
#include "musicweb/router.hpp"

namespace musicsubsonic {

// addRoutes creates the interface's table (the play queue) and its album index when missing,
// and adds GET and POST "/rest/{name}" to the router.
// Errors: the database's, when the table cannot be created.
core::Status addRoutes(musicweb::App& app, musicweb::Router& router);

// redactQuery returns a request target with the query string of an app interface request cut
// off (it carries the password, the token or the API key), others unchanged: for logs.
std::string redactQuery(std::string_view target);

}  // namespace musicsubsonic
