#pragma once
// The request router: exact path matching with "{name}" segment parameters, routing by method.
//
// Rules seen by clients:
//  - a pattern matches a path of the same number of segments; a static segment matches the same
//    text exactly, "{name}" matches one non-empty segment and hands its raw text to the handler
//    (Request::param). No trailing-slash tolerance; "/" matches only the root.
//  - no matching pattern: 404 "404 page not found";
//  - a matching pattern without a handler for the method: 405, empty body, one "Allow" header
//    per method that has a handler there (in the order the routes were added). HEAD is not
//    routed and falls under this rule;
//  - a method outside the standard set (GET HEAD POST PUT PATCH DELETE CONNECT OPTIONS TRACE):
//    405 without "Allow", whatever the path.
// Matching works on the path as sent (still percent-encoded), so an encoded '/' never splits a
// segment.
//
// Thread contract: routes are added before serving starts; serve may then run on any number of
// threads at once.
#include <string>
#include <string_view>
#include <vector>

#include "musicweb/http.hpp"

namespace musicweb {

// What the front door needs to know of a route before its body is read.
struct RouteTraits {
  std::size_t maxBody = 64 << 10;  // forms and JSON bodies
  Lane lane = Lane::Workers;       // where the handler runs (see Lane)
};

class Router {
 public:
  // handle adds a route. Adding the same method and pattern twice is a programming fault.
  void handle(std::string_view method, std::string_view pattern, Handler h,
              RouteTraits traits = {});
  void get(std::string_view pattern, Handler h, RouteTraits t = {}) {
    handle("GET", pattern, std::move(h), t);
  }
  void post(std::string_view pattern, Handler h, RouteTraits t = {}) {
    handle("POST", pattern, std::move(h), t);
  }
  void put(std::string_view pattern, Handler h, RouteTraits t = {}) {
    handle("PUT", pattern, std::move(h), t);
  }
  void del(std::string_view pattern, Handler h, RouteTraits t = {}) {
    handle("DELETE", pattern, std::move(h), t);
  }

  // serve routes one request: fills req.params and runs the handler, or writes 404/405.
  void serve(Request& req, Reply& rep) const;
  // traits returns the traits of the handler serve would run for method and target, or the
  // defaults when it would answer 404 or 405.
  RouteTraits traits(std::string_view method, std::string_view target) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the parameter name
    bool param = false;
  };
  struct Method {
    std::string name;
    Handler handler;
    RouteTraits traits;
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<Method> methods;  // in the order added
  };
  const Route* match(const std::vector<std::string_view>& segs) const;
  std::vector<Route> routes_;
};

// rawPath returns the path part of a request target as sent ("/a%2Fb?x" -> "/a%2Fb"); for an
// absolute-form target the path after the authority; "/" when the target has no path.
std::string_view rawPath(std::string_view target);

}  // namespace musicweb
