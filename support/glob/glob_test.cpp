/*
 * Checks the glob functions against tables of expected results: shell-style Match, including
 * malformed patterns that must fail with BadPattern; WildMatch with and without pathname; and how
 * IgnorePattern::Parse splits a line into flags and pattern. One test builds a temporary git
 * repository with ignore files at several levels and in .git/info/exclude. It asks git
 * check-ignore for its verdict on every file and parent directory, and requires IgnoreMatcher over
 * ReadIgnoreFiles to agree. Further tests cover star-heavy patterns, checking results only, and
 * the forms of "**".
 */
#include "support/glob/glob.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/process/process.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::support::glob {
namespace {

namespace fs = std::filesystem;

TEST(Match, ShellStyleNames) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    // When bad is set the call must return an error and match is not looked at; most rows leave it
    // false.
    bool bad = false;
  };
  // The malformed rows follow parseClass: a class needs one member before "]", and an unescaped
  // "-" or "]" cannot be a bound. So "[]a]", "[-]", "[x-]" and "[a-b-c]" fail, as does a lone
  // backslash. "x*[" fails although "y" could never match, because validate runs before matching.
  const Case cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*", "ab/c", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abe", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b",
       "a\xe2\x98\xba"
       "b",
       true},
      {"a[^a]b",
       "a\xe2\x98\xba"
       "b",
       true},
      {"/data/*", "/data/x", true},
      {"/data/*", "/data/x/y", false},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"a[", "x", false, true},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"\\", "a", false, true},
      {"[a-b-c]", "a", false, true},
      {"x*[", "y", false, true},
  };
  for (const Case& c : cases) {
    // Match yields a value only for a well-formed pattern, so has_value separates the two kinds of
    // row.
    auto r = Match(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(r.has_value()) << c.pattern;
      EXPECT_TRUE(Is(r.error(), BadPattern));
      EXPECT_EQ(r.error().Message(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(r.has_value()) << c.pattern;
      EXPECT_EQ(*r, c.match) << c.pattern << " ~ " << c.name;
    }
  }
}

TEST(WildMatch, GitSemantics) {
  struct Case {
    const char* pattern;
    const char* text;
    bool pathname;
    bool match;
  };
  const Case cases[] = {
      {"foo", "foo", true, true},
      {"**/foo", "foo", true, true},
      {"**/foo", "x/y/foo", true, true},
      {"foo/**/bar", "foo/bar", true, true},
      {"foo/**/bar", "foo/a/b/bar", true, true},
      {"foo/**", "foo", true, false},
      {"foo/**", "foo/a/b", true, true},
      {"foo**bar", "foo/bar", true, false},
      {"*", "a/b", true, false},
      {"*", "a/b", false, true},
      {"a/*/c", "a/b/x/c", true, false},
      {"a/*/c", "a/b/x/c", false, true},
      {"[[:alpha:]]x", "ax", true, true},
      {"[[:digit:]]x", "ax", true, false},
      {"[!a]x", "bx", true, true},
      {"[^a]x", "ax", true, false},
      {"a[]]b", "a]b", true, true},
      {"a[]-]b", "a-b", true, true},
      {"[a-c]", "b", true, true},
      {"\\*", "*", true, true},
      {"a[/]b", "a/b", true, false},
      {"[[:bogus:]]", "a", true, false},
      {"a?c", "a/c", true, false},
      {"dir/a[1]/**", "dir/a1/x", false, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WildMatch(c.pattern, c.text, c.pathname), c.match) << c.pattern << " ~ " << c.text;
}

TEST(IgnorePattern, Parsing) {
  EXPECT_FALSE(IgnorePattern::Parse(""));
  EXPECT_FALSE(IgnorePattern::Parse("# note"));
  EXPECT_FALSE(IgnorePattern::Parse("   "));
  // The carriage return and trailing blanks go first. Then "!" sets Negated, the final "/" sets
  // DirOnly, and the remaining "/" makes it Anchored; its leading slash is stripped, leaving
  // "build".
  auto p = IgnorePattern::Parse("!/build/  \r");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Negated());
  EXPECT_TRUE(p->DirOnly());
  EXPECT_TRUE(p->Anchored());
  EXPECT_EQ(p->Pattern(), "build");
  EXPECT_EQ(IgnorePattern::Parse("trail\\ ")->Pattern(), "trail\\ ");
}

// Turns "a/b/c" into {"a","b","c"}, the component form that IgnoreMatcher::Match takes.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream ss(path);
  for (std::string part; std::getline(ss, part, '/');) out.push_back(part);
  return out;
}

