/*
 * Matches a request's method and slash-split path against routes kept in registration order, each
 * a list of static, parameter and catch-all segments built by Handle. lookup scans every route of
 * the method and keeps the most specific match. fixedPath and allowed use the same segment walk to
 * find a redirect target or the methods that serve a path. ServeHTTP turns to these, in turn, only
 * when lookup finds nothing.
 */
#include "support/http/router.h"

#include <algorithm>
#include <stdexcept>

#include "support/text/ascii.h"

namespace vellicor::support::http {

namespace {

// A path not starting with "/" gives no segments, which lookup takes as no match. Empty segments
// are kept: "/" gives {""}, and "/a//b/" gives {"a", "", "b", ""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

using text::EqualFoldASCII;

// "/a/" becomes "/a" and "/a" becomes "/a/"; "/" itself becomes "//".
std::string toggledSlash(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
  return std::string(path) + "/";
}

// {"files", "a", "b"} from 1 gives "/a/b"; an empty last segment keeps a trailing slash.
std::string joinRest(const std::vector<std::string_view>& segs, size_t from) {
  std::string out = "/";
  for (size_t i = from; i < segs.size(); ++i) {
    if (i > from) out += '/';
    out += segs[i];
  }
  return out;
}

}  // namespace

std::string Router::CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  if (path.front() != '/') return CleanPath("/" + std::string(path));
  bool trailing = path.size() > 1 && path.back() == '/';
  std::vector<std::string_view> out;
  for (std::string_view seg : splitPath(path)) {
    // ".." drops the previous segment but never climbs above the root: "/a/./b/../c/" gives
    // "/a/c/", "x//y" gives "/x/y", and "/.." gives "/".
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string result = "/";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (trailing && result != "/") result += '/';
  return result;
}

void Router::Handle(std::string method, std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument("path must begin with '/': " + std::string(pattern));
  Route route{std::move(method), {}, std::move(handler)};
  auto segs = splitPath(pattern);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (!s.empty() && (s.front() == ':' || s.front() == '*')) {
      if (s.size() == 1) throw std::invalid_argument("wildcards must be named: " + std::string(pattern));
      bool catchAll = s.front() == '*';
      if (catchAll && i + 1 != segs.size())
        throw std::invalid_argument("catch-all routes are only allowed at the end: " + std::string(pattern));
      route.segments.push_back({catchAll ? Segment::CatchAll : Segment::Param, std::string(s.substr(1))});
    } else {
      route.segments.push_back({Segment::Static, std::string(s)});
    }
  }
  for (const Route& other : routes_) {
    if (other.method != route.method || other.segments.size() != route.segments.size()) continue;
    bool same = std::ranges::equal(other.segments, route.segments, [](const Segment& a, const Segment& b) {
      return a.kind == b.kind && (a.kind != Segment::Static || a.text == b.text);
    });
    if (same) throw std::invalid_argument("a handle is already registered for path '" + std::string(pattern) + "'");
  }
  routes_.push_back(std::move(route));
}

const Router::Route* Router::lookup(std::string_view method, std::string_view path, Params* params) const {
  auto segs = splitPath(path);
  if (segs.empty()) return nullptr;
  const Route* best = nullptr;
  std::vector<int> bestRank;
  Params bestParams;
  for (const Route& route : routes_) {
    if (route.method != method) continue;
    Params found;
    std::vector<int> rank;
    bool ok = true;
    size_t i = 0;
    for (; i < route.segments.size() && ok; ++i) {
      const Segment& seg = route.segments[i];
      rank.push_back(seg.kind);
      if (seg.kind == Segment::CatchAll) {
        if (i >= segs.size()) {
          ok = false;
        } else {
          found.emplace_back(seg.text, joinRest(segs, i));
          i = segs.size();
        }
        break;
      }
      if (i >= segs.size()) {
        ok = false;
      } else if (seg.kind == Segment::Static) {
        ok = seg.text == segs[i];
      } else {
        // A parameter never matches an empty segment, so "/u/" does not match "/u/:id".
        ok = !segs[i].empty();
        if (ok) found.emplace_back(seg.text, std::string(segs[i]));
      }
    }
    bool endsInCatchAll = !route.segments.empty() && route.segments.back().kind == Segment::CatchAll;
    // Without a catch-all, route and path must have the same number of segments.
    if (!ok || (!endsInCatchAll && i != segs.size())) continue;
    if (!best || rank < bestRank) {
      best = &route;
      bestRank = std::move(rank);
      bestParams = std::move(found);
    }
  }
  if (best && params) *params = std::move(bestParams);
  return best;
}

