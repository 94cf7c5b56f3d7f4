#include "support/io/io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vellicor::support {
namespace {

// Gives its text a few bytes a call, then fails when asked to.
class TrickleReader final : public Reader {
 public:
  TrickleReader(std::string s, Error fail) : s_(std::move(s)), fail_(std::move(fail)) {}
  Result<std::size_t> Read(char* buf, std::size_t size) override {
    if (pos_ == s_.size() && fail_) return Fail(fail_);
    std::size_t n = std::min({size, s_.size() - pos_, std::size_t(3)});
    std::copy_n(s_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  Error fail_;
  std::size_t pos_ = 0;
};

TEST(ReadAll, CollectsUntilTheEndOrTheError) {
  TrickleReader ok(std::string(100000, 'x') + "end", {});
  auto all = ReadAll(ok);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 100003u);
  EXPECT_TRUE(all->ends_with("end"));

  Error boom = Error::New("boom");
  TrickleReader bad("abc", boom);
  auto failed = ReadAll(bad);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), boom));
}

TEST(ReadFile, ContentAndPathErrors) {
  auto dir = std::filesystem::temp_directory_path() / ("io_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "f").string();
  std::ofstream(file, std::ios::binary) << std::string("a\0b", 3);
  auto text = ReadFile(file);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, std::string("a\0b", 3));

  auto missing = ReadFile((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "none").string() + ": no such file or directory");
  EXPECT_TRUE(Is(missing.error(), NotExist));

  auto isDir = ReadFile(dir.string());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().Message(), "read " + dir.string() + ": is a directory");
  EXPECT_FALSE(Is(isDir.error(), NotExist));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vellicor::support

namespace vellicor::support {
namespace {

TEST(RandomBytes, GivesTheLengthAskedAndFreshBytes) {
  std::string a, b, none = "x";
  ASSERT_TRUE(RandomBytes(a, 64));
  ASSERT_TRUE(RandomBytes(b, 64));
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  ASSERT_TRUE(RandomBytes(none, 0));
  EXPECT_TRUE(none.empty());
}

TEST(RandomHex, TwoLowerCaseDigitsAByte) {
  for (std::size_t n : {0u, 1u, 8u, 16u}) {
    auto hex = RandomHex(n);
    ASSERT_TRUE(hex) << hex.error().Message();
    EXPECT_EQ(hex->size(), 2 * n);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
  }
  EXPECT_NE(*RandomHex(16), *RandomHex(16));
}

}  // namespace
}  // namespace vellicor::support