// The matcher must agree with git itself on a tree with ignore files at
// several levels and in .git/info/exclude.
TEST(IgnoreMatcher, AgreesWithGitCheckIgnore) {
  testfixtures::TempDir tmp("glob_test");
  const fs::path& root = tmp.path();
  auto write = [&](const std::string& rel, const std::string& body = "") { tmp.Write(rel, body); };
  // Runs git in the repository root with the given arguments, feeding input on stdin.
  auto git = [&](std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), "git");
    return process::Capture(
        Context::Background(),
        process::Command{.Path = "git", .SearchPath = true, .Args = args, .Dir = root.string(), .Stdin = input});
  };
  ASSERT_FALSE(git({"init", "-q"}).Err);
  // Each line exercises one rule: comments, negation, directory-only, anchoring, patterns with a
  // slash, "**", an escaped "#", an escaped trailing blank, classes, and re-including a file under
  // an excluded directory.
  write(".gitignore", "# comment\n*.log\n!keep.log\nbuild/\n/top.txt\ndoc/*.md\n**/tmp\na/**/z\n\\#hash\ntrail\\ \n"
                      "[Cc]ache?\nnested/inner/\n!nested/inner/back.txt\n");
  write("pkg/.gitignore", "*.o\n/only.txt\n!important.o\n");
  write(".git/info/exclude", "secret*\n");
  const std::vector<std::string> files = {"a.log",
                                          "keep.log",
                                          "dir/b.log",
                                          "dir/keep.log",
                                          "build/out.bin",
                                          "dir/build/x",
                                          "other/build",
                                          "top.txt",
                                          "dir/top.txt",
                                          "doc/r.md",
                                          "doc/sub/r.md",
                                          "x/tmp/f",
                                          "tmp/f",
                                          "a/z",
                                          "a/b/c/z",
                                          "#hash",
                                          "trail ",
                                          "pkg/a.o",
                                          "pkg/important.o",
                                          "pkg/only.txt",
                                          "pkg/deep/only.txt",
                                          "pkg/deep/b.o",
                                          "secret.txt",
                                          "dir/secret2",
                                          "normal.txt",
                                          "cache1",
                                          "Cachex/f",
                                          "nested/inner/back.txt",
                                          "nested/keep"};
  for (const auto& f : files) write(f);
  std::set<std::string> all(files.begin(), files.end());
  // Parent directories are judged too: "a/b/c/z" also adds "a/b/c", "a/b" and "a".
  for (const auto& f : files)
    for (auto p = fs::path(f).parent_path(); !p.empty(); p = p.parent_path()) all.insert(p.string());

  std::string input;
  for (const auto& p : all) input += p + "\n";
  // With --no-index git judges by the ignore rules alone, reading one path per line and printing
  // those it ignores.
  process::Captured out = git({"check-ignore", "--no-index", "--stdin"}, input);
  std::set<std::string> gitIgnored;
  std::stringstream ss(out.Stdout);
  for (std::string line; std::getline(ss, line);) gitIgnored.insert(line);
  // An empty result most likely means git itself failed, so its stderr is shown.
  ASSERT_FALSE(gitIgnored.empty()) << out.Stderr;

  std::vector<IgnorePattern> patterns;
  ASSERT_FALSE(ReadIgnoreFiles(root.string(), patterns));
  IgnoreMatcher m(patterns);
  for (const auto& p : all) {
    // Directory-only patterns such as "build/" depend on this flag, so it comes from the real
    // tree.
    bool isDir = fs::is_directory(root / p);
    EXPECT_EQ(m.Match(split(p), isDir), gitIgnored.count(p) == 1) << p;
  }
}

// Patterns that took exponential time with a backtracking matcher; only
// the results are checked here, the time is in glob_bench.
TEST(Glob, ManyStarsMatchWithoutBlowUp) {
  std::string deep = "a/a/a/a/a/a/a/a/a/a";  // ten levels
  std::string stars;
  for (int i = 0; i < 40; ++i) stars += "**/";
  EXPECT_TRUE(WildMatch(stars + "a", deep));
  EXPECT_FALSE(WildMatch(stars + "b", deep));
  EXPECT_FALSE(WildMatch(stars + "a/b", deep));
  auto ignore = IgnorePattern::Parse(stars + "b");
  ASSERT_TRUE(ignore);
  std::vector<std::string> path(10, "a");
  // The pattern contains "/", so it is anchored and matched against the joined path "a/a/.../a",
  // which never ends in "b".
  EXPECT_EQ(ignore->Match(path, false), IgnorePattern::Result::NoMatch);

  std::string name(60, 'a'), starry;
  for (int i = 0; i < 30; ++i) starry += "a*";
  // Thirty "a*" need at least thirty "a"s; sixty are enough. An added "b" can never match, in
  // shell or wildmatch mode.
  EXPECT_TRUE(*Match(starry, name));
  EXPECT_FALSE(*Match(starry + "b", name));
  EXPECT_FALSE(WildMatch(starry + "b", name, false));
  EXPECT_FALSE(WildMatch(starry + "b", name));
}

TEST(Glob, DoubleStarForms) {
  struct Case {
    std::string pattern, path;
    bool want;
  };
  const std::vector<Case> cases = {
      {"**/x", "x", true},          {"**/x", "a/b/x", true},  {"a/**/x", "a/x", true},     {"a/**/x", "a/b/c/x", true},
      {"a/**/x", "ab/x", false},    {"a/**", "a/b/c", true},  {"a/**", "a", false},        {"a**/x", "ab/x", true},
      {"a**/x", "a/b/x", false},    {"**", "a/b", true},      {"a/*/x", "a/b/c/x", false}, {"**/**/x", "x", true},
      {"a/**/**/x", "a/b/x", true}, {"[!a]/**", "b/c", true}, {"[!a]/**", "/c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WildMatch(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
}

}  // namespace
}  // namespace vellicor::support::glob
