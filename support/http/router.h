// The request router: routes by method and path pattern, with named
// (":name", one path segment) and catch-all ("*name", the rest of the path
// with its leading "/") parameters. Requests that match no route are
// answered the way clients of these servers expect:
//   - a path that matches only with a trailing slash added or removed, or
//     only after cleaning and ignoring letter case, is redirected there
//     (301 for GET, 307 otherwise; never for CONNECT or "/"), keeping the
//     query;
//   - OPTIONS on a served path: 200 with an Allow header;
//   - another method on a served path: 405 "Method Not Allowed" with Allow;
//   - anything else: 404 "404 page not found".
// Each of these answers closes its connection and leaves the request's
// body unread (ResponseWriter::CloseAfterAnswer): a client that knows the
// server asks for what it serves.
// Routes are added by one thread before serving; then any number of threads
// may serve through the router at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/http/http.h"

namespace vellicor::support::http {

class Router {
 public:
  // Adds a route. A malformed pattern or one that another route of the
  // method already covers is a programming error: std::invalid_argument.
  void Handle(std::string method, std::string_view pattern, Handler handler);

  void ServeHTTP(Request& r, ResponseWriter& w) const;
  // The router as a server handler; the router must outlive it.
  Handler AsHandler() const;

  // Paths without "." and ".." segments or doubled slashes; a trailing
  // slash stays.
  static std::string CleanPath(std::string_view path);

 private:
  struct Segment {
    enum Kind { Static, Param, CatchAll } kind;
    std::string text;  // the static text or the parameter name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
  };
  using Params = std::vector<std::pair<std::string, std::string>>;

  const Route* lookup(std::string_view method, std::string_view path, Params* params) const;
  std::optional<std::string> fixedPath(std::string_view method, std::string_view path) const;
  std::string allowed(std::string_view path, std::string_view method) const;

  std::vector<Route> routes_;
};

}  // namespace vellicor::support::http
