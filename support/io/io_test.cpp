/*
 * Tests the stream helpers with two small doubles: TrickleReader hands out at most three bytes a
 * call and can fail at its end, and FullWriter takes a fixed number of bytes and then fails. The
 * cases check that ReadAll and Copy give all the data or the exact error of the side that failed,
 * that ReadFile and ReplaceFile give the documented PathError messages, content and modes, and
 * that the random helpers give the asked length and differing output.
 */
#include "support/io/io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/fixtures/temp_dir.h"

namespace vellicor::support {
namespace {

// Gives its text a few bytes a call, then fails when asked to.
class TrickleReader final : public Reader {
 public:
  TrickleReader(std::string s, Error fail) : s_(std::move(s)), fail_(std::move(fail)) {}
  Result<std::size_t> Read(char* buf, std::size_t size) override {
    // Failure comes only once all the text is given, so a failing reader first yields its whole
    // text; with no error set it returns 0 at the end.
    if (pos_ == s_.size() && fail_) return Fail(fail_);
    // Three bytes a call forces ReadAll and Copy through many short reads, e.g. 34 calls with data
    // for 100 bytes.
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
  // The text is longer than ReadAll's 64 KiB buffer and arrives in 33,335 calls of up to three
  // bytes.
  TrickleReader ok(std::string(100000, 'x') + "end", {});
  auto all = ReadAll(ok);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 100003u);
  EXPECT_TRUE(all->ends_with("end"));

  Error boom = Error::New("boom");
  TrickleReader bad("abc", boom);
  auto failed = ReadAll(bad);
  ASSERT_FALSE(failed);
  // Is compares against the very Error the reader returned, checking that ReadAll passes it on
  // unchanged.
  EXPECT_TRUE(Is(failed.error(), boom));
}

// Takes `room` bytes, then fails.
class FullWriter final : public Writer {
 public:
  explicit FullWriter(std::size_t room) : room_(room) {}
  Result<std::size_t> Write(std::string_view data) override {
    if (data.size() > room_) return Fail(full);
    room_ -= data.size();
    got += data;
    return data.size();
  }
  Error full = Error::New("full");
  std::string got;

 private:
  std::size_t room_;
};

TEST(Copy, EverythingOrTheFirstError) {
  struct Case {
    const char* name;
    std::string text;
    bool readFails;
    std::size_t room;
    std::size_t bufSize;
    const char* fails;  // which side's error comes back, or "" for none
  };
  // Traced: for "writer fails" the reader gives "abc" (3 of the 4 bytes of room, 1 left), then
  // "def" exceeds the room and the writer's error comes back; for "blocks of the buffer" a buffer
  // of 2 splits the reads into "ab", "cd", "ef"; for "empty" no write is made, so a room of 0
  // suffices.
  const Case cases[] = {
      {"empty", "", false, 0, 8, ""},
      {"blocks of the reader", std::string(1000, 'x'), false, 1000, 8, ""},
      {"blocks of the buffer", "abcdef", false, 6, 2, ""},
      {"reader fails", "abcdef", true, 100, 8, "read"},
      {"writer fails", "abcdef", false, 4, 8, "write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error boom = Error::New("boom");
    TrickleReader in(c.text, c.readFails ? boom : Error());
    FullWriter out(c.room);
    auto n = Copy(out, in, c.bufSize);
    if (std::string_view(c.fails).empty()) {
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(*n, c.text.size());
      EXPECT_EQ(out.got, c.text);
    } else {
      ASSERT_FALSE(n);
      EXPECT_TRUE(Is(n.error(), std::string_view(c.fails) == "read" ? boom : out.full)) << n.error().Message();
    }
  }
}

TEST(ReadFile, ContentAndPathErrors) {
  testfixtures::TempDir dir("io_test");
  // The embedded zero byte checks that the content is read as bytes, not as a C string.
  std::string file = dir.Write("f", std::string("a\0b", 3)).string();
  auto text = ReadFile(file);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, std::string("a\0b", 3));

  auto missing = ReadFile((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "none").string() + ": no such file or directory");
  EXPECT_TRUE(Is(missing.error(), NotExist));

  // A directory opens for reading, so the failure comes from the read and is not of the kind
  // NotExist.
  auto isDir = ReadFile(dir.string());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().Message(), "read " + dir.string() + ": is a directory");
  EXPECT_FALSE(Is(isDir.error(), NotExist));
}

TEST(ReplaceFile, ReplacesTheFileOrTheLinkTarget) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    ReplaceOptions options;
    bool readOnlyBefore;  // a file of mode 0444 stands at the path
    bool link;            // the path is a link to "real"
    unsigned wantMode;
  };
  const Case cases[] = {
      {"new file", {}, false, false, 0600},
      {"read-only file", {.mode = 0755}, true, false, 0755},
      {"synced", {.sync = true}, true, false, 0600},
      {"link replaced", {}, false, true, 0600},
      {"link followed", {.mode = 0640, .followLink = true}, false, true, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory named after the process, so runs in different
    // processes use different directories.
    fs::path dir = fs::temp_directory_path() / ("io_replace_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::path path = dir / "f", real = dir / "real";
    std::ofstream(real) << "old";
    if (c.link) fs::create_symlink("real", path);
    if (c.readOnlyBefore) {
      std::ofstream(path) << "old";
      // Mode 0444: the file cannot be written into, yet renaming over it succeeds, since that
      // needs only a writable directory.
      fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    ASSERT_FALSE(ReplaceFile(path.string(), std::string("new\0", 4), c.options));
    // Without followLink the link itself is replaced by a regular file, and "real" keeps "old".
    fs::path written = c.link && c.options.followLink ? real : path;
    EXPECT_EQ(*ReadFile(written.string()), std::string("new\0", 4));
    EXPECT_EQ(fs::is_symlink(path), c.link && c.options.followLink);
    if (c.link && !c.options.followLink) { EXPECT_EQ(*ReadFile(real.string()), "old"); }
    struct stat st {};
    ASSERT_EQ(::stat(written.c_str(), &st), 0);
    // Cases without a mode expect 0600, the mode mkostemp gives the temporary file.
    EXPECT_EQ(st.st_mode & 07777, c.wantMode);
    std::size_t entries = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    EXPECT_EQ(entries, 2u);  // "f" and "real", no temporary file left
    fs::remove_all(dir);
  }
}

TEST(ReplaceFile, AMissingDirectoryIsAPathError) {
  std::string path = "/nonexistent-io-test-dir/f";
  // mkostemp fails first in the missing directory, so the error is an "open" error naming the path
  // even with sync set.
  Error err = ReplaceFile(path, "x", {.sync = true});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + path + ": no such file or directory");
  EXPECT_TRUE(Is(err, NotExist));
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
  // With n of 0 the string is still reassigned, so its earlier "x" is gone.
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
