/*
 * Tests the collector on real trees built on disk. A Recorder handler keeps each entry's path,
 * link target and read body, and the Tree fixture builds files and git repositories in a temporary
 * folder, then runs NewCopyDirCollector over them. The cases check what gitignore rules and git
 * indexes keep, and how handler paths follow the form of the source. They also cover the tar and
 * copy handlers, refusal to follow links or swapped folders, copying of a separate git directory,
 * cancellation, and the lexical path helpers.
 */
#include "engine/pkg/filecollector/filecollector.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "engine/pkg/filecollector/paths.h"
#include "support/process/process.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::filecollector {
namespace {

namespace fs = std::filesystem;
using support::Error;

// One handed entry: whether it was a symbolic link, its link target, and the full data read from
// it (empty for a link).
struct Recorded {
  bool link = false;
  std::string target;
  std::string body;
};

// Reads each regular file to its end in 4096-byte chunks and files it under its path; a later
// entry with the same path replaces the earlier one.
struct Recorder final : Handler {
  std::map<std::string, Recorded> entries;
  Error WriteFile(const std::string& fpath, const FileInfo& fi, const std::string& linkName,
                  support::Reader* f) override {
    Recorded r{fi.IsSymlink(), linkName, ""};
    if (f) {
      char buf[4096];
      while (true) {
        auto n = f->Read(buf, sizeof buf);
        // A read error becomes the handler's error, which stops the walk.
        if (!n) return n.error();
        // A read of zero bytes marks the end of the data.
        if (*n == 0) break;
        r.body.append(buf, *n);
      }
    }
    entries[fpath] = r;
    return {};
  }
  // The recorded paths as a sorted set, for direct comparison with expected sets.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& [k, v] : entries) out.insert(k);
    return out;
  }
};

