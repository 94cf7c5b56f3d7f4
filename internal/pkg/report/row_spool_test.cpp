#include "internal/pkg/report/row_spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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

// The descriptors of this process open on files in dir (unnamed ones
// included), with their modes.
std::vector<mode_t> openFilesIn(const fs::path& dir) {
  std::vector<mode_t> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (ec || !target.string().starts_with(dir.string() + "/")) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) out.push_back(st.st_mode & 0777);
  }
  return out;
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
  o.dir = dir.path().string();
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
    EXPECT_EQ(openFilesIn(dir.path()), std::vector<mode_t>{0600});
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

// A file that cannot be made keeps the rows in memory: none is lost.
TEST(RowSpool, WithoutAFileRowsStayInMemory) {
  TempDir dir;
  RowSpool::Options o;
  o.memoryBytes = 4 << 10;
  o.dir = (dir.path() / "missing").string();
  RowSpool spool(o);
  std::mt19937 rng(3);
  std::size_t next = 0, pushed = 0;
  for (; pushed < 3000; ++pushed) spool.Push(rowOf(pushed));
  EXPECT_GT(spool.MemoryBytes(), o.memoryBytes);
  drainInOrder(spool, next, pushed, 2, rng);
  EXPECT_EQ(next, pushed);
}

// One row larger than the bound still goes, alone, in its turn.
TEST(RowSpool, ARowLargerThanTheBoundGoesAlone) {
  TempDir dir;
  RowSpool spool({.memoryBytes = 1024, .dir = dir.path().string()});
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
