#include "support/glob/glob.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "support/text/utf8.h"

namespace vellicor::support::glob {

const ErrorKind BadPattern("bad pattern");

namespace {

Error badPattern() { return Error::New(BadPattern, "syntax error in pattern"); }

// ---- shell-style names ------------------------------------------------------

// Decodes the UTF-8 character at s[i] and steps over it (U+FFFD and one
// byte when malformed).
char32_t decode(std::string_view s, std::size_t& i) {
  text::Rune r = text::DecodeRune(s, i);
  i += r.size;
  return r.value;
}

// One class member bound at p[i]: '-' and ']' must be escaped.
bool classChar(std::string_view p, std::size_t& i, char32_t& out) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return false;
  }
  out = decode(p, i);
  return true;
}

// Parses the class that starts after "[" at p[i]; leaves i after "]".
bool parseClass(std::string_view p, std::size_t& i, char32_t c, bool& matched) {
  bool negated = false;
  if (i < p.size() && p[i] == '^') {
    negated = true;
    ++i;
  }
  bool in = false;
  int n = 0;
  while (true) {
    if (i < p.size() && p[i] == ']' && n > 0) {
      ++i;
      break;
    }
    char32_t lo, hi;
    if (!classChar(p, i, lo)) return false;
    hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (!classChar(p, i, hi)) return false;
    }
    if (lo <= c && c <= hi) in = true;
    ++n;
  }
  matched = in != negated;
  return true;
}

Error validate(std::string_view p) {
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return badPattern();
      i += 2;
    } else if (p[i] == '[') {
      ++i;
      bool m;
      if (!parseClass(p, i, 0, m)) return badPattern();
    } else {
      ++i;
    }
  }
  return {};
}

bool matchName(std::string_view p, std::string_view n) {
  std::size_t pi = 0, ni = 0;
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      std::string_view rest = p.substr(pi);
      for (std::size_t k = ni;; ++k) {
        if (matchName(rest, n.substr(k))) return true;
        if (k >= n.size() || n[k] == '/') return false;
      }
    }
    if (ni >= n.size()) return false;
    if (c == '?') {
      if (n[ni] == '/') return false;
      decode(n, ni);
      ++pi;
    } else if (c == '[') {
      ++pi;
      char32_t ch = decode(n, ni);
      bool m;
      if (!parseClass(p, pi, ch, m) || !m) return false;
    } else {
      if (c == '\\') ++pi;
      if (p[pi] != n[ni]) return false;
      ++pi;
      ++ni;
    }
  }
  return ni == n.size();
}

// ---- wildmatch --------------------------------------------------------------

