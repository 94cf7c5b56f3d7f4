// The lock files of runs: what a start takes for a dead run's lock.
#include "engine/pkg/container/run_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "tests/fixtures/temp_dir.h"

namespace vellicor::container {
namespace {

namespace fs = std::filesystem;
using support::safefs::Fd;

// Whatever stands at a lock's name, only a free regular file is taken; the
// rest is never opened (inotify sees every open of the inode at the name).
TEST(TakeFreeLockFileAt, TakesOnlyAFreeRegularFile) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
    bool taken;
    bool regular = false;  // a lock file, which is opened to be tried
  };
  Fd holder;
  const std::vector<Case> cases{
      {"a free lock file", [](const fs::path& at, const fs::path&) { testfixtures::WriteFile(at, ""); }, true, true},
      {"a held lock file",
       [&](const fs::path& at, const fs::path&) {
         testfixtures::WriteFile(at, "");
         holder = Fd(::open(at.c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
       },
       false, true},
      {"a link to a host file", [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); },
       false},
      {"a link to a host folder",
       [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside.parent_path(), at); }, false},
      {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
      {"a socket",
       [](const fs::path& at, const fs::path&) {
         Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(at.string().size(), sizeof(addr.sun_path));
         std::strcpy(addr.sun_path, at.c_str());
         ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
       },
       false},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testfixtures::TempDir tmp("run-lock");
    const fs::path locks = tmp.path() / "locks", outside = tmp.path() / "host/file";
    fs::create_directories(locks);
    testfixtures::WriteFile(outside, "the host's");
    const fs::path at = locks / "run-0123abcd";
    c.plant(at, outside);
    Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), at.c_str(), IN_OPEN | IN_DONT_FOLLOW), 0);
    ASSERT_GE(::inotify_add_watch(watch.get(), outside.c_str(), IN_OPEN), 0);
    auto dir = support::safefs::OpenRoot(locks.string());
    ASSERT_TRUE(dir) << dir.error().Message();
    Fd fd = TakeFreeLockFileAt(*dir, at.filename().string());
    EXPECT_EQ(static_cast<bool>(fd), c.taken);
    if (!c.regular) {
      char events[4096];
      EXPECT_LT(::read(watch.get(), events, sizeof(events)), 0) << "something at the name or outside was opened";
    }
    // The file a link points at is never locked.
    Fd other(::open(outside.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    holder = Fd();
  }
}

}  // namespace
}  // namespace vellicor::container