class Tree : public ::testing::Test {
 protected:
  void write(const fs::path& p, const std::string& body = "x") { testfixtures::WriteFile(p, body); }
  // Identity and settings are passed with -c so the tests do not depend on the user's git
  // configuration; protocol.file.allow=always lets "submodule add" clone from a local path. A
  // failure is reported with EXPECT, so the test goes on and gets whatever stdout there was.
  std::string git(const fs::path& dir, std::vector<std::string> args) {
    std::vector<std::string> full = {"git",
                                     "-c",
                                     "user.name=t",
                                     "-c",
                                     "user.email=t@example.com",
                                     "-c",
                                     "protocol.file.allow=always",
                                     "-c",
                                     "init.defaultBranch=main"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = support::process::Capture(
        Context::Background(),
        support::process::Command{.Path = "git", .SearchPath = true, .Args = full, .Dir = dir.string()});
    EXPECT_FALSE(r.Err) << r.Err.Message() << "\n" << r.Stderr;
    return r.Stdout;
  }
  // Splits text on newlines and prefixes each line, e.g. "a.txt\nsrc/y.txt\n" with "root/" gives
  // {"root/a.txt", "root/src/y.txt"}.
  std::set<std::string> lines(const std::string& text, const std::string& prefix = "") {
    std::set<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.insert(prefix + l);
    return out;
  }
  // A failing Collect is reported, and the entries recorded up to that point are still returned.
  Recorder collect(const std::string& src, bool gitignore) {
    Recorder r;
    FileCollector fc = NewCopyDirCollector(src, gitignore, &r, nullptr);
    Error e = fc.Collect(Context::Background());
    EXPECT_FALSE(e) << e.Message();
    return r;
  }
  // tmp is initialised from tmpDir, so tmpDir must be declared first.
  testfixtures::TempDir tmpDir{"filecollector_test"};
  fs::path tmp = tmpDir.path();
};

// The copy leaves out what git leaves out: ignored files that git does not
// track; a submodule's own index decides which of its files are tracked.
TEST_F(Tree, CopiesWhatGitWouldKeep) {
  // gen.o is committed in the submodule, so the submodule's own index keeps it even though the
  // outer "*.o" rule matches it.
  fs::path sub = tmp / "subrepo";
  write(sub / "lib.c");
  write(sub / "gen.o");
  git(sub, {"init", "-q"});
  git(sub, {"add", "-f", "."});
  git(sub, {"commit", "-qm", "sub"});

  fs::path root = tmp / "root";
  write(root / ".gitignore", "build/\n*.o\n*.log\n");
  write(root / "a.txt");
  write(root / "build/keep.txt");
  write(root / "build/deep/kept.txt");
  write(root / "build/other.txt");
  write(root / "build/deep/untracked.txt");
  write(root / "x.log");
  write(root / "tracked.log");
  write(root / "src/y.txt");
  git(root, {"init", "-q"});
  // Force-adding makes these ignored paths tracked; kept.txt, two levels into the ignored build/,
  // makes the walk enter build/ instead of skipping it whole.
  git(root, {"add", "-f", "build/keep.txt", "build/deep/kept.txt", "tracked.log"});
  git(root, {"add", "."});
  git(root, {"submodule", "add", "-q", "../subrepo", "mod"});
  git(root, {"commit", "-qm", "root"});
  write(root / "mod/extra.o");  // untracked in the submodule, ignored by the outer rules

  // The expected set is git's own: tracked files plus untracked ones not excluded. The gitlink
  // "mod" is then replaced by the submodule's own listing and its .git file.
  std::set<std::string> want = lines(git(root, {"ls-files", "-co", "--exclude-standard"}), "root/");
  want.erase("root/mod");
  for (const auto& f : lines(git(root / "mod", {"ls-files", "-co", "--exclude-standard"}), "root/mod/")) want.insert(f);
  // The submodule's git directory lies under root/.git, so its .git file is handed on as a file.
  want.insert("root/mod/.git");
  // The outer rules also cover what the submodule does not track.
  want.erase("root/mod/extra.o");
  ASSERT_TRUE(want.count("root/build/deep/kept.txt"));
  ASSERT_TRUE(want.count("root/mod/gen.o"));

  Recorder r = collect(root.string(), true);
  std::set<std::string> got;
  // Nothing under .git is listed by ls-files, so it is checked on its own below.
  for (const auto& n : r.names())
    if (!n.starts_with("root/.git/")) got.insert(n);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(r.entries.count("root/.git/HEAD"));  // ".git" is not skipped by its name

  // Without the rules nothing is left out.
  Recorder all = collect(root.string() + "/.", false);
  for (const char* f : {"x.log", "build/other.txt", "build/deep/untracked.txt", "mod/extra.o", "a.txt"})
    EXPECT_TRUE(all.entries.count(f)) << f;
}

// Rules that cover every dot name (".*", as some projects write) still
// leave the repository's own .git, and a submodule's, in the copy: git
// never applies ignore rules to them.
TEST_F(Tree, IgnoreRulesNeverLeaveOutDotGit) {
  fs::path sub = tmp / "dotsub";
  write(sub / "lib.c");
  git(sub, {"init", "-q"});
  git(sub, {"add", "."});
  git(sub, {"commit", "-qm", "sub"});
  fs::path root = tmp / "dotroot";
  // ".*" matches .git, .gitmodules and .hidden alike; only .hidden, which is untracked, may be
  // left out.
  write(root / ".gitignore", ".*\n");
  write(root / "a.txt");
  write(root / ".hidden");
  git(root, {"init", "-q"});
  git(root, {"add", "a.txt"});
  git(root, {"submodule", "add", "-q", "../dotsub", "mod"});
  git(root, {"commit", "-qm", "root"});

  Recorder r = collect(root.string(), true);
  for (const char* f : {"dotroot/.git/HEAD", "dotroot/.git/index", "dotroot/.git/config", "dotroot/mod/.git",
                        "dotroot/a.txt", "dotroot/mod/lib.c"})
    EXPECT_TRUE(r.entries.count(f)) << f;
  EXPECT_FALSE(r.entries.count("dotroot/.hidden"));
  EXPECT_TRUE(r.entries.count("dotroot/.gitmodules"));  // tracked, so kept
}

// With no repository there is no index to track build/keep.txt, so the ignored folder is not
// entered at all; .gitignore itself matches no rule and is kept.
TEST_F(Tree, WithoutAnIndexIgnoredDirectoriesAreSkippedWhole) {
  fs::path root = tmp / "plain";
  write(root / ".gitignore", "build/\n");
  write(root / "build/keep.txt");
  write(root / "b.txt");
  EXPECT_EQ(collect(root.string() + "/", true).names(), (std::set<std::string>{".gitignore", "b.txt"}));
}

// The "/." and "/" forms name entries relative to b itself; the bare path names them relative to
// a, hence "b/". The empty folder gives no entry, because handlers receive only files and links.
TEST_F(Tree, HandlerPathsFollowTheSourceForm) {
  fs::path root = tmp / "a" / "b";
  write(root / "x.txt");
  write(root / "sub/y.txt");
  fs::create_directories(root / "empty");
  const std::set<std::string> rel = {"x.txt", "sub/y.txt"};
  EXPECT_EQ(collect(root.string() + "/.", false).names(), rel);
  EXPECT_EQ(collect(root.string() + "/", false).names(), rel);
  EXPECT_EQ(collect(root.string(), false).names(), (std::set<std::string>{"b/x.txt", "b/sub/y.txt"}));
}

TEST_F(Tree, LinksTarEntriesAndCopies) {
  fs::path src = tmp / "src";
  write(src / "run.sh", "#!/bin/sh\necho hi\n");
  fs::permissions(src / "run.sh", static_cast<fs::perms>(0755));
  write(src / "d/e/f.txt", "short");
  fs::create_symlink("/etc/hostname", src / "abs");
  fs::create_symlink("d/e/f.txt", src / "rel");
  fs::create_directories(src / "emptydir");

  // Into a tar stream.
  support::StringWriter archive;
  {
    // The writer lives in this scope, and its Close is checked before the archive string is read
    // back.
    TarWriter tw(archive);
    TarCollector tc;
    tc.TarWriter = &tw;
    tc.UID = 1001;
    tc.GID = 1002;
    tc.DstDir = "base";
    FileCollector fc = NewCopyDirCollector(src.string() + "/.", false, &tc, nullptr);
    ASSERT_FALSE(fc.Collect(Context::Background()));
    ASSERT_FALSE(tw.Close());
  }
  // Hands out the string in order; once pos reaches the end, n becomes 0, which ends the reading.
  struct StrReader : support::Reader {
    std::string s;
    std::size_t pos = 0;
    support::Result<std::size_t> Read(char* buf, std::size_t n) override {
      n = std::min(n, s.size() - pos);
      std::memcpy(buf, s.data() + pos, n);
      pos += n;
      return n;
    }
  } in;
  in.s = archive.str();
  TarReader tr(in);
  std::map<std::string, TarHeader> headers;
  std::string body;
  while (true) {
    // Next fails on a malformed stream and yields null after the last header.
    auto h = tr.Next();
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    if (!*h) break;
    if ((*h)->Name == "base/run.sh") {
      char buf[100];
      // The body is read while run.sh is the current entry, before Next moves past it; its 18
      // bytes fit in the buffer.
      body.assign(buf, *tr.Read(buf, sizeof buf));
    }
    headers[(*h)->Name] = **h;
  }
  ASSERT_EQ(headers.size(), 4u);  // no directory entries
  // Permission bits come from the file, while owner and group come from the collector's UID and
  // GID, not from the source.
  EXPECT_EQ(headers["base/run.sh"].Mode, 0755u);
  EXPECT_EQ(headers["base/run.sh"].Type, TarType::Regular);
  EXPECT_EQ(headers["base/run.sh"].Uid, 1001);
  EXPECT_EQ(headers["base/run.sh"].Gid, 1002);
  EXPECT_EQ(body, "#!/bin/sh\necho hi\n");
  EXPECT_EQ(headers["base/abs"].Type, TarType::Symlink);
  EXPECT_EQ(headers["base/abs"].Linkname, "/etc/hostname");
  EXPECT_EQ(headers["base/rel"].Linkname, "d/e/f.txt");

  // Into a directory that already holds a longer file.
  fs::path dst = tmp / "dst";
  // The older content is longer, so a copy that did not truncate would leave its tail after
  // "short".
  write(dst / "d/e/f.txt", "a much longer old content");
  CopyCollector cc;
  cc.DstDir = dst.string();
  FileCollector fc = NewCopyDirCollector(src.string() + "/.", false, &cc, nullptr);
  ASSERT_FALSE(fc.Collect(Context::Background()));
  std::ifstream f(dst / "d/e/f.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "short");
  EXPECT_EQ(fs::read_symlink(dst / "abs"), "/etc/hostname");
  EXPECT_EQ(fs::read_symlink(dst / "rel"), "d/e/f.txt");
  EXPECT_EQ(fs::status(dst / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(dst / "emptydir"));
  // A second copy cannot put a link where one stands.
  EXPECT_TRUE(fc.Collect(Context::Background()));
}

TEST_F(Tree, CopyNeverFollowsALinkOutOfTheDestination) {
  fs::path dst = tmp / "dst", outside = tmp / "outside";
  fs::create_directories(dst);
  fs::create_directories(outside);
  fs::create_symlink(outside, dst / "escape");
  fs::create_symlink(outside / "victim", dst / "file");
  CopyCollector cc;
  cc.DstDir = dst.string();
  struct One : support::Reader {
    bool done = false;
    support::Result<std::size_t> Read(char* buf, std::size_t) override {
      if (done) return 0;
      done = true;
      buf[0] = 'z';
      return 1;
    }
  };
  // A one-byte regular file with mode 0644, matching what each One reader yields.
  FileInfo fi{"x", 1, S_IFREG | 0644, 0};
  One r1, r2, r3;
  // escape is a link to a folder outside dst; the write is refused, and the message names the
  // link.
  Error e = cc.WriteFile("escape/x", fi, "", &r1);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find((dst / "escape").string() + ": it is a symbolic link"), std::string::npos) << e.Message();
  // A path climbing out of DstDir is refused.
  EXPECT_TRUE(cc.WriteFile("../x", fi, "", &r2));
  EXPECT_FALSE(cc.WriteFile("file", fi, "", &r3));  // the link is replaced, its target untouched
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::is_symlink(dst / "file"));

  // A FIFO, a socket or a second name of a file elsewhere at a file's name
  // is replaced by the file: no open waits for a reader, nothing elsewhere
  // is written.
  write(outside / "victim.txt", "the user's");
  // A hard link shares the inode of a file outside dst, so writing into it in place would change
  // that file.
  fs::create_hard_link(outside / "victim.txt", dst / "hard");
  ASSERT_EQ(::mkfifo((dst / "fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts the path to the size of sun_path; binding creates the socket file, which stays
  // after the close.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dst / "socket").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  for (const char* name : {"hard", "fifo", "socket"}) {
    One r;
    EXPECT_FALSE(cc.WriteFile(name, fi, "", &r)) << name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dst / name))) << name;
    // A link count of 1 shows that a new inode took the name, instead of the shared one being
    // written.
    EXPECT_EQ(fs::hard_link_count(dst / name), 1u) << name;
    std::ifstream in(dst / name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "z") << name;
  }
  std::ifstream victim(outside / "victim.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "the user's");
}

// What the walk opens as a regular file never holds it when something
// else stands there by then: a FIFO or a link is refused at once, and
// never opened (inotify sees every open of the inodes).
TEST_F(Tree, OpenRefusesWhatIsNoRegularFile) {
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  write(tmp / "outside.txt", "the host's");
  fs::create_symlink(tmp / "outside.txt", tmp / "link");
  // The watch is non-blocking, so the read at the end returns -1 when no open happened instead of
  // waiting.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (tmp / "fifo").c_str(), IN_OPEN), 0);
  ASSERT_GE(::inotify_add_watch(watch, (tmp / "outside.txt").c_str(), IN_OPEN), 0);
  DefaultFs fs;
  auto dir = support::safefs::OpenRoot(tmp.string());
  ASSERT_TRUE(dir);
  for (const char* name : {"fifo", "link"}) {
    // Each name is reached from the root's descriptor; Self stays null, since neither entry is a
    // directory.
    auto opened = fs.Open(Place{&*dir, name}, (tmp / name).string());
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().Message(), "refusing " + (tmp / name).string() + ": it is not a regular file");
  }
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the FIFO or the file behind the link was opened";
  ::close(watch);
  // A real regular file still opens and reads in full.
  write(tmp / "file.txt", "abc");
  auto file = fs.Open(Place{&*dir, "file.txt"}, (tmp / "file.txt").string());
  ASSERT_TRUE(file) << file.error().Message();
  char buf[8];
  auto n = (*file)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
}

