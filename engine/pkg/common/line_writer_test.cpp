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
// the next line; a cut past the end hands on the whole partial line, and
// a cut of nothing holds the line back whole.
TEST(LineWriter, EndlessLineIsCutWhereTheCutSays) {
  for (std::size_t given : {std::size_t{1000}, std::size_t{0}, std::size_t{1} << 30}) {
    std::vector<std::string> lines;
    auto w = NewLineWriter({[&](const std::string& l) {
      lines.push_back(l);
      return true;
    }});
    std::vector<std::size_t> seen;
    w->SetPartialLineCut([&](std::string_view partial, bool, std::size_t&, std::string&) {
      seen.push_back(partial.size());
      return given;
    });
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 17; i++) (void)w->Write(chunk);
    (void)w->Write("y\n");
    ASSERT_EQ(seen, std::vector<std::size_t>{17 * chunk.size()});
    std::size_t first = std::min<std::size_t>(given, seen[0]);
    std::vector<std::string> want{std::string(first, 'x')};
    want.push_back(std::string(seen[0] - first, 'x') + "y\n");
    if (first == seen[0]) want.back() = "y\n";
    if (first == 0) want.erase(want.begin());
    EXPECT_EQ(lines, want) << given;
  }
}

// What a cut says of the rest's first bytes comes back to the next cut,
// and to the line's end (by a newline or by Flush), which hands on what the
// cut gives in place of the text.
TEST(LineWriter, ACutCarriesWhatItFoundSecretToTheRest) {
  for (bool flush : {false, true}) {
    std::vector<std::string> lines;
    auto w = NewLineWriter({[&](const std::string& l) {
      lines.push_back(l);
      return true;
    }});
    std::vector<std::pair<bool, std::size_t>> asked;
    w->SetPartialLineCut([&](std::string_view partial, bool whole, std::size_t& covered, std::string& head) {
      asked.emplace_back(whole, covered);
      if (whole) {
        head = "***" + std::string(partial.substr(covered));
        covered = 0;
        return partial.size();
      }
      head = "head***";
      covered = 5;
      return partial.size() - 5;
    });
    (void)w->Write(std::string(LineWriter::kMaxPartialLine + 1, 'x'));
    (void)w->Write(flush ? "tail" : "tail\n");
    if (flush) w->Flush();
    EXPECT_EQ(lines, (std::vector<std::string>{"head***", flush ? "***tail" : "***tail\n"}));
    EXPECT_EQ(asked, (std::vector<std::pair<bool, std::size_t>>{{false, 0}, {true, 5}}));
  }
}

// A line held back is asked about again only once it has grown by a
// quarter of a partial line, and handed on whole at the bound of a
// command line.
TEST(LineWriter, AHeldLineWaitsUpToTheCommandBound) {
  std::vector<std::size_t> sizes;
  auto w = NewLineWriter({[&](const std::string& l) {
    sizes.push_back(l.size());
    return true;
  }});
  std::size_t asked = 0;
  w->SetPartialLineCut([&](std::string_view, bool, std::size_t&, std::string&) {
    ++asked;
    return 0;
  });
  const std::string chunk(64 * 1024, 'x');
  std::size_t written = 0;
  while (sizes.empty()) {
    (void)w->Write(chunk);
    written += chunk.size();
    ASSERT_LE(written, LineWriter::kMaxCommandLine + chunk.size());
  }
  EXPECT_EQ(sizes, std::vector<std::size_t>{written});
  EXPECT_GT(written, LineWriter::kMaxCommandLine);
  EXPECT_LE(asked,
            1 + (LineWriter::kMaxCommandLine - LineWriter::kMaxPartialLine) / (LineWriter::kMaxPartialLine / 4) + 1);
}

// Lines that begin like a command are read whole up to the bound, in
// whatever writes they come; past it only the over-long handler sees the
// line (its first kMaxCommandLine bytes), the rest of it is dropped, and
// the next line comes as ever.
TEST(LineWriter, CommandLinesAreReadWholeUpToTheirBound) {
  constexpr std::size_t bound = LineWriter::kMaxCommandLine;
  struct Case {
    std::string head;
    std::size_t length;  // of the line before its line end
    std::size_t chunk;   // the size of each write; 0: one write
    bool overlong;
  } cases[] = {
      {"::add-mask::", 2 * LineWriter::kMaxPartialLine, 64 * 1024, false},
      {"##[add-mask]", bound, 64 * 1024, false},
      {"::set-output name=x::", bound + 1, 64 * 1024, true},
      {"::add-mask::", bound + 1, 0, true},
      {"::add-mask::", 3 * bound, 1000 * 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head + std::to_string(c.length));
    std::vector<std::size_t> lines;
    std::vector<std::string> overlong;
    auto w = NewLineWriter({[&](const std::string& l) {
      lines.push_back(l.size());
      return true;
    }});
    w->SetOverlongCommandHandler([&](std::string_view head) { overlong.emplace_back(head); });
    std::string all = c.head + std::string(c.length - c.head.size(), 'v') + "\nnext\n";
    const std::size_t chunk = c.chunk ? c.chunk : all.size();
    for (std::size_t at = 0; at < all.size(); at += chunk) (void)w->Write(std::string_view(all).substr(at, chunk));
    if (c.overlong) {
      ASSERT_EQ(overlong.size(), 1u);
      EXPECT_EQ(overlong[0].size(), bound);
      EXPECT_TRUE(overlong[0].starts_with(c.head));
      EXPECT_EQ(lines, std::vector<std::size_t>{5});
    } else {
      EXPECT_TRUE(overlong.empty());
      EXPECT_EQ(lines, (std::vector<std::size_t>{c.length + 1, 5}));
    }
  }
}

// An over-long command line that never ends: nothing of it reaches a line
// handler, and the memory held stays at the bound.
TEST(LineWriter, AnEndlessCommandLineIsDropped) {
  std::vector<std::string> lines;
  std::size_t overlong = 0;
  auto w = NewLineWriter({[&](const std::string& l) {
    lines.push_back(l);
    return true;
  }});
  w->SetOverlongCommandHandler([&](std::string_view) { ++overlong; });
  (void)w->Write("before\n::debug::");
  const std::string chunk(1 << 20, 'v');
  for (int i = 0; i < 12; ++i) (void)w->Write(chunk);
  w->Flush();
  EXPECT_EQ(overlong, 1u);
  EXPECT_EQ(lines, std::vector<std::string>{"before\n"});
}

// The rest of a long plain line that was cut is no command line, however
// it begins: it is cut again, never held whole.
TEST(LineWriter, TheRestOfACutLineIsNotReadWhole) {
  std::vector<std::size_t> sizes;
  auto w = NewLineWriter({[&](const std::string& l) {
    sizes.push_back(l.size());
    return true;
  }});
  w->SetOverlongCommandHandler([](std::string_view) { ADD_FAILURE() << "read as a command"; });
  const std::size_t first = LineWriter::kMaxPartialLine;
  w->SetPartialLineCut(
      [first](std::string_view partial, bool, std::size_t&, std::string&) { return std::min(first, partial.size()); });
  std::string all = std::string(first, 'x') + "::add-mask::" + std::string(3 * first, 'y') + "\n";
  for (std::size_t at = 0; at < all.size(); at += 64 * 1024)
    (void)w->Write(std::string_view(all).substr(at, 64 * 1024));
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], first);
  for (std::size_t size : sizes) EXPECT_LE(size, first + 64 * 1024);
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
