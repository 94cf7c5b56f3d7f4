#include "support/safefs/safefs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <vector>

#include "tests/fixtures/file_tree.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::support::safefs {
namespace {

namespace fs = std::filesystem;
using testfixtures::TempDir;
using testfixtures::WriteFile;

std::map<std::string, std::string> snapshot(const fs::path& dir) { return testfixtures::FileTree(dir); }

// What stands around the folder under test: a sibling folder, a file, and
// the contents of the folder's parent itself.
struct Around {
  TempDir tmp{"safefs"};
  fs::path outside = tmp / "outside";
  fs::path file = tmp / "outside.txt";
  fs::path own = tmp / "own";

  Around() {
    WriteFile(outside / "keep/deep.txt", "the user's");
    WriteFile(outside / ".lock", "");
    WriteFile(file, "the user's file");
    fs::create_directories(own);
  }
  // Where each kind of link points; "/" comes last (see linkToRootIsSafe).
  std::vector<std::pair<std::string, std::string>> Targets() const {
    return {{"dot", "."},
            {"dotdot", ".."},
            {"sibling", outside.string()},
            {"file", file.string()},
            {"dangling", (tmp / "nothing").string()},
            {"root", "/"}};
  }
  Dir Root() const { return *OpenRoot(tmp.string()); }
};

// A link to "/" is tried only once every other link was left alone: were
// one followed, the tests run as the superuser would empty the machine.
bool linkToRootIsSafe(const std::string& name) { return name != "root" || !::testing::Test::HasFailure(); }

TEST(RemoveAll, RemovesATreeAndNeverFollowsItsLinks) {
  Around a;
  const std::vector<std::string> rootEntries = [] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("/")) names.push_back(e.path().string());
    return names;
  }();
  const auto before = snapshot(a.outside);
  // Links of every kind at every depth of the tree, and as the removed
  // name itself.
  Dir root = a.Root();
  for (const auto& [name, target] : a.Targets()) {
    if (!linkToRootIsSafe(name)) break;
    WriteFile(a.own / "tree/sub" / (name + ".txt"), "x");
    fs::create_symlink(target, a.own / "tree" / name);
    fs::create_symlink(target, a.own / "tree/sub" / name);
    fs::create_symlink(target, a.own / ("link-" + name));
    fs::create_directories(a.own / "tree/empty/empty");
    EXPECT_FALSE(RemoveAll(root, "own/tree")) << name;
    EXPECT_FALSE(RemoveAll(root, "own/link-" + name)) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(a.own / ("link-" + name)))) << name;
    EXPECT_FALSE(fs::exists(a.own / "tree")) << name;
    EXPECT_TRUE(fs::is_empty(a.own)) << name;
    EXPECT_EQ(snapshot(a.outside), before) << name;
  }
  std::ifstream in(a.file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's file");
  std::vector<std::string> now;
  for (const auto& e : fs::directory_iterator("/")) now.push_back(e.path().string());
  EXPECT_EQ(now, rootEntries);
  // Gone already is removed.
  EXPECT_FALSE(RemoveAll(root, "own/tree"));
  EXPECT_FALSE(RemoveAll(root, "missing/parent/tree"));
}