std::optional<std::string> Router::fixedPath(std::string_view method, std::string_view path) const {
  std::string cleaned = CleanPath(path);
  // Tries the cleaned path, then the same path with its trailing slash toggled. Routes are tried
  // in registration order, and the first match is returned, not the most specific.
  for (const std::string& candidate : {cleaned, toggledSlash(cleaned)}) {
    auto segs = splitPath(candidate);
    for (const Route& route : routes_) {
      if (route.method != method) continue;
      std::string out;
      bool ok = true;
      size_t i = 0;
      bool catchAll = false;
      for (; i < route.segments.size() && ok; ++i) {
        const Segment& seg = route.segments[i];
        if (seg.kind == Segment::CatchAll) {
          ok = i < segs.size();
          if (ok) out += joinRest(segs, i);
          catchAll = true;
          break;
        }
        if (i >= segs.size()) {
          ok = false;
        } else if (seg.kind == Segment::Static) {
          // Static text matches ignoring ASCII case but is written in the route's own case, while
          // parameters keep the request's text: "/USERS/Bob" against "/users/:name" gives
          // "/users/Bob".
          ok = EqualFoldASCII(seg.text, segs[i]);
          out += "/" + seg.text;
        } else {
          ok = !segs[i].empty();
          out += "/" + std::string(segs[i]);
        }
      }
      if (ok && (catchAll || i == segs.size())) return out;
    }
  }
  return std::nullopt;
}

std::string Router::allowed(std::string_view path, std::string_view method) const {
  std::vector<std::string> methods;
  for (const Route& route : routes_) {
    // Each other method is looked up once.
    if (route.method == method || route.method == "OPTIONS") continue;
    if (std::ranges::find(methods, route.method) != methods.end()) continue;
    if (lookup(route.method, path, nullptr)) methods.push_back(route.method);
  }
  if (methods.empty()) return {};
  // OPTIONS is listed whenever another method serves the path, and the list is sorted: GET and
  // POST routes, asked with DELETE, give "GET, OPTIONS, POST".
  methods.push_back("OPTIONS");
  std::ranges::sort(methods);
  std::string out;
  for (size_t i = 0; i < methods.size(); ++i) {
    if (i > 0) out += ", ";
    out += methods[i];
  }
  return out;
}

void Router::ServeHTTP(Request& r, ResponseWriter& w) const {
  Params params;
  if (const Route* route = lookup(r.method, r.path, &params)) {
    r.params = std::move(params);
    route->handler(r, w);
    return;
  }
  // Whoever asks for what is not served keeps no connection.
  w.CloseAfterAnswer();
  if (r.method != "CONNECT" && r.path != "/") {
    // Under 307, clients repeat the method and the body.
    int code = r.method == "GET" ? 301 : 307;
    std::string query = r.rawQuery.empty() ? "" : "?" + r.rawQuery;
    std::string toggled = toggledSlash(r.path);
    // The raw path with its slash toggled is tried before fixedPath's cleaned, case-folded match.
    if (lookup(r.method, toggled, nullptr)) {
      Redirect(w, r, EscapePath(toggled) + query, code);
      return;
    }
    if (auto fixed = fixedPath(r.method, r.path)) {
      Redirect(w, r, EscapePath(*fixed) + query, code);
      return;
    }
  }
  // With no other method serving the path, OPTIONS falls through to 404.
  if (r.method == "OPTIONS") {
    if (std::string allow = allowed(r.path, "OPTIONS"); !allow.empty()) {
      w.Header().Set("Allow", allow);
      w.WriteHeader(200);
      return;
    }
  } else if (std::string allow = allowed(r.path, r.method); !allow.empty()) {
    w.Header().Set("Allow", allow);
    WriteError(w, StatusText(405), 405);
    return;
  }
  NotFound(w);
}

Handler Router::AsHandler() const {
  // The handler holds only the router's address, not a copy of its routes.
  return [this](Request& r, ResponseWriter& w) { ServeHTTP(r, w); };
}

}  // namespace vellicor::support::http
