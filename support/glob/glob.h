// Pattern matching on paths: shell-style globs of single names ("*", "?",
// "[...]"), git's wildmatch, and gitignore rules (negation, directory-only
// patterns, anchoring, "**", character classes).
// Patterns are immutable once made: any thread may match with them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors/errors.h"

namespace vellicor::support::glob {

// "syntax error in pattern"
extern const ErrorKind BadPattern;

// Shell-style match of a whole "/"-separated name: "*" is any run of
// characters other than "/", "?" one character other than "/", "[...]" a
// class ("[^...]" negated, "a-z" ranges) and "\" escapes the next character.
// A malformed pattern is an error even when the name does not match.
Result<bool> Match(std::string_view pattern, std::string_view name);

// git's wildmatch. With `pathname`, "*", "?" and classes never match "/",
// and "**" between slashes (or at either end) matches any number of whole
// directories; without it "*" matches "/" too. Classes take "!" or "^" for
// negation and POSIX names such as "[:alpha:]". A malformed pattern matches
// nothing.
bool WildMatch(std::string_view pattern, std::string_view text, bool pathname = true);

// One line of a gitignore file.
class IgnorePattern {
 public:
  enum class Result { NoMatch, Exclude, Include };

  // Parses a line of the ignore file of the directory `domain` (its path
  // components below the root of the tree). Blank lines and comments give
  // none. Trailing blanks are dropped unless escaped, a trailing carriage
  // return too.
  static std::optional<IgnorePattern> Parse(std::string_view line, std::vector<std::string> domain = {});

  // How this pattern alone judges the path (components below the root).
  Result Match(std::span<const std::string> path, bool isDir) const;

  bool Negated() const { return negated_; }
  bool DirOnly() const { return dirOnly_; }
  bool Anchored() const { return anchored_; }
  const std::string& Pattern() const { return pattern_; }
  const std::vector<std::string>& Domain() const { return domain_; }

 private:
  std::string pattern_;
  std::vector<std::string> domain_;
  bool negated_ = false;
  bool dirOnly_ = false;
  bool anchored_ = false;
};

// An ordered list of ignore patterns with git's verdict on a path.
class IgnoreMatcher {
 public:
  IgnoreMatcher() = default;
  explicit IgnoreMatcher(std::vector<IgnorePattern> patterns) : patterns_(std::move(patterns)) {}

  void Add(IgnorePattern p) { patterns_.push_back(std::move(p)); }
  bool Empty() const { return patterns_.empty(); }
  const std::vector<IgnorePattern>& Patterns() const { return patterns_; }

  // True when git ignores the path (components below the root): the last
  // matching pattern decides, and nothing under an ignored directory can be
  // taken back in.
  bool Match(std::span<const std::string> path, bool isDir) const;

 private:
  std::vector<IgnorePattern> patterns_;
};

// Reads root/.git/info/exclude, then every ".gitignore" of the tree below
// root, each with its directory as domain; ".git" directories and ignored
// directories are not entered. On an error, `out` keeps the patterns read
// until then.
Error ReadIgnoreFiles(const std::string& root, std::vector<IgnorePattern>& out);

}  // namespace vellicor::support::glob