// A folder of the user's bound into the tree (as a chroot binds /dev and
// /proc) keeps everything in it: the removal does not cross the mount, says
// so in its error and removes the rest. Mounting needs the superuser.
TEST(RemoveAll, LeavesWhatIsMountedInTheTree) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  Around a;
  WriteFile(a.own / "tree/other.txt", "x");
  fs::create_directories(a.own / "tree/sub/bound");
  const auto before = snapshot(a.outside);
  const std::string bound = (a.own / "tree/sub/bound").string();
  if (::mount(a.outside.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "no bind mount here";
  Error err = RemoveAll(a.Root(), "own/tree");
  ::umount2(bound.c_str(), MNT_DETACH);
  EXPECT_TRUE(err);
  EXPECT_NE(err.Message().find("own/tree/sub/bound: device or resource busy"), std::string::npos) << err.Message();
  EXPECT_EQ(snapshot(a.outside), before);
  EXPECT_FALSE(fs::exists(a.own / "tree/other.txt"));
}

// A link on the way to the removed name is refused, whatever it points at;
// nothing is removed through it.
TEST(RemoveAll, RefusesALinkOnTheWay) {
  Around a;
  const auto before = snapshot(a.tmp.path());
  for (const auto& [name, target] : a.Targets()) {
    if (!linkToRootIsSafe(name)) break;
    fs::create_symlink(target, a.own / name);
    const auto was = snapshot(a.tmp.path());
    for (const std::string& rel : {"own/" + name + "/keep", "own/" + name + "/.lock", "own/" + name + "/own"}) {
      Error err = RemoveAll(a.Root(), rel);
      ASSERT_TRUE(err) << rel;
      EXPECT_TRUE(Is(err, NotOwn)) << err.Message();
      EXPECT_EQ(err.Message(), "refusing " + (a.own / name).string() + ": it is a symbolic link");
    }
    EXPECT_EQ(snapshot(a.tmp.path()), was) << name;
    fs::remove(a.own / name);
  }
  EXPECT_EQ(snapshot(a.tmp.path()), before);
  EXPECT_TRUE(Is(RemoveAll(a.Root(), "own/../outside"), NotOwn));
  EXPECT_TRUE(fs::exists(a.outside / "keep/deep.txt"));
}

// Deeper than the process may hold descriptors open: the levels above are
// found again through "..".
TEST(RemoveAll, RemovesATreeDeeperThanTheDescriptorsItMayHold) {
  Around a;
  constexpr int kDepth = 400;
  {
    Fd cur(::open(a.own.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(::mkdirat(cur.get(), "d", 0700), 0);
      int fd = ::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      if (i % 50 == 0) ::close(::openat(fd, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
      if (i == kDepth - 1) {
        ASSERT_EQ(::symlinkat(a.outside.c_str(), fd, "out"), 0);
      }
      cur = Fd(fd);
    }
  }
  const auto before = snapshot(a.outside);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit few = old;
  few.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  Error err = RemoveAll(a.Root(), "own/d");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(fs::exists(a.own / "d"));
  EXPECT_EQ(snapshot(a.outside), before);
}

TEST(OpenOwn, OpensOrMakesOnlyFoldersOfTheEffectiveUser) {
  Around a;
  for (const auto& [name, target] : a.Targets()) fs::create_symlink(target, a.own / name);
  WriteFile(a.own / "plain.txt", "x");
  fs::create_directories(a.own / "mine/sub");
  const bool root = ::geteuid() == 0;
  if (root) {
    fs::create_directories(a.own / "theirs/sub");
    ASSERT_EQ(::chown((a.own / "theirs").c_str(), 65534, 65534), 0);
  }
  Dir base = *OpenRoot(a.own.string());
  struct Case {
    std::string rel;
    std::string why;  // empty: opened
  };
  std::vector<Case> cases = {
      {"mine", ""},
      {"mine/sub", ""},
      {"./mine//sub/", ""},
      {"plain.txt", "refusing " + (a.own / "plain.txt").string() + ": it is not a directory"},
      {"mine/../../outside",
       "refusing " + (a.own / "mine/../../outside").string() + ": it climbs out of " + a.own.string()},
  };
  for (const auto& [name, target] : a.Targets()) {
    cases.push_back({name, "refusing " + (a.own / name).string() + ": it is a symbolic link"});
    cases.push_back({name + "/keep", "refusing " + (a.own / name).string() + ": it is a symbolic link"});
  }
  if (root) {
    cases.push_back({"theirs/sub", "refusing " + (a.own / "theirs").string() +
                                       ": it belongs to user 65534, not to user 0, who runs this program"});
  }
  const auto before = snapshot(a.tmp.path());
  for (const Case& c : cases) {
    for (bool make : {false, true}) {
      auto dir = make ? MakeOwn(base, c.rel, 0700) : OpenOwn(base, c.rel);
      if (c.why.empty()) {
        EXPECT_TRUE(dir) << c.rel << ": " << dir.error().Message();
        continue;
      }
      ASSERT_FALSE(dir) << c.rel;
      EXPECT_EQ(dir.error().Message(), c.why);
      EXPECT_TRUE(Is(dir.error(), NotOwn));
    }
  }
  EXPECT_EQ(snapshot(a.tmp.path()), before);
  if (root) {
    EXPECT_TRUE(OpenBelow(base, "theirs/sub"));
  }

  // Missing folders are NotExist, or made.
  auto missing = OpenOwn(base, "new/deeper");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), NotExist)) << missing.error().Message();
  auto made = MakeOwn(base, "new/deeper", 0700);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->path(), (a.own / "new/deeper").string());
  EXPECT_EQ(fs::status(a.own / "new/deeper").permissions() & fs::perms::all, fs::perms::owner_all);

  // A configured path: its parent may be reached through a link, its last
  // element may not be one.
  fs::create_symlink(a.own, a.tmp / "chosen");
  EXPECT_TRUE(OpenOwnPath((a.tmp / "chosen/mine").string()));
  EXPECT_TRUE(MakeOwnPath((a.tmp / "chosen/made/here").string(), 0755));
  auto viaLink = OpenOwnPath((a.tmp / "chosen/sibling").string());
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().Message(), "refusing " + (a.tmp / "chosen/sibling").string() + ": it is a symbolic link");
}

