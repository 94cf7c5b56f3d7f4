#include "internal/pkg/ver/ver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process/process.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::ver {
namespace {

namespace fs = std::filesystem;
namespace process = support::process;

// Runs a program to its end; its standard output without the last newline.
std::string run(const std::vector<std::string>& args, const std::string& dir = "") {
  auto out =
      process::Capture(support::Context::Background(), {.Path = args[0], .SearchPath = true, .Args = args, .Dir = dir});
  EXPECT_FALSE(out.Err) << args[0] << " " << args[1] << ": " << out.Err.Message() << "\n" << out.Stderr;
  if (out.Stdout.ends_with('\n')) out.Stdout.pop_back();
  return out.Stdout;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Version, IsTheSettingOrTheRevisionBuilt) {
  if (std::string(VELLICOR_VERSION_OVERRIDE) != "") {
    EXPECT_EQ(Version(), VELLICOR_VERSION_OVERRIDE);
    return;
  }
  if (!fs::exists(fs::path(VELLICOR_SOURCE_DIR) / ".git")) GTEST_SKIP() << "the sources are no git checkout";
  // The revision built names a commit of the sources (HEAD, unless commits
  // were made since the build).
  ASSERT_FALSE(Version().empty());
  EXPECT_FALSE(run({"git", "rev-parse", "--verify", "--quiet", Version() + "^{commit}"}, VELLICOR_SOURCE_DIR).empty())
      << Version();
}

// The script the build runs each time: it follows the revision and leaves
// the header alone while the text stays the same.
TEST(Version, HeaderFollowsTheRevisionAndIsWrittenOnlyOnChange) {
  testfixtures::TempDir dir("ver-test");
  fs::create_directories(dir / "src");
  fs::path out = dir / "version_text.h";
  auto generate = [&](const std::string& version) {
    run({CMAKE_COMMAND_PATH, "-DVERSION=" + version, "-DGIT=git", "-DSOURCE_DIR=" + (dir / "src").string(),
         "-DOUT=" + out.string(), "-P", VELLICOR_SOURCE_DIR "/internal/pkg/ver/write_version.cmake"});
    return read(out);
  };
  auto define = [](const std::string& text) { return "#define VELLICOR_VERSION_TEXT \"" + text + "\"\n"; };
  auto commit = [&](const std::string& message) {
    run({"git", "-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-q", "--allow-empty", "-m", message},
        (dir / "src").string());
    return run({"git", "rev-parse", "--short", "HEAD"}, (dir / "src").string());
  };

  // No git checkout: empty.
  EXPECT_TRUE(generate("").ends_with(define(""))) << read(out);

  run({"git", "init", "-q"}, (dir / "src").string());
  std::string first = commit("one");
  EXPECT_TRUE(generate("").ends_with(define(first))) << read(out);

  // Unchanged text: the file is not touched.
  auto old = fs::last_write_time(out);
  fs::last_write_time(out, old - std::chrono::hours(1));
  auto before = fs::last_write_time(out);
  (void)generate("");
  EXPECT_EQ(fs::last_write_time(out), before);

  std::string second = commit("two");
  ASSERT_NE(first, second);
  EXPECT_TRUE(generate("").ends_with(define(second))) << read(out);
  EXPECT_NE(fs::last_write_time(out), before);

  // The setting wins; quotes are escaped.
  EXPECT_TRUE(generate("1.2 \"rc\"").ends_with(define("1.2 \\\"rc\\\""))) << read(out);
}

}  // namespace
}  // namespace vellicor::ver
