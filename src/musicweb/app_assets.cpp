/*
 * Maps a fixed table of URL paths to embedded assets and answers each with an entity tag and a
 * caching header. Registration looks an asset up once and keeps its pointer in the route's
 * handler, so a request goes straight to building the reply. The same table decides which paths
 * count as app assets, so a new row extends both the routes and that test.
 */
#include "musicweb/app_assets.hpp"

#include <string>

#include "musicweb/assets.hpp"
#include "musicweb/respond.hpp"
#include "musicweb/router.hpp"

namespace musicweb {
namespace {

constexpr struct {
  std::string_view path, asset;
} kRoutes[] = {{"/manifest.webmanifest", "manifest.webmanifest"},
               {"/favicon.svg", "icon.svg"},
               {"/favicon.ico", "icon-48.png"},
               {"/icon-192.png", "icon-192.png"},
               {"/icon-512.png", "icon-512.png"}};

// etagMatches tells whether an If-None-Match list names tag (or is "*").
bool etagMatches(std::string_view header, std::string_view tag) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // If-None-Match compares weakly, so W/"abc" matches the tag "abc".
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == tag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

void serveAsset(const Asset& a, const Request& req, Reply& rep) {
  // The quotes are part of the entity tag, and etagMatches compares them too.
  const std::string tag = "\"" + std::string(a.tag) + "\"";
  rep.setHeader("ETag", tag);
  rep.setHeader("Cache-Control", "public, max-age=86400");
  if (etagMatches(req.header("If-None-Match"), tag)) {
    rep.status = 304;
    return;
  }
  rep.status = 200;
  rep.setHeader("Content-Type", std::string(a.contentType));
  rep.body.assign(a.bytes);
}

}  // namespace

void addAppAssetRoutes(Router& r) {
  for (const auto& route : kRoutes) {
    const Asset* a = findAsset(route.asset);
    if (a == nullptr) continue;
    // The handler holds only the pointer, so the asset must live as long as the route.
    r.get(route.path, [a](Request& q, Reply& w) { serveAsset(*a, q, w); });
  }
}

bool isAppAssetPath(std::string_view path) {
  for (const auto& route : kRoutes) {
    if (route.path == path) return true;
  }
  return false;
}

}  // namespace musicweb
