// Lexical handling of "/"-separated paths, as Go's path package does it;
// nothing here looks at the file system. Pure functions: callable from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace vellicor::support::text {

// The shortest equivalent path: repeated slashes and "." elements dropped,
// each ".." removed with the element before it (dropped at the root, kept
// at the front of a relative path), no trailing slash; "." for an empty
// result.
std::string CleanPath(std::string_view path);
// The non-empty elements joined by "/" and cleaned; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);
// All but the last element, cleaned ("/a/b/." gives "/a/b", "/a/b" gives
// "/a", "b" gives ".").
std::string DirPath(std::string_view path);
// Whether `path` is `base` or lies below it, both cleaned first (a relative
// base "." holds every relative path that does not climb out with "..").
bool PathWithin(std::string_view base, std::string_view path);
// Whether `path` lies below `base`, both cleaned first; `base` itself is not
// below it.
bool PathBelow(std::string_view base, std::string_view path);

}  // namespace vellicor::support::text
