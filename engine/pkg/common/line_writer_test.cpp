#include "engine/pkg/common/line_writer.h"

#include <gtest/gtest.h>

namespace vellicor::common {
namespace {

TEST(LineWriter, Table) {
  struct Case {
    std::vector<std::string> writes;
    bool flush;
    std::vector<std::string> want;
  } cases[] = {
      {{"a\nb"}, false, {"a\n"}},
      {{"a\nb", "c\n"}, false, {"a\n", "bc\n"}},
      {{""}, false, {}},
      {{"x\r\n"}, false, {"x\r\n"}},
      {{"one\ntwo\n\nthree"}, true, {"one\n", "two\n", "\n", "three"}},
      {{"no newline at all"}, true, {"no newline at all"}},
      {{"done\n"}, true, {"done\n"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    auto w = NewLineWriter({[&](const std::string& l) {
      got.push_back(l);
      return true;
    }});
    for (const auto& s : c.writes) EXPECT_EQ(*w->Write(s), s.size());
    if (c.flush) w->Flush();
    EXPECT_EQ(got, c.want);
  }
}

TEST(LineWriter, HandlerStopsTheChainPerLine) {
  std::vector<std::string> first, second;
  auto w = NewLineWriter({[&](const std::string& l) {
                            first.push_back(l);
                            return l != "stop\n";
                          },
                          [&](const std::string& l) {
                            second.push_back(l);
                            return true;
                          }});
  (void)w->Write("go\nstop\nagain\n");
  EXPECT_EQ(first, (std::vector<std::string>{"go\n", "stop\n", "again\n"}));
  EXPECT_EQ(second, (std::vector<std::string>{"go\n", "again\n"}));
}

TEST(LineWriter, EndlessLineIsHandedOnPastTheCap) {
  std::vector<size_t> sizes;
  auto w = NewLineWriter({[&](const std::string& l) {
    sizes.push_back(l.size());
    return true;
  }});
  std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 17; i++) (void)w->Write(chunk);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_GT(sizes[0], LineWriter::kMaxPartialLine);
  (void)w->Write("\n");
  EXPECT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[1], 1u);
}

}  // namespace
}  // namespace vellicor::common
