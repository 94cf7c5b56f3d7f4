#include "support/glob/glob.h"

#include <algorithm>
#include <bitset>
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

// ---- matching without backtracking -----------------------------------------

// A pattern compiled into a sequence of steps. Matching keeps the set of
// steps reached at each text position (a position set), so it never costs
// more than the pattern's length times the text's, whatever the stars.
struct Step {
  enum Kind : unsigned char { Byte, One, Class, Star, Skip } kind = Byte;
  unsigned char byte = 0;  // Byte
  bool slash = false;      // One, Class, Star: whether "/" may be taken
  // Class: of a shell pattern, its text in the pattern; of wildmatch, `from`
  // indexes the byte sets. Skip: `skip` - 1 steps that may be left out.
  std::size_t from = 0, to = 0, skip = 0;
};

// The steps reached at one text position, as a list (in the order they
// were reached) and a mark per step, so that a position costs as much as
// the steps it holds and not the whole pattern.
class StepSet {
 public:
  explicit StepSet(std::size_t n) : in_(n + 1, 0) {}
  void add(std::size_t k) {
    if (in_[k]) return;
    in_[k] = 1;
    list_.push_back(k);
  }
  bool has(std::size_t k) const { return in_[k] != 0; }
  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }
  std::size_t operator[](std::size_t i) const { return list_[i]; }
  void clear() {
    for (std::size_t k : list_) in_[k] = 0;
    list_.clear();
  }

 private:
  std::vector<char> in_;
  std::vector<std::size_t> list_;
};

// Runs the steps over the text. `width(step, at)` gives how many bytes a
// One or Class step takes at text position `at`, 0 when it does not match.
// Each text position costs the number of steps reached there: a pattern
// without stars reaches one step at a time, so it matches in linear time.
template <typename Width>
bool run(const std::vector<Step>& steps, std::string_view t, Width width) {
  constexpr std::size_t ring = 5;  // one step takes at most 4 bytes
  const std::size_t n = steps.size();
  std::vector<StepSet> reached(ring, StepSet(n));
  reached[0].add(0);
  for (std::size_t i = 0;; ++i) {
    StepSet& cur = reached[i % ring];
    // Steps that take no text lead only forward; the list grows as it is read.
    for (std::size_t j = 0; j < cur.size(); ++j) {
      std::size_t k = cur[j];
      if (k == n) continue;
      if (steps[k].kind == Step::Star) cur.add(k + 1);
      if (steps[k].kind == Step::Skip) {
        cur.add(k + 1);
        cur.add(k + steps[k].skip);
      }
    }
    if (i == t.size()) return cur.has(n);
    if (cur.empty()) {
      bool ahead = false;
      for (std::size_t d = 1; d < ring && !ahead; ++d) ahead = !reached[(i + d) % ring].empty();
      if (!ahead) return false;
    }
    for (std::size_t j = 0; j < cur.size(); ++j) {
      std::size_t k = cur[j];
      if (k == n) continue;
      const Step& s = steps[k];
      if (s.kind == Step::Star) {
        if (s.slash || t[i] != '/') reached[(i + 1) % ring].add(k);
      } else if (s.kind == Step::Byte) {
        if (static_cast<unsigned char>(t[i]) == s.byte) reached[(i + 1) % ring].add(k + 1);
      } else if (s.kind != Step::Skip) {
        if (std::size_t w = width(s, i)) reached[(i + w) % ring].add(k + 1);
      }
    }
    cur.clear();
  }
}

// ---- shell-style names ------------------------------------------------------

// Compiles a pattern that validate accepted.
std::vector<Step> compileName(std::string_view p) {
  std::vector<Step> steps;
  steps.reserve(p.size());
  for (std::size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '*') {
      while (i < p.size() && p[i] == '*') ++i;
      steps.push_back({.kind = Step::Star});
    } else if (c == '?') {
      steps.push_back({.kind = Step::One});
      ++i;
    } else if (c == '[') {
      Step s{.kind = Step::Class, .from = ++i};
      bool m;
      (void)parseClass(p, i, 0, m);  // validated: it parses
      s.to = i;
      steps.push_back(s);
    } else {
      if (c == '\\') ++i;
      steps.push_back({.kind = Step::Byte, .byte = static_cast<unsigned char>(p[i])});
      ++i;
    }
  }
  return steps;
}

