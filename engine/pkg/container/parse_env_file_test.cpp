#include "engine/pkg/container/parse_env_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace vellicor::container {
namespace {

using support::Error;

// A stream of `size` bytes of `fill` (endless with size 0) that counts
// what it gave.
class FillReader final : public support::Reader {
 public:
  FillReader(char fill, std::size_t size) : fill_(fill), size_(size) {}
  support::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (size_ != 0) n = std::min(n, size_ - given_);
    std::memset(buf, fill_, n);
    given_ += n;
    return n;
  }
  std::size_t given() const { return given_; }

 private:
  char fill_;
  std::size_t size_;
  std::size_t given_ = 0;
};

// Every line of `text` under small bounds, then the error that ended it.
std::pair<std::vector<std::string>, std::string> scan(const std::string& text, StepFileBounds bounds,
                                                      bool entries = false) {
  support::StringReader in(text);
  StepFileLines lines(in, bounds);
  std::vector<std::string> got;
  while (true) {
    auto next = lines.Next();
    if (!next) return {got, next.error().Message()};
    if (!*next) return {got, ""};
    if (entries) {
      if (Error e = lines.CountEntry()) return {got, e.Message()};
    }
    got.emplace_back(**next);
  }
}

TEST(StepFileLinesTest, LinesWithinTheBounds) {
  const StepFileBounds small{4, 3, 20};
  struct Case {
    const char* name;
    std::string text;
    bool entries;
    std::vector<std::string> lines;
    std::string err;
  } cases[] = {
      {"line ends", "a\nbb\r\n\nccc", false, {"a", "bb", "", "ccc"}, ""},
      {"a line of the bound, with CR LF", "abcd\r\nx\n", false, {"abcd", "x"}, ""},
      {"a line past the bound", "abcd\nabcde\nx\n", false, {"abcd"}, "line 2 is longer than 4 bytes"},
      {"a last line past the bound", "a\nabcde", false, {"a"}, "line 2 is longer than 4 bytes"},
      {"a file of the bound",
       "a\nb\nc\nd\ne\nf\ng\nhhhh\ni",
       false,
       {"a", "b", "c", "d", "e", "f", "g", "hhhh", "i"},
       ""},
      {"a file past the bound",
       "a\nb\nc\nd\ne\nf\ng\nhhhh\nii",
       false,
       {"a", "b", "c", "d", "e", "f", "g", "hhhh"},
       "the file is larger than 20 bytes, the most a step may write to it"},
      {"entries past the bound",
       "a\nb\nc\nd\n",
       true,
       {"a", "b", "c"},
       "line 4: the file holds more than 3 entries, the most a step may write to it"},
  };
  for (const auto& c : cases) {
    auto [lines, err] = scan(c.text, small, c.entries);
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
}

// A text handed out a few bytes at a time, as a pipe or an archive may.
class TrickleReader final : public support::Reader {
 public:
  explicit TrickleReader(std::string text) : text_(std::move(text)) {}
  support::Result<std::size_t> Read(char* buf, std::size_t n) override {
    n = std::min({n, text_.size() - at_, std::size_t{1} + (calls_++ % 7)});
    std::memcpy(buf, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0, calls_ = 0;
};

// Lines of every length up to far past one read, whether reads come whole
// or in pieces, come out as they went in.
TEST(StepFileLinesTest, LinesOfAnyLengthSurviveTheReadsThatBringThem) {
  std::vector<std::string> want;
  std::string text;
  for (std::size_t len : {0, 1, 4095, 4096, 4097, 70000, 3, 300000, 65536, 2}) {
    std::string line(len, 'a');
    for (std::size_t i = 0; i < len; i += 997) line[i] = static_cast<char>('b' + want.size());
    want.push_back(line);
    text += line + (want.size() % 2 ? "\n" : "\r\n");
  }
  text += "last";
  want.push_back("last");
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "a few bytes a read" : "whole reads");
    support::StringReader whole(text);
    TrickleReader pieces(text);
    StepFileLines lines(trickle ? static_cast<support::Reader&>(pieces) : whole);
    std::vector<std::string> got;
    while (true) {
      auto next = lines.Next();
      ASSERT_TRUE(next) << next.error().Message();
      if (!*next) break;
      got.emplace_back(**next);
    }
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
  }
}

// A file with no line end (a sparse file of zeros) or of endless entries
// is read only up to its bounds, whatever its size.
TEST(StepFileLinesTest, AnEndlessFileIsReadOnlyToItsBound) {
  FillReader zeros('\0', 0);
  EnvMap env;
  Error err = parseEnvStream(zeros, "out.txt", &env);
  EXPECT_EQ(err.Message(), "read env file out.txt: line 1 is longer than 1 MiB (1048576 bytes)");
  EXPECT_LE(zeros.given(), kStepFileBounds.Line + 128 * 1024);

  // "=\n" over and over: one entry (the empty name) written many times.
  class Entries final : public support::Reader {
   public:
    support::Result<std::size_t> Read(char* buf, std::size_t n) override {
      for (std::size_t i = 0; i < n; ++i) buf[i] = (given_ + i) % 2 ? '\n' : '=';
      given_ += n;
      return n;
    }
    std::size_t given_ = 0;
  } entries;
  env.clear();
  err = parseEnvStream(entries, "out.txt", &env);
  EXPECT_EQ(
      err.Message(),
      "read env file out.txt: line 10001: the file holds more than 10000 entries, the most a step may write to it");
  EXPECT_LE(entries.given_, 128u * 1024);
  EXPECT_EQ(env, (EnvMap{{"", ""}}));
}

TEST(StepFileLinesTest, AFileOfManyEntriesIsBoundByItsSize) {
  // Lines of 6,000 bytes: 9,000 of them pass the entry bound yet not the size.
  std::string line = "K=" + std::string(5997, 'v') + "\n";
  std::string text;
  for (int i = 0; i < 9000; ++i) text += line;
  support::StringReader in(text);
  EnvMap env;
  Error err = parseEnvStream(in, "big.txt", &env);
  EXPECT_EQ(err.Message(),
            "read env file big.txt: the file is larger than 50 MiB (52428800 bytes), the most a step may write to it");
  EXPECT_EQ(env.at("K").size(), 5997u);
}

TEST(StepFileLinesTest, BoundText) {
  EXPECT_EQ(BoundText(1 << 20), "1 MiB (1048576 bytes)");
  EXPECT_EQ(BoundText(64 * 1024), "64 KiB (65536 bytes)");
  EXPECT_EQ(BoundText(20), "20 bytes");
}

}  // namespace
}  // namespace vellicor::container
