#include "internal/pkg/report/row_spool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "protocol/runner/v1/messages.pb.h"

namespace vellicor::report {
namespace {

namespace fs = std::filesystem;
using ::runner::v1::LogRow;
using ::runner::v1::UpdateLogRequest;

// A directory of the test's own, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "vellicor-spool-XXXXXX").string();
    if (::mkdtemp(t.data())) path_ = fs::canonical(t);
    EXPECT_FALSE(path_.empty());
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

LogRow rowOf(std::size_t i, std::size_t pad = 0) {
  LogRow r;
  r.mutable_time()->set_seconds(static_cast<int64_t>(i));
  r.set_content("row " + std::to_string(i) + std::string(pad, '.'));
  return r;
}

// The files this process has open in dir (unnamed ones included).
std::vector<struct stat> openFilesIn(const fs::path& dir) {
  std::vector<struct stat> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (ec || !target.string().starts_with(dir.string() + "/")) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) out.push_back(st);
  }
  return out;
}

std::vector<mode_t> modesOfOpenFilesIn(const fs::path& dir) {
  std::vector<mode_t> out;
  for (const auto& st : openFilesIn(dir)) out.push_back(st.st_mode & 0777);
  return out;
}

// The bytes of disk that the files open in dir take.
std::size_t diskBytesIn(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& st : openFilesIn(dir)) n += static_cast<std::size_t>(st.st_blocks) * 512;
  return n;
}

// Takes every pending row in requests of irregular sizes, while more rows
// keep coming, and checks that each arrives once and in order.
void drainInOrder(RowSpool& spool, std::size_t& next, std::size_t& pushed, std::size_t more, std::mt19937& rng) {
  while (spool.Size() > 0) {
    UpdateLogRequest req;
    auto n = spool.Fill(&req, 1 + rng() % 700, 1 + rng() % 20000);
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_GT(*n, 0u);
    for (const auto& r : req.rows()) ASSERT_EQ(r.time().seconds(), static_cast<int64_t>(next++));
    spool.Drop(*n);
    for (std::size_t i = 0; i < more && pushed < 60000; ++i) spool.Push(rowOf(pushed++, rng() % 300));
  }
}

