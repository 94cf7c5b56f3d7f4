/*
 * Cleans, joins and compares slash-separated paths purely as text. CleanPath splits on '/' into a
 * stack of elements in which ".." pops the last real element, then rejoins them. Every other
 * function cleans its inputs through it before returning or comparing, so "a//b/" and "a/b" are
 * treated alike.
 */
#include "support/text/path.h"

#include <vector>

namespace vellicor::support::text {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." pops only a real element. With nothing to pop, a rooted path drops it ("/../a" gives
      // "/a") and a relative one keeps it ("a/../../b" gives "../b").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  std::size_t i = path.rfind('/');
  // The prefix keeps its trailing slash so "/a" yields "/" rather than an empty string; with no
  // slash the result is ".".
  return CleanPath(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

bool PathWithin(std::string_view base, std::string_view path) {
  std::string b = CleanPath(base), p = CleanPath(path);
  // A "." base has no prefix to test, so any relative path that does not start by climbing out is
  // inside it, "." included.
  if (b == ".") return p != ".." && !p.starts_with("../") && !p.starts_with('/');
  // Matching against base plus "/" keeps "/rx" out of "/r"; the root already ends in "/".
  return p == b || p.starts_with(b == "/" ? b : b + "/");
}

bool PathBelow(std::string_view base, std::string_view path) {
  return PathWithin(base, path) && CleanPath(path) != CleanPath(base);
}

}  // namespace vellicor::support::text
