/*
 * Tests LookPath2 against a temporary tree of three directories, taking the search path from a
 * map-backed Env rather than the process environment. The fixture rebuilds the tree for each test.
 * The tree holds files of different modes, a directory named like a program and a symlink, so each
 * case shows which candidate the search skips and why. The tests cover the order of PATH entries,
 * the errors for bare and slashed names, and that the current directory is searched only through
 * an empty PATH entry.
 */
#include "engine/pkg/lookpath/lookpath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "tests/fixtures/temp_dir.h"

namespace vellicor::lookpath {
namespace {

namespace fs = std::filesystem;

// An absent variable reads as empty, and LookPath2 treats an empty PATH as nothing to search.
struct MapEnv : Env {
  std::map<std::string, std::string> vars;
  std::string Getenv(std::string_view name) const override {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? "" : it->second;
  }
};

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // a, b and c become the PATH entries in that order; a holds only non-matches, so a search must
    // pass over it to reach b.
    for (auto d : {"a", "b", "c"}) fs::create_directories(root / d);
    file("a/data", 0644);
    fs::create_directories(root / "a/prog");  // a directory never counts
    file("b/prog", 0755);
    // Unlike a/data, this one is executable, so "data" resolves to b.
    file("b/data", 0755);
    file("c/onlyhere", 0700);
    // A symlink to an executable counts, because the check uses stat, which follows the link; the
    // result keeps the link's own path.
    fs::create_symlink(root / "b/prog", root / "c/link");
  }
  void file(const std::string& rel, fs::perms mode) { testfixtures::WriteFile(root / rel, "#!/bin/sh\n", mode); }
  // Lets octal literals such as 0755 be passed without a cast at each call.
  void file(const std::string& rel, int mode) { file(rel, static_cast<fs::perms>(mode)); }
  std::string dir(const char* d) { return (root / d).string(); }
  testfixtures::TempDir tmp{"lookpath_test"};
  fs::path root = tmp.path();
};

TEST_F(LookPathTest, SearchesThePathOfTheGivenEnvironment) {
  MapEnv env;
  // The trailing "/" on b checks that a slash is appended only when missing, so the expected
  // result is dir("b") + "/prog" with no doubled slash.
  env.vars["PATH"] = dir("a") + ":" + dir("b") + "/:" + dir("c");
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"prog", dir("b") + "/prog"},  // a/prog is a directory
      {"data", dir("b") + "/data"},  // a/data is not executable
      {"onlyhere", dir("c") + "/onlyhere"},
      {"link", dir("c") + "/link"},
  };
  for (const Case& c : cases) {
    auto r = LookPath2(c.name, env);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(LookPathTest, NotFoundAndPathErrors) {
  MapEnv env;
  env.vars["PATH"] = dir("a");
  auto r = LookPath2("prog", env);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "executable file not found in $PATH");
  ASSERT_NE(support::As<Error>(r.error()), nullptr);
  EXPECT_EQ(support::As<Error>(r.error())->Name, "prog");
  EXPECT_TRUE(support::Is(r.error(), ErrNotFound()));

  // Names with a slash are checked, never searched.
  EXPECT_EQ(LookPath2(dir("b") + "/prog", env).value_or(""), dir("b") + "/prog");
  auto missing = LookPath2(dir("a") + "/none", env);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "stat " + dir("a") + "/none: no such file or directory");
  // a/prog is a directory, so executableErrno returns -1 and the text is the same "permission
  // denied" as for the non-executable a/data.
  EXPECT_EQ(LookPath2(dir("a") + "/prog", env).error().Message(), "permission denied");
  EXPECT_EQ(LookPath2(dir("a") + "/data", env).error().Message(), "permission denied");
  // A relative slashed name is checked against the process's current directory, not root, so stat
  // fails.
  EXPECT_FALSE(LookPath2("b/prog", env).has_value());  // relative to the runner's directory
}

TEST_F(LookPathTest, CurrentDirectoryOnlyThroughAnEmptyEntry) {
  fs::path old = fs::current_path();
  // Changes the process's working directory; it is set back before any check runs.
  fs::current_path(root / "b");
  MapEnv env;
  auto none = LookPath2("prog", env);  // no PATH: nothing is searched, not even "."
  env.vars["PATH"] = dir("a") + ":";
  // "a:" splits into a and an empty entry that becomes "."; a/prog is a directory, so the hit is
  // the relative "./prog" exactly as built.
  auto dot = LookPath2("prog", env);
  fs::current_path(old);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(dot.value_or(""), "./prog");
}

}  // namespace
}  // namespace vellicor::lookpath