enum WildResult { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

bool posixClass(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

bool knownPosixClass(std::string_view name) {
  static const char* names[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                "lower", "print", "punct", "space", "upper", "xdigit"};
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
}

WildResult dowild(std::string_view p, std::string_view t, bool pathname) {
  std::size_t ti = 0;
  for (std::size_t pi = 0; pi < p.size(); ++pi) {
    unsigned char pc = static_cast<unsigned char>(p[pi]);
    if (ti >= t.size() && pc != '*') return kAbortAll;
    unsigned char tc = ti < t.size() ? static_cast<unsigned char>(t[ti]) : 0;
    switch (pc) {
      case '\\':
        if (++pi >= p.size()) return kAbortAll;
        pc = static_cast<unsigned char>(p[pi]);
        [[fallthrough]];
      default:
        if (tc != pc) return kNoMatch;
        ++ti;
        continue;
      case '?':
        if (pathname && tc == '/') return kNoMatch;
        ++ti;
        continue;
      case '*': {
        bool matchSlash = !pathname;
        std::size_t first = pi;
        if (pi + 1 < p.size() && p[pi + 1] == '*') {
          while (pi + 1 < p.size() && p[pi + 1] == '*') ++pi;
          std::size_t next = pi + 1;
          if (!pathname) {
            matchSlash = true;
          } else if ((first == 0 || p[first - 1] == '/') && (next == p.size() || p[next] == '/')) {
            // "**/" may also stand for no directory at all.
            if (next < p.size() && dowild(p.substr(next + 1), t.substr(ti), pathname) == kMatch) return kMatch;
            matchSlash = true;
          }
        }
        std::size_t next = pi + 1;
        if (next == p.size()) {
          if (!matchSlash && t.find('/', ti) != std::string_view::npos) return kAbortToStarStar;
          return kMatch;
        }
        if (!matchSlash && p[next] == '/') {
          std::size_t slash = t.find('/', ti);
          if (slash == std::string_view::npos) return kAbortAll;
          ti = slash;
          continue;
        }
        for (; ti < t.size(); ++ti) {
          WildResult m = dowild(p.substr(next), t.substr(ti), pathname);
          if (m != kNoMatch) {
            if (!matchSlash || m != kAbortToStarStar) return m;
          } else if (!matchSlash && t[ti] == '/') {
            return kAbortToStarStar;
          }
        }
        return kAbortAll;
      }
      case '[': {
        if (++pi >= p.size()) return kAbortAll;
        pc = static_cast<unsigned char>(p[pi]);
        bool negated = false;
        if (pc == '!' || pc == '^') {
          negated = true;
          if (++pi >= p.size()) return kAbortAll;
          pc = static_cast<unsigned char>(p[pi]);
        }
        unsigned char prev = 0;
        bool matched = false;
        while (true) {
          if (pc == '\\') {
            if (++pi >= p.size()) return kAbortAll;
            pc = static_cast<unsigned char>(p[pi]);
            if (tc == pc) matched = true;
          } else if (pc == '-' && prev && pi + 1 < p.size() && p[pi + 1] != ']') {
            pc = static_cast<unsigned char>(p[++pi]);
            if (pc == '\\') {
              if (++pi >= p.size()) return kAbortAll;
              pc = static_cast<unsigned char>(p[pi]);
            }
            if (tc <= pc && tc >= prev) matched = true;
            pc = 0;
          } else if (pc == '[' && pi + 1 < p.size() && p[pi + 1] == ':') {
            std::size_t close = p.find(']', pi + 2);
            if (close == std::string_view::npos) return kAbortAll;
            if (close == pi + 2 || p[close - 1] != ':') {
              // Not a "[:name:]" after all: a plain "[".
              if (tc == '[') matched = true;
            } else {
              std::string_view name = p.substr(pi + 2, close - pi - 3);
              if (!knownPosixClass(name)) return kAbortAll;
              if (posixClass(name, tc)) matched = true;
              pi = close;
              pc = 0;
            }
          } else if (tc == pc) {
            matched = true;
          }
          prev = pc;
          if (++pi >= p.size()) return kAbortAll;
          pc = static_cast<unsigned char>(p[pi]);
          if (pc == ']') break;
        }
        if (matched == negated || (pathname && tc == '/')) return kNoMatch;
        ++ti;
        continue;
      }
    }
  }
  return ti >= t.size() ? kMatch : kNoMatch;
}

std::string joinPath(std::span<const std::string> parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  if (Error e = validate(pattern)) return Fail(e);
  return matchName(pattern, name);
}

bool WildMatch(std::string_view pattern, std::string_view text, bool pathname) {
  return dowild(pattern, text, pathname) == kMatch;
}

std::optional<IgnorePattern> IgnorePattern::Parse(std::string_view line, std::vector<std::string> domain) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line[0] == '#') return std::nullopt;
  // Trailing blanks go unless escaped with a backslash.
  std::size_t end = line.size(), lastSpace = std::string_view::npos;
  for (std::size_t i = 0; i < end; ++i) {
    if (line[i] == ' ') {
      if (lastSpace == std::string_view::npos) lastSpace = i;
      continue;
    }
    lastSpace = std::string_view::npos;
    if (line[i] == '\\' && i + 1 < end) ++i;
  }
  if (lastSpace != std::string_view::npos) line = line.substr(0, lastSpace);
  if (line.empty()) return std::nullopt;

