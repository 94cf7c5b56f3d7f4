#include "engine/pkg/container/host_path.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vellicor::container
