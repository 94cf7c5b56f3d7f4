/*
 * Table tests of label parsing and of the Labels helpers. They cover the fields of each accepted
 * form, the exact error text for rejected schemas, the platform chosen for runs-on lists, and the
 * names and texts a list gives back. mustParse builds the Labels that the later tests use.
 */
#include "internal/pkg/labels/labels.h"

#include <gtest/gtest.h>

namespace vellicor::labels {
namespace {

// A text that Parse rejects fails the test but is skipped, so the other texts still make up the
// list.
Labels mustParse(const std::vector<std::string>& texts) {
  Labels ls;
  for (const auto& t : texts) {
    auto l = Parse(t);
    EXPECT_TRUE(l.has_value()) << t;
    if (l) ls.push_back(*l);
  }
  return ls;
}

TEST(Parse, Forms) {
  struct Case {
    std::string text;
    Label want;
  };
  // Only the first two colons split the text, so later colons stay in the argument; an empty text
  // or an empty name is still accepted.
  const Case cases[] = {
      {"ubuntu-latest:docker://node:16-bullseye", {"ubuntu-latest", "docker", "//node:16-bullseye"}},
      {"linux", {"linux", "host", ""}},
      {"linux:host", {"linux", "host", ""}},
      {"mac:host:extra:x", {"mac", "host", "extra:x"}},
      {"x:docker:", {"x", "docker", ""}},
      {"", {"", "host", ""}},
      {":docker://img", {"", "docker", "//img"}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Parse, UnsupportedSchema) {
  // The schema is compared case by case and an empty one is rejected, so a trailing colon after
  // the name fails.
  const std::pair<std::string, std::string> cases[] = {
      {"linux:Host", "unsupported schema: Host"},
      {"linux:", "unsupported schema: "},
      {"a:vm:img", "unsupported schema: vm"},
      {"a::b", "unsupported schema: "},
  };
  for (const auto& [text, msg] : cases) {
    auto got = Parse(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), msg);
  }
}

TEST(Labels, PickPlatform) {
  struct Case {
    std::vector<std::string> labels;
    std::vector<std::string> runsOn;
    std::string want;
  };
  // PickPlatform returns the label of the first runs-on word that names one. A later label of the
  // same name replaces an earlier one, names match case by case, and no match or an empty list
  // gives DefaultImage.
  const Case cases[] = {
      {{"ubuntu-latest:docker://node:16-bullseye"}, {"ubuntu-latest"}, "node:16-bullseye"},
      {{"u:docker:node:16"}, {"u"}, "node:16"},
      {{"u:docker:////img"}, {"u"}, "//img"},
      {{"a:host", "a:docker://img"}, {"a"}, "img"},
      {{"a:docker://img", "a:host"}, {"a"}, "-self-hosted"},
      {{"linux:host"}, {"self-hosted", "linux"}, "-self-hosted"},
      {{"linux:host", "x:docker://img"}, {"x", "linux"}, "img"},
      {{"linux:host"}, {"windows"}, "pondweld/runner-images:ubuntu-latest"},
      {{"linux:host"}, {"Linux"}, "pondweld/runner-images:ubuntu-latest"},
      {{"linux:host"}, {}, "pondweld/runner-images:ubuntu-latest"},
      {{}, {"linux"}, "pondweld/runner-images:ubuntu-latest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mustParse(c.labels).PickPlatform(c.runsOn), c.want)
        << ::testing::PrintToString(c.labels) << " " << ::testing::PrintToString(c.runsOn);
  }
}

TEST(Labels, RequireDockerNamesAndStrings) {
  Labels ls = mustParse({"x:docker://img", "linux", "m:host:arg"});
  EXPECT_TRUE(ls.RequireDocker());
  EXPECT_EQ(ls.Names(), (std::vector<std::string>{"x", "linux", "m"}));
  EXPECT_EQ(ls.ToStrings(), (std::vector<std::string>{"x:docker://img", "linux:host", "m:host:arg"}));

  EXPECT_FALSE(mustParse({"linux", "mac:host"}).RequireDocker());
  EXPECT_FALSE(Labels{}.RequireDocker());
  EXPECT_TRUE(Labels{}.Names().empty());
  EXPECT_TRUE(Labels{}.ToStrings().empty());

  // A label built without a schema never writes its argument alone.
  Labels bare{Label{"n", "", "arg"}};
  EXPECT_EQ(bare.ToStrings(), std::vector<std::string>{"n"});
}

}  // namespace
}  // namespace vellicor::labels
