#include "engine/pkg/container/host_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/pkg/container/host_path_testing.h"

namespace vellicor::container {
namespace {

TEST(ResolveHostPath, FollowsEveryLinkAsTheKernelDoes) {
  LinkTree t;
  const std::string& s = t.share;
  struct Case {
    std::string path;
    std::string want;  // empty: an error
  } cases[] = {
      {s + "/real/f", s + "/real/f"},
      {s + "//real/./f/", s + "/real/f"},
      {s + "/in/f", s + "/real/f"},                      // inside to inside, relative
      {s + "/inabs", s + "/real"},                       // inside to inside, absolute
      {s + "/esc", t.outside},                           // inside to outside
      {s + "/up", t.outside},                            // climbing out
      {s + "/esc/secret", t.outside + "/secret"},        // a link in a middle part
      {s + "/real/back/secret", t.outside + "/secret"},  // a link to a link out
      {s + "/dangling", t.outside + "/new"},             // a link to what does not exist yet
      {s + "/dangling/a/b", t.outside + "/new/a/b"},
      {s + "/missing/a", s + "/missing/a"},  // kept as written: the engine makes it
      {s + "/chain1/f", s + "/real/f"},
      {s + "/dotdot/esc", t.outside},  // ".." from where the link led
      {s + "/in/../esc", t.outside},
      {s + "/real/../in", s + "/real"},
      {s + "/root/etc", "/etc"},
      {"/", "/"},
      {s + "/loop1", ""},                  // too many links
      {s + "/file/x", ""},                 // more after a file
      {s + "/missing/../esc", ""},         // ".." after a part that does not exist
      {"share/real", ""},                  // not absolute
      {"/" + std::string(5000, 'a'), ""},  // longer than the system takes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ResolveHostPath(c.path);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_NE(ResolveHostPath(s + "/loop1").error().Message().find("too many levels of symbolic links"),
            std::string::npos);
}

TEST(ResolveHostPath, FollowsLinksOnlyWhereAsked) {
  LinkTree t;
  std::vector<std::string> asked;
  auto none = ResolveHostPathIf(t.share + "/in/f", [&](const std::string& folder) {
    asked.push_back(folder);
    return false;
  });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(asked, std::vector<std::string>{t.share});
  auto plain = ResolveHostPathIf(t.share + "/real/f", [](const std::string&) { return false; });
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ(**plain, t.share + "/real/f");
}

// The descriptor names what the path named when it was opened: a part that
// is a link then is refused, a part made a link afterwards changes nothing.
TEST(OpenResolvedHostPath, HoldsWhatThePathNamedWhenOpened) {
  LinkTree t;
  const std::string& s = t.share;
  t.tmp.Write("share/a/b/c/mark", "inside");
  const std::vector<std::string> parts = {s + "/a", s + "/a/b", s + "/a/b/c"};
  auto inode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto want = inode(s + "/a/b/c");
  for (const auto& part : parts) {
    SCOPED_TRACE(part);
    auto held = OpenResolvedHostPath(s + "/a/b/c", false);
    ASSERT_TRUE(held) << held.error().Message();
    // Swapped for a link out once opened: the descriptor keeps the folder.
    std::filesystem::rename(part, part + ".moved");
    std::filesystem::create_symlink(t.outside, part);
    struct stat st {};
    ASSERT_EQ(::fstat(held->get(), &st), 0);
    EXPECT_EQ(st.st_ino, want);
    const std::string viaFd = "/proc/self/fd/" + std::to_string(held->get()) + "/mark";
    std::ifstream in(viaFd);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "inside");
    // A link in its place when opened is refused.
    auto refused = OpenResolvedHostPath(s + "/a/b/c", false);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("\"" + part + "\" is now a link"), std::string::npos)
        << refused.error().Message();
    std::filesystem::remove(part);
    std::filesystem::rename(part + ".moved", part);
  }
  struct Case {
    std::string path;
    bool makeMissing;
    std::string error;  // empty: opened
  } cases[] = {
      {s + "/a/new/er", true, ""},
      {s + "/a/none", false, "no such file or directory"},
      {s + "/real/f", false, ""},
      {s + "/real/f/x", true, "not a directory"},
      {s + "/in", false, "is now a link"},
      {s + "/a/../a", false, "is not a clean path"},
      {s + std::string("/a\0/b", 5), false, "holds a NUL byte"},
      {"a/b", false, "is not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = OpenResolvedHostPath(c.path, c.makeMissing);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(s + "/a/new/er"));
  EXPECT_FALSE(ResolveHostPath(s + std::string("/real\0/x", 8)));
}

}  // namespace
}  // namespace vellicor::container
