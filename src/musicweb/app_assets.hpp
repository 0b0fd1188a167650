#pragma once
// What a browser needs to install the page as an app, and its tab icon: the web app manifest,
// the icon as SVG and as PNG in the sizes phones ask for (drawn from the SVG at build time),
// and "/favicon.ico" for clients that ask for it by that name (a PNG, which they all read).
//
// These are the only routes open without a login besides the login itself (see lockDoor): a
// browser fetches the manifest and icons without the session cookie, and none of them says
// anything about the library.
#include <string_view>

#include "musicweb/http.hpp"

namespace musicweb {

class Router;

// addAppAssetRoutes adds GET routes for "/manifest.webmanifest", "/favicon.svg",
// "/favicon.ico", "/icon-192.png" and "/icon-512.png". Each answers the embedded bytes with
// their content type, an entity tag of the content and a day's caching; a matching
// If-None-Match is answered 304 without a body.
void addAppAssetRoutes(Router& r);

// isAppAssetPath tells whether path is one of those routes.
bool isAppAssetPath(std::string_view path);

}  // namespace musicweb
