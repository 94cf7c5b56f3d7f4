#include "engine/pkg/common/line_writer.h"

#include <gtest/gtest.h>

#include <algorithm>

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

// With a cut, the partial line is handed on up to it and the rest starts
// the next line; a cut out of range hands on at least one byte and at most
// the whole partial line.
TEST(LineWriter, EndlessLineIsCutWhereTheCutSays) {
  for (std::size_t given : {std::size_t{1000}, std::size_t{0}, std::size_t{1} << 30}) {
    std::vector<std::string> lines;
    auto w = NewLineWriter({[&](const std::string& l) {
      lines.push_back(l);
      return true;
    }});
    std::vector<std::size_t> seen;
    w->SetPartialLineCut([&](std::string_view partial) {
      seen.push_back(partial.size());
      return given;
    });
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 17; i++) (void)w->Write(chunk);
    (void)w->Write("y\n");
    ASSERT_EQ(seen, std::vector<std::size_t>{17 * chunk.size()});
    std::size_t first = std::clamp<std::size_t>(given, 1, seen[0]);
    std::vector<std::string> want{std::string(first, 'x')};
    want.push_back(std::string(seen[0] - first, 'x') + "y\n");
    if (first == seen[0]) want.back() = "y\n";
    EXPECT_EQ(lines, want) << given;
  }
}

}  // namespace
// Plain lines go to the block handler a write at a time; lines that may be
// commands, and partial lines, go through the line handlers; the order of
// all of them is kept.
TEST(LineWriter, PlainLinesGoInBlocks) {
  struct Case {
    std::vector<std::string> writes;
    std::vector<std::string> want;  // "B:" a block of plain lines, "L:" a line for the handlers
  } cases[] = {
      {{"a\nb\nc\n"}, {"B:a\nb\nc\n"}},
      {{"a\n::set-output name=x::1\nb\n##[add-mask]s\n"},
       {"B:a\n", "L:::set-output name=x::1\n", "B:b\n", "L:##[add-mask]s\n"}},
      {{"one\ntw", "o\nthree\nfo", "ur\n"}, {"B:one\n", "B:two\nthree\n", "B:four\n"}},
      {{"::war", "ning::x\n"}, {"L:::warning::x\n"}},
      {{" ::x::y\n#[x]\n"}, {"B: ::x::y\n#[x]\n"}},
      {{"last"}, {"L:last"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    LineWriter w({[&](const std::string& l) {
                   got.push_back("L:" + l);
                   return true;
                 }},
                 [&](std::span<const std::string_view> lines) {
                   std::string block = "B:";
                   for (auto l : lines) block += l;
                   got.push_back(block);
                 });
    for (const auto& s : c.writes) EXPECT_EQ(*w.Write(s), s.size());
    w.Flush();
    EXPECT_EQ(got, c.want) << c.writes[0];
  }
}

}  // namespace vellicor::common
