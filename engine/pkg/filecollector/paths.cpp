/*
 * Lexical helpers for "/"-separated paths that join, split, take the last element, make a path
 * absolute or relative, and clean results through CleanPath. Only AbsPath looks outside its
 * arguments, reading the process's current directory. RelPath cleans both paths and then compares
 * their SplitPath elements.
 */
#include "engine/pkg/filecollector/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellicor::filecollector {

std::string JoinPath(const std::vector<std::string_view>& elems) {
  std::string s;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!s.empty()) s += '/';
    s += e;
  }
  // When every element is empty the result is "" rather than the "." a cleaned empty path would
  // give.
  return s.empty() ? "" : CleanPath(s);
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

support::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char buf[4096];
  // getcwd fails when the directory's path does not fit the 4096-byte buffer.
  if (!::getcwd(buf, sizeof buf)) return support::Fail(support::Error::New("getwd: " + support::ErrnoText(errno)));
  return CleanPath(std::string(buf) + "/" + std::string(path));
}

// "a/b/" gives "a", "b" and "".
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.emplace_back(path.substr(i));
      return out;
    }
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
}

support::Result<std::string> RelPath(std::string_view basepath, std::string_view targpath) {
  std::string base = CleanPath(basepath), targ = CleanPath(targpath);
  if (base == targ) return std::string(".");
  if (base == ".") base.clear();
  bool baseAbs = !base.empty() && base[0] == '/', targAbs = targ[0] == '/';
  auto cannot = [&] {
    return support::Fail(
        support::Error::New("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath)));
  };
  if (baseAbs != targAbs) return cannot();
  std::vector<std::string> b = base.empty() ? std::vector<std::string>{} : SplitPath(baseAbs ? base.substr(1) : base);
  std::vector<std::string> t = targ == "." ? std::vector<std::string>{} : SplitPath(targAbs ? targ.substr(1) : targ);
  // For the root, SplitPath of "" returns one empty element, which would count as a path element.
  if (baseAbs && base == "/") b.clear();
  if (targAbs && targ == "/") t.clear();
  std::size_t n = 0;
  while (n < b.size() && n < t.size() && b[n] == t[n]) ++n;
  for (std::size_t k = n; k < b.size(); ++k)
    if (b[k] == "..") return cannot();
  std::string out;
  for (std::size_t k = n; k < b.size(); ++k) out += out.empty() ? ".." : "/..";
  for (std::size_t k = n; k < t.size(); ++k) {
    if (!out.empty()) out += '/';
    out += t[k];
  }
  return out.empty() ? std::string(".") : out;
}

}  // namespace vellicor::filecollector