// A folder swapped for a link while the walk is in it is not followed:
// what the walk reads below it comes from the folder it entered, never
// from where the link leads.
TEST_F(Tree, AFolderSwappedForALinkDuringTheWalkIsNotFollowed) {
  const fs::path src = tmp / "src", outside = tmp / "outside";
  write(src / "a/1.txt", "inside");
  write(src / "a/2.txt", "inside");
  write(src / "a/b/3.txt", "inside");
  write(outside / "1.txt", "outside");
  write(outside / "2.txt", "outside");
  write(outside / "b/3.txt", "outside");
  // When a/1.txt is handed on, a is renamed and a link to outside takes its name. The walk already
  // holds a's descriptor, and entries come sorted by name, so 2.txt and b/3.txt are still read
  // from the moved folder.
  struct Swapper final : Handler {
    Recorder r;
    fs::path src, outside;
    Error WriteFile(const std::string& fpath, const FileInfo& fi, const std::string& linkName,
                    support::Reader* f) override {
      if (fpath == "a/1.txt") {
        fs::rename(src / "a", src / "a.real");
        fs::create_directory_symlink(outside, src / "a");
      }
      return r.WriteFile(fpath, fi, linkName, f);
    }
  } h;
  h.src = src;
  h.outside = outside;
  FileCollector fc = NewCopyDirCollector(src.string() + "/.", false, &h, nullptr);
  Error e = fc.Collect(Context::Background());
  EXPECT_FALSE(e) << e.Message();
  for (const char* name : {"a/1.txt", "a/2.txt", "a/b/3.txt"}) {
    ASSERT_TRUE(h.r.entries.contains(name)) << name;
    EXPECT_EQ(h.r.entries.at(name).body, "inside") << name;
  }
}