TEST(OpenRegular, FollowsNoLinkAndMakesTheFoldersOnTheWay) {
  Around a;
  fs::create_symlink(a.file, a.own / "link.txt");
  fs::create_symlink(a.outside, a.own / "dir");
  Dir root = a.Root();
  auto truncated = OpenRegular(root, "own/link.txt", O_WRONLY | O_TRUNC);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().Message(),
            "refusing " + (a.own / "link.txt").string() + ": it is a symbolic link, not a regular file");
  auto through = OpenRegular(root, "own/dir/keep/deep.txt", O_WRONLY | O_TRUNC);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().Message(), "refusing " + (a.own / "dir").string() + ": it is a symbolic link");
  EXPECT_EQ(fs::file_size(a.file), std::string("the user's file").size());
  EXPECT_EQ(fs::file_size(a.outside / "keep/deep.txt"), std::string("the user's").size());

  auto made = OpenRegular(root, "own/a/b/c.txt", O_WRONLY | O_CREAT | O_EXCL, 0600, 0700);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(fs::is_regular_file(a.own / "a/b/c.txt"));
  auto noFolders = OpenRegular(root, "own/x/y.txt", O_WRONLY | O_CREAT, 0600);
  ASSERT_FALSE(noFolders);
  EXPECT_TRUE(Is(noFolders.error(), NotExist));

  auto st = Stat(root, "own/link.txt");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_TRUE(Is(Stat(root, "own/none").error(), NotExist));
}