  IgnorePattern p;
  p.domain_ = std::move(domain);
  if (line[0] == '!') {
    p.negated_ = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    p.dirOnly_ = true;
    line.remove_suffix(1);
  }
  if (line.find('/') != std::string_view::npos) {
    p.anchored_ = true;
    if (line[0] == '/') line.remove_prefix(1);
  }
  if (line.empty()) return std::nullopt;
  p.pattern_ = std::string(line);
  return p;
}

IgnorePattern::Result IgnorePattern::Match(std::span<const std::string> path, bool isDir) const {
  if (path.size() <= domain_.size()) return Result::NoMatch;
  if (!std::equal(domain_.begin(), domain_.end(), path.begin())) return Result::NoMatch;
  if (dirOnly_ && !isDir) return Result::NoMatch;
  std::span<const std::string> rel = path.subspan(domain_.size());
  bool m = anchored_ ? WildMatch(pattern_, joinPath(rel)) : WildMatch(pattern_, rel.back());
  if (!m) return Result::NoMatch;
  return negated_ ? Result::Include : Result::Exclude;
}

namespace {

IgnorePattern::Result judge(std::span<const IgnorePattern> patterns, std::span<const std::string> path, bool isDir) {
  for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
    IgnorePattern::Result r = it->Match(path, isDir);
    if (r != IgnorePattern::Result::NoMatch) return r;
  }
  return IgnorePattern::Result::NoMatch;
}

bool ignored(std::span<const IgnorePattern> patterns, std::span<const std::string> path, bool isDir) {
  for (std::size_t n = 1; n < path.size(); ++n) {
    if (judge(patterns, path.first(n), true) == IgnorePattern::Result::Exclude) return true;
  }
  return !path.empty() && judge(patterns, path, isDir) == IgnorePattern::Result::Exclude;
}

}  // namespace

bool IgnoreMatcher::Match(std::span<const std::string> path, bool isDir) const {
  return ignored(patterns_, path, isDir);
}

namespace {

namespace fs = std::filesystem;

// Adds the patterns of one file; a missing file adds none.
Error readIgnoreFile(const fs::path& file, const std::vector<std::string>& domain, std::vector<IgnorePattern>& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return {};
    return PathError("open", file.string(), errno);
  }
  std::string line;
  while (std::getline(in, line)) {
    if (auto p = IgnorePattern::Parse(line, domain)) out.push_back(std::move(*p));
  }
  if (in.bad()) return Error::New("read " + file.string() + ": input/output error");
  return {};
}

Error readTree(const fs::path& dir, std::vector<std::string>& domain, std::vector<IgnorePattern>& out) {
  if (Error e = readIgnoreFile(dir / ".gitignore", domain, out)) return e;
  std::error_code ec;
  std::vector<std::string> subdirs;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) subdirs.push_back(it->path().filename().string());
  }
  if (ec) return Error::New("open " + dir.string() + ": " + ec.message());
  std::sort(subdirs.begin(), subdirs.end());
  for (const std::string& name : subdirs) {
    if (name == ".git") continue;
    domain.push_back(name);
    Error e;
    if (!ignored(out, domain, true)) e = readTree(dir / name, domain, out);
    domain.pop_back();
    if (e) return e;
  }
  return {};
}

}  // namespace

Error ReadIgnoreFiles(const std::string& root, std::vector<IgnorePattern>& out) {
  if (Error e = readIgnoreFile(fs::path(root) / ".git" / "info" / "exclude", {}, out)) return e;
  std::vector<std::string> domain;
  return readTree(fs::path(root), domain, out);
}

}  // namespace vellicor::support::glob