// The repository's own ".git" file that names a git directory elsewhere
// is copied as that directory; a ".git" file anywhere else, or one that
// names no git directory, stays the file it is, and nothing of what it
// names is read.
TEST_F(Tree, OnlyTheRepositorysGitFileIsCopiedAsItsGitDirectory) {
  const fs::path src = tmp / "src", gitDir = tmp / "separate.git", other = tmp / "other";
  // The git directory is placed outside src, and src/.git becomes a file that names it.
  git(tmp, {"init", "-q", "--separate-git-dir", gitDir.string(), src.string()});
  write(src / "a.txt", "a");
  // other looks like a git directory because it has a HEAD, yet the vendor .git file naming it is
  // not the repository's own, so it stays a file.
  write(other / "HEAD", "ref: refs/heads/main\n");
  write(other / "secret", "not the repository's");
  write(src / "vendor/x/.git", "gitdir: " + other.string() + "\n");
  Recorder r = collect(src.string() + "/.", false);
  EXPECT_TRUE(r.entries.contains(".git/HEAD"));
  EXPECT_TRUE(r.entries.contains(".git/config"));
  EXPECT_FALSE(r.entries.contains(".git"));
  ASSERT_TRUE(r.entries.contains("vendor/x/.git"));
  EXPECT_EQ(r.entries.at("vendor/x/.git").body, "gitdir: " + other.string() + "\n");
  // Nothing of other's contents reaches the handler.
  for (const auto& [name, e] : r.entries) EXPECT_NE(e.body, "not the repository's") << name;

  // Without HEAD, separate.git is no longer taken for a git directory, so .git is handed on as the
  // file it is.
  fs::remove(gitDir / "HEAD");
  Recorder none = collect(src.string() + "/.", false);
  ASSERT_TRUE(none.entries.contains(".git"));
  EXPECT_TRUE(none.entries.at(".git").body.starts_with("gitdir: "));
}