// Only regular files are opened: whatever else stands at the name is
// refused at once, naming it, for reading and for writing alike, and a FIFO
// never blocks the call, with a writer at its other end or without.
TEST(OpenRegular, RefusesWhatIsNoRegularFileWithoutBlocking) {
  Around a;
  Dir root = a.Root();
  ASSERT_EQ(::mkfifo((a.own / "fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = (a.own / "socket").string();
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  // A device node needs the superuser; without, that case is left out.
  const bool devices = ::mknod((a.own / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  fs::create_directories(a.own / "dir");
  WriteFile(a.own / "file.txt", "regular");
  struct Case {
    std::string name, why;
  };
  std::vector<Case> cases = {{"fifo", "it is a FIFO, not a regular file"},
                             {"socket", "it is a socket, not a regular file"}};
  if (devices) cases.push_back({"null", "it is a device node, not a regular file"});
  for (const int flags : {O_RDONLY, O_WRONLY, O_RDWR | O_CREAT, O_WRONLY | O_TRUNC}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " " + std::to_string(flags));
      auto opening = std::async(std::launch::async, [&] { return OpenRegular(root, "own/" + c.name, flags, 0600); });
      if (opening.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the open blocks";
        ::close(::open((a.own / c.name).c_str(), O_RDWR | O_NONBLOCK));  // lets it go
      }
      auto opened = opening.get();
      ASSERT_FALSE(opened);
      EXPECT_TRUE(Is(opened.error(), NotOwn));
      EXPECT_EQ(opened.error().Message(), "refusing " + (a.own / c.name).string() + ": " + c.why);
    }
    // A FIFO with a reader and a writer at its ends is refused as well.
    int ends = ::open((a.own / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(ends, 0);
    auto held = OpenRegular(root, "own/fifo", flags);
    ::close(ends);
    ASSERT_FALSE(held);
    EXPECT_TRUE(Is(held.error(), NotOwn));
    auto dir = OpenRegular(root, "own/dir", flags);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().Message(),
              "refusing " + (a.own / "dir").string() + ": it is a directory, not a regular file");
  }
  ::close(sock);
  // A regular file opens as asked, blocking reads and all.
  auto file = OpenRegular(root, "own/file.txt", O_RDONLY);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(::fcntl(file->get(), F_GETFL) & O_NONBLOCK, 0);
  char buf[16];
  EXPECT_EQ(::read(file->get(), buf, sizeof buf), 7);
}

TEST(Rename, MovesNamesAndFollowsNoLinkOnTheWay) {
  Around a;
  fs::create_symlink(a.outside, a.own / "dir");
  fs::create_symlink(a.file, a.own / "link.txt");
  WriteFile(a.own / "new.txt", "new");
  Dir root = a.Root();
  Error through = Rename(root, "own/new.txt", root, "own/dir/keep/deep.txt");
  ASSERT_TRUE(through);
  EXPECT_TRUE(Is(through, NotOwn));
  // A link in the target's place is replaced, not followed.
  EXPECT_FALSE(Rename(root, "own/new.txt", root, "own/link.txt"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(a.own / "link.txt")));
  std::ifstream in(a.file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's file");
  WriteFile(a.own / "other.txt", "other");
  Error taken = Rename(root, "own/other.txt", root, "own/link.txt", RENAME_NOREPLACE);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken.Message(), "rename " + (a.own / "link.txt").string() + ": file exists");

  EXPECT_FALSE(Remove(root, "own/dir"));
  EXPECT_FALSE(Remove(root, "own/gone"));
  EXPECT_TRUE(fs::exists(a.outside / "keep/deep.txt"));
  fs::create_directories(a.own / "empty");
  EXPECT_FALSE(Remove(root, "own/empty"));
  EXPECT_FALSE(fs::exists(a.own / "empty"));
  EXPECT_FALSE(RemoveAllPath((a.own / "other.txt").string()));
  EXPECT_FALSE(fs::exists(a.own / "other.txt"));
  EXPECT_TRUE(Is(RemoveAllPath("/"), NotOwn));
}

// A bound socket at `path`, kept while the descriptor lives.
Fd boundSocket(const fs::path& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}

// Whatever stands in a regular file's place, for reading, writing,
// emptying or making it, is refused with its kind and never opened (a FIFO
// would block the open for good); what a link points at stays as it was.
TEST(OpenRegular, OpensOnlyARegularFileAndNeverFollowsALink) {
  Around a;
  fs::create_symlink(a.file, a.own / "file-link");
  fs::create_symlink(a.outside, a.own / "folder-link");
  ASSERT_EQ(::mkfifo((a.own / "fifo").c_str(), 0600), 0);
  Fd socket = boundSocket(a.own / "socket");
  fs::create_directories(a.own / "dir");
  const std::map<std::string, std::string> outside = snapshot(a.outside);
  Dir root = a.Root();
  const std::pair<const char*, const char*> cases[] = {{"file-link", "a symbolic link"},
                                                       {"folder-link", "a symbolic link"},
                                                       {"fifo", "a FIFO"},
                                                       {"socket", "a socket"},
                                                       {"dir", "a directory"}};
  for (const auto& [name, kind] : cases) {
    for (int flags : {O_RDONLY, O_WRONLY | O_TRUNC, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_APPEND}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(flags));
      auto opened = OpenRegular(root, std::string("own/") + name, flags, 0600, 0700);
      ASSERT_FALSE(opened);
      EXPECT_TRUE(Is(opened.error(), NotOwn));
      EXPECT_EQ(opened.error().Message(),
                "refusing " + (a.own / name).string() + ": it is " + kind + ", not a regular file");
    }
  }
  auto through = OpenRegular(root, "own/folder-link/keep/deep.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600, 0700);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().Message(), "refusing " + (a.own / "folder-link").string() + ": it is a symbolic link");
  EXPECT_EQ(snapshot(a.outside), outside);
  std::ifstream in(a.file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's file");

  // A regular file is opened as asked: made with its folders, emptied,
  // read; O_EXCL keeps its meaning.
  auto made = OpenRegular(root, "own/a/b.txt", O_WRONLY | O_CREAT | O_TRUNC, 0640, 0700);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(::write(made->get(), "0123456789", 10), 10);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(a.own / "a/b.txt")));
  auto emptied = OpenRegular(root, "own/a/b.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(emptied) << emptied.error().Message();
  EXPECT_EQ(fs::file_size(a.own / "a/b.txt"), 0u);
  EXPECT_EQ(::write(emptied->get(), "xy", 2), 2);
  auto read = OpenRegular(root, "own/a/b.txt", O_RDONLY);
  ASSERT_TRUE(read) << read.error().Message();
  char buf[8] = {};
  EXPECT_EQ(::read(read->get(), buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf), "xy");
  EXPECT_TRUE(OpenRegular(root, "own/a/c.txt", O_WRONLY | O_CREAT | O_EXCL, 0600));
  EXPECT_FALSE(OpenRegular(root, "own/a/c.txt", O_WRONLY | O_CREAT | O_EXCL, 0600));
  EXPECT_TRUE(Is(OpenRegular(root, "own/none.txt", O_RDONLY).error(), NotExist));

  // A second name of a file elsewhere is read, never written.
  fs::create_hard_link(a.file, a.own / "hard");
  EXPECT_TRUE(OpenRegular(root, "own/hard", O_RDONLY));
  auto hard = OpenRegular(root, "own/hard", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_FALSE(hard);
  EXPECT_EQ(hard.error().Message(),
            "refusing " + (a.own / "hard").string() +
                ": it has 2 names (hard links): writing it would change the file elsewhere too");
  EXPECT_EQ(fs::file_size(a.file), std::string("the user's file").size());
}

// A claim takes a name nobody holds: a file or a folder (with its lock
// file, or locked itself) under a fresh name, locked before it is seen
// there; claims at once never share a name, and a lock taken is not taken
// again until it is given up.
TEST(Claim, TakesAFreshNameLockedBeforeItIsSeen) {
  TempDir tmp("safefs_claim");
  auto dir = OpenRoot(tmp.path().string());
  ASSERT_TRUE(dir);
  struct Case {
    std::string name;
    ClaimOptions options;
    std::string locked;  // what holds the lock, below the claimed name ("" itself)
  };
  for (const Case& c : {Case{"file", {.prefix = "run-", .hexDigits = 8}, ""},
                        Case{"folder with a lock file",
                             {.prefix = "", .folder = true, .lockFile = ".lock", .mode = 0700},
                             ".lock"},
                        Case{"folder", {.prefix = "f", .hexDigits = 12, .folder = true, .mode = 0700}, ""}}) {
    SCOPED_TRACE(c.name);
    std::vector<Claimed> held;
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
      auto claimed = Claim(*dir, c.options);
      ASSERT_TRUE(claimed) << claimed.error().Message();
      EXPECT_TRUE(claimed->name.starts_with(c.options.prefix));
      EXPECT_EQ(claimed->name.size(), c.options.prefix.size() + c.options.hexDigits);
      EXPECT_EQ(static_cast<bool>(claimed->folder), c.options.folder);
      names.insert(claimed->name);
      held.push_back(std::move(*claimed));
    }
    EXPECT_EQ(names.size(), 20u);
    const fs::path at = c.locked.empty() ? tmp.path() / held[0].name : tmp.path() / held[0].name / c.locked;
    Fd other(::open(at.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other);
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    held.clear();
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  }
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(kClaimingPrefix)) << e.path();
}

// A lock held elsewhere is waited for until the caller stops; a shared
// one is shared. A file replaced is whole, in place of a link too, which
// is not followed.
TEST(TakeLock, WaitsUntilTheCallerStopsAndReplaceFileFollowsNoLink) {
  TempDir tmp("safefs_lock");
  auto dir = OpenRoot(tmp.path().string());
  ASSERT_TRUE(dir);
  auto first = TakeLock(*dir, "l", true, std::chrono::milliseconds(1), {});
  ASSERT_TRUE(first);
  int asked = 0;
  auto second = TakeLock(*dir, "l", true, std::chrono::milliseconds(1), [&] { return ++asked > 3; });
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), LockHeld)) << second.error().Message();
  EXPECT_EQ(asked, 4);
  *first = Fd();
  auto a = TakeLock(*dir, "l", false, std::chrono::milliseconds(1), {});
  auto b = TakeLock(*dir, "l", false, std::chrono::milliseconds(1), [] { return true; });
  EXPECT_TRUE(a && b);

  WriteFile(tmp / "outside.txt", "the user's");
  fs::create_symlink(tmp / "outside.txt", tmp / "count");
  ASSERT_FALSE(ReplaceFile(*dir, "count", "7\n", 0600));
  EXPECT_FALSE(fs::is_symlink(tmp / "count"));
  std::ifstream count(tmp / "count"), outside(tmp / "outside.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(count), {}), "7\n");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "the user's");
  auto fresh = MakeFresh(*dir, "tmp-", 0700);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fs::is_directory(tmp / *fresh));
}

}  // namespace
}  // namespace vellicor::support::safefs