TEST(RowSpool, KeepsItsMemoryBoundedAndEveryRowInOrder) {
  TempDir dir;
  RowSpool::Options o;
  o.memoryBytes = 16 << 10;
  o.dirs = {dir.path().string()};
  o.fileBytes = 1 << 30;
  std::mt19937 rng(7);
  std::size_t next = 0, pushed = 0;
  {
    RowSpool spool(o);
    for (; pushed < 20000; ++pushed) {
      spool.Push(rowOf(pushed, rng() % 300));
      // One row beyond the bound at most, whatever the backlog.
      ASSERT_LE(spool.MemoryBytes(), o.memoryBytes + 512);
    }
    EXPECT_EQ(spool.Size(), 20000u);
    // The backlog is in one file of its own that has no name and that
    // only the owner may read.
    EXPECT_EQ(modesOfOpenFilesIn(dir.path()), std::vector<mode_t>{0600});
    EXPECT_TRUE(fs::is_empty(dir.path()));
    auto all = spool.All();
    ASSERT_EQ(all.size(), 20000u);
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].time().seconds(), static_cast<int64_t>(i));

    drainInOrder(spool, next, pushed, 3, rng);
    EXPECT_EQ(next, pushed);
    EXPECT_EQ(spool.MemoryBytes(), 0u);
  }
  EXPECT_TRUE(openFilesIn(dir.path()).empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Pushes rows as a job's log hook does (only while the spool is not full)
// and takes them as the sender does whenever it is, checking both bounds
// at every step and that each row arrives once and in order. Gives the
// most disk the file took.
struct BoundsSeen {
  std::size_t memory = 0, file = 0, disk = 0;
  int fulls = 0;
};
BoundsSeen pushAndTakeWithinBounds(RowSpool& spool, const RowSpool::Options& o, const fs::path& dir, int total) {
  std::mt19937 rng(11);
  BoundsSeen seen;
  std::size_t next = 0, pushed = 0;
  const std::size_t maxRow = 400;  // the encoded size of the largest row below, and then some
  while (next < static_cast<std::size_t>(total)) {
    if (pushed < static_cast<std::size_t>(total) && !spool.Full()) {
      spool.Push(rowOf(pushed++, rng() % 300));
    } else {
      seen.fulls += pushed < static_cast<std::size_t>(total);
      // The sender takes requests until the hook may go on.
      do {
        UpdateLogRequest req;
        auto n = spool.Fill(&req, 1 + rng() % 200, 1 << 20);
        EXPECT_TRUE(n) << n.error().Message();
        if (!n || *n == 0) return seen;
        for (const auto& r : req.rows()) EXPECT_EQ(r.time().seconds(), static_cast<int64_t>(next++));
        spool.Drop(*n);
      } while (spool.Size() > 0 && !spool.Roomy());
    }
    seen.memory = std::max(seen.memory, spool.MemoryBytes());
    seen.file = std::max(seen.file, spool.FileBytes());
    // Now and then: the look at the process's files is slow.
    if (!dir.empty() && (pushed + next) % 64 == 0) seen.disk = std::max(seen.disk, diskBytesIn(dir));
    EXPECT_LE(spool.MemoryBytes(), o.memoryBytes + 2 * maxRow);
    EXPECT_LE(spool.FileBytes(), o.fileBytes);
  }
  EXPECT_EQ(next, pushed);
  EXPECT_EQ(spool.Size(), 0u);
  EXPECT_EQ(spool.MemoryBytes(), 0u);
  return seen;
}

// With a file or without one (none may be made, or none is wanted), the
// rows keep to both bounds: once they are reached the spool is full until
// rows are taken, and every row still comes once and in order.
TEST(RowSpool, KeepsToBothBoundsWithOrWithoutAFile) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> dirs;
    std::size_t fileBytes;
    bool file;
  };
  const std::vector<Case> cases = {
      {"a file of 64 KiB", {dir.path().string()}, 64 << 10, true},
      {"a file of 1 MiB, found in the second place",
       {(dir.path() / "missing").string(), dir.path().string()},
       1 << 20,
       true},
      {"no place takes the file", {(dir.path() / "missing").string(), "/proc/self"}, 1 << 20, false},
      {"no file wanted", {dir.path().string()}, 0, false},
      // No row fits: the rows keep to the memory bound alone.
      {"a file smaller than any row", {dir.path().string()}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowSpool::Options o{.memoryBytes = 16 << 10, .dirs = c.dirs, .fileBytes = c.fileBytes};
    RowSpool spool(o);
    const BoundsSeen seen = pushAndTakeWithinBounds(spool, o, dir.path(), 20000);
    EXPECT_GT(seen.fulls, 0);
    EXPECT_GT(seen.memory, o.memoryBytes / 2);
    if (c.file) {
      EXPECT_GT(seen.file, c.fileBytes / 2);
      // The file system holds no more than the bound (in whole pages),
      // since what was read back is given back as it goes.
      EXPECT_GT(seen.disk, c.fileBytes / 4);
      EXPECT_LE(seen.disk, c.fileBytes + (64 << 10));
      EXPECT_NE(spool.Describe().find("in a file in " + dir.path().string()), std::string::npos) << spool.Describe();
    } else {
      EXPECT_EQ(seen.file, 0u);
      EXPECT_TRUE(openFilesIn(dir.path()).empty());
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The spool's file system fills before the file reaches its bound: the
// rows it cannot take stay in memory within the memory bound, the file
// takes rows again once it has given back room, and none is lost. In a
// mount namespace of a child process of its own, with a tmpfs of 256 KiB;
// skipped where this process may not make one.
TEST(RowSpool, AFullDiskLeavesTheMemoryBoundInForce) {
  TempDir dir;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=256k") != 0) {
      ::_exit(77);
    }
    RowSpool::Options o{.memoryBytes = 16 << 10, .dirs = {dir.path().string()}, .fileBytes = 8 << 20};
    RowSpool spool(o);
    const BoundsSeen seen = pushAndTakeWithinBounds(spool, o, dir.path(), 30000);
    const bool ok = !::testing::Test::HasFailure() && seen.fulls > 0 && seen.file > (128 << 10) &&
                    seen.file <= (256 << 10) + (8 << 10);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs may be mounted here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// One row larger than the bound still goes, alone, in its turn.
TEST(RowSpool, ARowLargerThanTheBoundGoesAlone) {
  TempDir dir;
  RowSpool spool({.memoryBytes = 1024, .dirs = {dir.path().string()}, .fileBytes = 1 << 20});
  spool.Push(rowOf(0));
  spool.Push(rowOf(1, 100000));
  spool.Push(rowOf(2));
  std::vector<int64_t> got;
  while (spool.Size() > 0) {
    UpdateLogRequest req;
    auto n = spool.Fill(&req, 10, 2048);
    ASSERT_TRUE(n && *n > 0);
    for (const auto& r : req.rows()) got.push_back(r.time().seconds());
    spool.Drop(*n);
  }
  EXPECT_EQ(got, (std::vector<int64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace vellicor::report