TEST_F(Tree, Cancellation) {
  fs::path src = tmp / "src";
  // A file large enough to take more than one read.
  write(src / "a.txt", std::string(200000, 'a'));
  write(src / "b.txt");
  // The context is cancelled before Collect runs, so the copy stops before any entry reaches the
  // handler.
  auto [ctx, cancel] = support::WithCancel(Context::Background());
  cancel();
  Recorder r;
  FileCollector fc = NewCopyDirCollector(src.string(), false, &r, nullptr);
  EXPECT_EQ(fc.Collect(ctx).Message(), "copy cancelled");
  EXPECT_TRUE(r.entries.empty());

  // Cancelled while a file is copied: the open file stops giving data.
  struct Canceller final : Handler {
    support::CancelFunc cancel;
    Error WriteFile(const std::string&, const FileInfo&, const std::string&, support::Reader* f) override {
      cancel();
      char buf[10];
      auto n = f->Read(buf, sizeof buf);
      return n ? Error() : n.error();
    }
  } h;
  auto [ctx2, cancel2] = support::WithCancel(Context::Background());
  h.cancel = cancel2;
  // Handler is a plain pointer, so the same collector is reused with the new handler.
  fc.Handler = &h;
  Error e = fc.Collect(ctx2);
  EXPECT_NE(e.Message().find("file already closed"), std::string::npos) << e.Message();
}

TEST(Paths, Lexical) {
  // Cleaning is lexical: "." parts and trailing slashes go, a ".." at the root is dropped, a
  // leading ".." of a relative path is kept, and "" becomes ".".
  EXPECT_EQ(CleanPath("/a/b/../c/./d/"), "/a/c/d");
  EXPECT_EQ(CleanPath("../../x"), "../../x");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(DirPath("/a/b/."), "/a/b");
  EXPECT_EQ(DirPath("/a/b"), "/a");
  EXPECT_EQ(DirPath("b"), ".");
  EXPECT_EQ(BasePath("/a/b/"), "b");
  EXPECT_EQ(RelPath("/a/b", "/a/b/c/d").value_or("?"), "c/d");
  EXPECT_EQ(RelPath("/a/b", "/a/x").value_or("?"), "../x");
  // No relative path exists between an absolute and a relative path, or between two paths whose
  // leading ".." cannot be resolved.
  EXPECT_FALSE(RelPath("/a", "b").has_value());
  EXPECT_FALSE(RelPath("../a", "b").has_value());
}

}  // namespace
}  // namespace vellicor::filecollector