bool matchName(std::string_view p, std::string_view n) {
  return run(compileName(p), n, [&](const Step& s, std::size_t at) -> std::size_t {
    std::size_t end = at;
    if (s.kind == Step::One) {
      if (n[at] == '/') return 0;
      decode(n, end);
      return end - at;
    }
    char32_t ch = decode(n, end);
    std::size_t from = s.from;
    bool m = false;
    if (!parseClass(p.substr(0, s.to), from, ch, m) || !m) return 0;
    return end - at;
  });
}

// ---- wildmatch --------------------------------------------------------------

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

// Reads the class after "[" at p[i] into a set of bytes; leaves i on its
// "]". False when the class is malformed.
bool wildClass(std::string_view p, std::size_t& i, bool pathname, std::bitset<256>& set) {
  if (++i >= p.size()) return false;
  auto pc = static_cast<unsigned char>(p[i]);
  bool negated = false;
  if (pc == '!' || pc == '^') {
    negated = true;
    if (++i >= p.size()) return false;
    pc = static_cast<unsigned char>(p[i]);
  }
  unsigned char prev = 0;
  while (true) {
    if (pc == '\\') {
      if (++i >= p.size()) return false;
      pc = static_cast<unsigned char>(p[i]);
      set.set(pc);
    } else if (pc == '-' && prev && i + 1 < p.size() && p[i + 1] != ']') {
      pc = static_cast<unsigned char>(p[++i]);
      if (pc == '\\') {
        if (++i >= p.size()) return false;
        pc = static_cast<unsigned char>(p[i]);
      }
      for (unsigned c = prev; c <= pc; ++c) set.set(c);
      pc = 0;
    } else if (pc == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      std::size_t close = p.find(']', i + 2);
      if (close == std::string_view::npos) return false;
      if (close == i + 2 || p[close - 1] != ':') {
        // Not a "[:name:]" after all: a plain "[".
        set.set('[');
      } else {
        std::string_view name = p.substr(i + 2, close - i - 3);
        if (!knownPosixClass(name)) return false;
        for (unsigned c = 0; c < 256; ++c) {
          if (posixClass(name, static_cast<unsigned char>(c))) set.set(c);
        }
        i = close;
        pc = 0;
      }
    } else {
      set.set(pc);
    }
    prev = pc;
    if (++i >= p.size()) return false;
    pc = static_cast<unsigned char>(p[i]);
    if (pc == ']') break;
  }
  if (negated) set.flip();
  if (pathname) set.reset('/');
  return true;
}

// Compiles a wildmatch pattern; none when it is malformed (it then matches
// nothing). "**/" between slashes becomes an optional run of "any text,
// then /", so it also stands for no directory at all.
struct WildSteps {
  std::vector<Step> steps;
  std::vector<std::bitset<256>> sets;
};

std::optional<WildSteps> compileWild(std::string_view p, bool pathname) {
  WildSteps w;
  std::vector<Step>& steps = w.steps;
  steps.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    auto pc = static_cast<unsigned char>(p[i]);
    if (pc == '\\') {
      if (++i >= p.size()) return std::nullopt;
      steps.push_back({.kind = Step::Byte, .byte = static_cast<unsigned char>(p[i])});
    } else if (pc == '?') {
      steps.push_back({.kind = Step::One, .slash = !pathname});
    } else if (pc == '*') {
      std::size_t first = i;
      while (i + 1 < p.size() && p[i + 1] == '*') ++i;
      std::size_t next = i + 1;
      bool doubled = i > first;
      bool whole = (first == 0 || p[first - 1] == '/') && (next == p.size() || p[next] == '/');
      if (doubled && pathname && whole && next < p.size()) {
        steps.push_back({.kind = Step::Skip, .skip = 3});
        steps.push_back({.kind = Step::Star, .slash = true});
        steps.push_back({.kind = Step::Byte, .byte = '/'});
        i = next;
      } else {
        steps.push_back({.kind = Step::Star, .slash = !pathname || (doubled && whole)});
      }
    } else if (pc == '[') {
      steps.push_back({.kind = Step::Class, .from = w.sets.size()});
      if (!wildClass(p, i, pathname, w.sets.emplace_back())) return std::nullopt;
    } else {
      steps.push_back({.kind = Step::Byte, .byte = pc});
    }
  }
  return w;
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
  auto w = compileWild(pattern, pathname);
  if (!w) return false;
  return run(w->steps, text, [&](const Step& s, std::size_t at) -> std::size_t {
    if (s.kind == Step::One) return s.slash || text[at] != '/' ? 1 : 0;
    return w->sets[s.from].test(static_cast<unsigned char>(text[at])) ? 1 : 0;
  });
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
