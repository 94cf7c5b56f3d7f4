/*
 * Tests HostEnvironment against a fresh temporary tree: the fixture makes path, path/sub, work and
 * oxa folders under the temp root, points the environment's fields at them and collects every
 * command's output in one StringWriter. The tests run commands through Exec and check the child's
 * exact environment, its working folders, lookup failures and exit statuses, and that cancelling
 * ends the shell and its background child. Other tests check the path and runner-context queries,
 * and copying files, folders and tar streams, including refusal of links, FIFOs, hard links and
 * names that climb out. The rest cover archive reading, Remove and the parsing of step environment
 * files. TarBuilder makes the in-memory tar streams that the tar tests feed in.
 */
#include "engine/pkg/container/host_environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/linux_container_environment.h"
#include "engine/pkg/container/parse_env_file.h"
#include "engine/pkg/filecollector/tar.h"
#include "support/text/path.h"
#include "tests/fixtures/processes.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::container {
namespace {

namespace fs = std::filesystem;
namespace fc = filecollector;
using support::Context;
using support::Error;
using testfixtures::WriteFile;

class HostEnv : public ::testing::Test {
 protected:
  // Only path, path/sub, work and oxa are made; tmp and tools are never created, since the tests
  // only read them back as runner-context values. path/sub exists so a relative working folder can
  // be tested.
  void SetUp() override {
    fs::create_directories(root / "path" / "sub");
    fs::create_directories(root / "work");
    fs::create_directories(root / "oxa");
    env.Path = (root / "path").string();
    env.Workdir = (root / "work").string();
    env.OxaPath = (root / "oxa").string();
    env.TmpDir = (root / "tmp").string();
    env.ToolCache = (root / "tools").string();
    env.StdOut = out;
  }

  // The default PATH is needed because the child sees only the step's variables. Each call builds
  // a new executor and runs it at once on a background context.
  Error run(std::vector<std::string> cmd, EnvMap vars = {{"PATH", "/usr/bin:/bin"}}, std::string workdir = "") {
    return env.Exec(std::move(cmd), std::move(vars), "", std::move(workdir))(Context::Background());
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // tmp is declared before root, and members are initialised in declaration order, so root reads
  // the path of an already made temp folder.
  testfixtures::TempDir tmp{"host_environment_test"};
  fs::path root = tmp.path();
  std::shared_ptr<support::StringWriter> out = std::make_shared<support::StringWriter>();
  HostEnvironment env;
};

TEST_F(HostEnv, ChildSeesExactlyTheStepEnvironment) {
  ASSERT_FALSE(run({"env"}, {{"PATH", "/usr/bin:/bin"}, {"Mixed_Case", "v"}, {"mixed_case", "w"}}));
  // The expected text is in byte order of the names, with uppercase before lowercase, and both
  // case variants stay separate variables.
  EXPECT_EQ(out->str(), "Mixed_Case=v\nPATH=/usr/bin:/bin\nmixed_case=w\n");
}

TEST_F(HostEnv, WorkingDirectories) {
  ASSERT_FALSE(run({"sh", "-c", "pwd"}));
  ASSERT_FALSE(run({"sh", "-c", "pwd"}, {{"PATH", "/bin"}}, "sub"));
  ASSERT_FALSE(run({"sh", "-c", "pwd"}, {{"PATH", "/bin"}}, env.Workdir));
  // An empty workdir gives Path, the relative "sub" gives Path/sub, and the absolute Workdir is
  // used as it is.
  EXPECT_EQ(out->str(), env.Path + "\n" + env.Path + "/sub\n" + env.Workdir + "\n");
}

TEST_F(HostEnv, ProgramFoundNowhereAndExitStatus) {
  // The search path holds only env.Path, where no such program is, so the lookup fails; the same
  // text also reaches the output, followed by a line feed.
  Error err = run({"no-such-tool"}, {{"PATH", env.Path}});
  EXPECT_EQ(err.Message(), "Cannot find: no-such-tool in PATH");
  EXPECT_EQ(out->str(), "Cannot find: no-such-tool in PATH\n");
  // The search path is the step's own, not the runner's: no PATH, no sh.
  EXPECT_EQ(run({"sh"}, {}).Message(), "Cannot find: sh in PATH");

  err = run({"sh", "-c", "echo failing; exit 3"});
  EXPECT_EQ(err.Message(), "exit status 3");
  EXPECT_NE(out->str().find("failing\n"), std::string::npos);
  // An empty command is an error, and so is a non-empty raw command line.
  EXPECT_TRUE(run({}));
  EXPECT_TRUE(env.ExecWithCmdLine({"sh"}, "sh -c true", {{"PATH", "/bin"}}, "", "")(Context::Background()));
}

// The shell prints the background sleep's pid and then its own, so after two lines both pids are
// known and the step is surely running before it is cancelled.
TEST_F(HostEnv, CancelEndsTheStepAndItsChildren) {
  std::latch started(1);
  std::mutex mu;
  std::string seen;
  bool counted = false;
  // mu guards seen and counted across writer calls; counted makes count_down happen once, since
  // counting a latch of one below zero is undefined.
  env.StdOut = std::make_shared<support::FuncWriter>([&](std::string_view data) {
    std::lock_guard lock(mu);
    seen.append(data);
    if (!counted && std::count(seen.begin(), seen.end(), '\n') >= 2) {
      counted = true;
      started.count_down();
    }
  });
  auto [ctx, cancel] = support::WithCancel(Context::Background());
  Error err;
  std::thread t([&, ctx = ctx] {
    err = env.Exec({"sh", "-c", "sleep 100 & echo $!; echo $$; sleep 100"}, {{"PATH", "/bin:/usr/bin"}}, "", "")(ctx);
  });
  started.wait();
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  t.join();
  // Both sleeps last 100 seconds, so an end within 5 seconds can only come from the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // Cancellation is seen both in the text, prefixed to the kill signal, and as the Canceled error
  // kind.
  EXPECT_EQ(err.Message(), "this step has been cancelled: signal: killed");
  EXPECT_TRUE(support::Is(err, support::Canceled));
  std::istringstream pids(seen);
  pid_t bg = 0, shell = 0;
  pids >> bg >> shell;
  // The loop polls for up to 5 seconds, so the two processes may end after Exec has returned and
  // still pass.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(testfixtures::Ended(bg) && testfixtures::Ended(shell)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_TRUE(testfixtures::Ended(bg));
  EXPECT_TRUE(testfixtures::Ended(shell));
}

TEST_F(HostEnv, Queries) {
  // Workdir, with or without a trailing slash, maps to Path; a file below it keeps its own name; a
  // relative path maps to Path.
  EXPECT_EQ(env.ToContainerPath(env.Workdir), env.Path);
  EXPECT_EQ(env.ToContainerPath(env.Workdir + "/"), env.Path);
  EXPECT_EQ(env.ToContainerPath(env.Workdir + "/a.txt"), env.Workdir + "/a.txt");
  EXPECT_EQ(env.ToContainerPath("relative/x"), env.Path);
  // Empty entries are kept, so joining "/a", "" and "/b" gives "/a::/b".
  EXPECT_EQ(env.JoinPathVariable({"/a", "", "/b"}), "/a::/b");
  EXPECT_EQ(env.GetPathVariableName(), "PATH");
  EXPECT_FALSE(env.IsEnvironmentCaseInsensitive());
  auto rc = env.GetRunnerContext(Context::Background());
  EXPECT_EQ(rc["os"], support::Value("Linux"));
#if defined(__x86_64__)
  // The arch value is checked on x86_64 only.
  EXPECT_EQ(rc["arch"], support::Value("X64"));
#endif
  EXPECT_EQ(rc["temp"], support::Value(env.TmpDir));
  EXPECT_EQ(rc["tool_cache"], support::Value(env.ToolCache));
  // workspace is compared with DirPath of Path, not with Path itself.
  EXPECT_EQ(rc["workspace"], support::Value(support::text::DirPath(env.Path)));

  auto other = std::make_shared<support::StringWriter>();
  // Both returned writers are the old StdOut; the stderr writer passed in is dropped, and StdOut
  // becomes the new writer.
  auto [o, e] = env.ReplaceLogWriter(other, std::make_shared<support::DiscardWriter>());
  EXPECT_EQ(o, out);
  EXPECT_EQ(e, out);
  EXPECT_EQ(env.StdOut, other);

  // The Linux container variant cleans ".." and a trailing slash, resolves a relative path against
  // the current folder, and joins empty lists to "".
  LinuxContainerEnvironmentExtensions lx;
  EXPECT_EQ(lx.ToContainerPath("/a/b/../c/"), "/a/c");
  EXPECT_EQ(lx.ToContainerPath("rel"), fs::current_path().string() + "/rel");
  EXPECT_EQ(lx.JoinPathVariable({"/a", "", "/b"}), "/a::/b");
  EXPECT_EQ(lx.JoinPathVariable({}), "");
}

TEST_F(HostEnv, CopyFilesAndDirectories) {
  // Each entry is a relative name, a mode and a content; the missing folders a/b are made, and
  // mode 0755 sets the owner's exec bit.
  ASSERT_FALSE(
      env.Copy(env.OxaPath, {{"a/b/run.sh", 0755, "echo hi"}, {"plain.txt", 0644, "x"}})(Context::Background()));
  EXPECT_EQ(read(root / "oxa/a/b/run.sh"), "echo hi");
  EXPECT_EQ(fs::status(root / "oxa/a/b/run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  WriteFile(root / "src/x.txt", "x");
  WriteFile(root / "src/sub/y.txt", "y");
  // A trailing "/." copies the contents of src into dst; without it the folder itself lands as
  // dst2/src.
  ASSERT_FALSE(env.CopyDir((root / "dst").string(), (root / "src").string() + "/.", false)(Context::Background()));
  EXPECT_EQ(read(root / "dst/sub/y.txt"), "y");
  ASSERT_FALSE(env.CopyDir((root / "dst2").string(), (root / "src").string(), false)(Context::Background()));
  EXPECT_EQ(read(root / "dst2/src/x.txt"), "x");
}

// A tar stream built in memory.
class TarBuilder {
 public:
  // sink_ is declared before tw_, so the sink exists when the writer is built over it.
  TarBuilder() : tw_(std::make_unique<fc::TarWriter>(sink_)) {}
  TarBuilder& file(const std::string& name, const std::string& body, uint32_t mode = 0644) {
    fc::TarHeader h{.Name = name, .Mode = mode, .Size = static_cast<int64_t>(body.size())};
    EXPECT_FALSE(tw_->WriteHeader(h));
    EXPECT_FALSE(tw_->Write(body));
    return *this;
  }
  TarBuilder& link(const std::string& name, const std::string& target) {
    EXPECT_FALSE(tw_->WriteHeader(fc::TarHeader{.Name = name, .Linkname = target, .Type = fc::TarType::Symlink}));
    return *this;
  }
  TarBuilder& dir(const std::string& name) {
    EXPECT_FALSE(tw_->WriteHeader(fc::TarHeader{.Name = name, .Type = fc::TarType::Directory, .Mode = 0755}));
    return *this;
  }
  // Closing the writer finishes the archive; its bytes are then copied into a reader that serves
  // them from pos onward.
  std::unique_ptr<support::Reader> reader() {
    EXPECT_FALSE(tw_->Close());
    struct In : support::Reader {
      std::string s;
      std::size_t pos = 0;
      support::Result<std::size_t> Read(char* buf, std::size_t n) override {
        // n is clamped to what is left, so once everything is served each read returns 0.
        n = std::min(n, s.size() - pos);
        std::memcpy(buf, s.data() + pos, n);
        pos += n;
        return n;
      }
    };
    auto in = std::make_unique<In>();
    in->s = sink_.str();
    return in;
  }

 private:
  support::StringWriter sink_;
  std::unique_ptr<fc::TarWriter> tw_;
};

TEST_F(HostEnv, CopyTarStreamReplacesTheDirectory) {
  std::string dest = (root / "dest").string();
  WriteFile(root / "dest/old.txt", "old");
  // dest already holds old.txt; the stream holds a folder, an executable file and a link to an
  // absolute path.
  auto stream = TarBuilder().dir("d/").file("d/new.sh", "#!/bin/sh\n", 0755).link("d/l", "/etc/hostname").reader();
  ASSERT_FALSE(env.CopyTarStream(Context::Background(), dest, *stream));
  EXPECT_FALSE(fs::exists(root / "dest/old.txt"));
  EXPECT_EQ(read(root / "dest/d/new.sh"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(root / "dest/d/new.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // The link is written as given even though it points outside dest; only writing through such a
  // link is refused.
  EXPECT_EQ(fs::read_symlink(root / "dest/d/l"), "/etc/hostname");

  // Nothing may land outside the destination, by name or through a link.
  fs::create_directories(root / "outside");
  // A name that climbs out with ".." is refused with a message containing "lies outside".
  auto up = TarBuilder().file("../outside/x", "x").reader();
  EXPECT_NE(env.CopyTarStream(Context::Background(), dest, *up).Message().find("lies outside"), std::string::npos);
  // Here the stream first makes a link to the outside folder, then writes below it; that second
  // entry must fail and leave the outside folder empty.
  auto viaLink = TarBuilder().link("esc", (root / "outside").string()).file("esc/x", "x").reader();
  EXPECT_TRUE(env.CopyTarStream(Context::Background(), dest, *viaLink));
  EXPECT_TRUE(fs::is_empty(root / "outside"));

  auto [ctx, cancel] = support::WithCancel(Context::Background());
  // The context is cancelled before the call, so the copy reports cancellation instead of
  // unpacking.
  cancel();
  auto more = TarBuilder().file("a", "a").reader();
  EXPECT_EQ(env.CopyTarStream(ctx, dest, *more).Message(), "CopyTarStream has been cancelled");
}

// Names are collected until Next fails or returns an empty header, which marks the end of the
// archive.
std::vector<std::string> archiveNames(support::Reader& r) {
  fc::TarReader tr(r);
  std::vector<std::string> names;
  while (true) {
    auto h = tr.Next();
    if (!h || !*h) break;
    names.push_back((*h)->Name);
  }
  return names;
}

TEST_F(HostEnv, GetContainerArchive) {
  WriteFile(root / "d/a.txt", "a");
  fs::create_directories(root / "d/empty");
  auto dir = env.GetContainerArchive(Context::Background(), (root / "d").string());
  ASSERT_TRUE(dir.has_value());
  // A folder's archive names its entries relative to it and holds no entry for the empty
  // subfolder; a single file's archive holds just its base name.
  EXPECT_EQ(archiveNames(**dir), std::vector<std::string>{"a.txt"});
  auto file = env.GetContainerArchive(Context::Background(), (root / "d/a.txt").string());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(archiveNames(**file), std::vector<std::string>{"a.txt"});
  // A path that does not exist gives an error, not an empty archive.
  EXPECT_FALSE(env.GetContainerArchive(Context::Background(), (root / "nothing").string()).has_value());
  // A FIFO is refused, not opened: the read would wait for a writer.
  ASSERT_EQ(::mkfifo((root / "d/fifo").c_str(), 0600), 0);
  auto fifo = env.GetContainerArchive(Context::Background(), (root / "d/fifo").string());
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().Message(), "refusing " + (root / "d/fifo").string() + ": it is a FIFO, not a regular file");
}

// Copy writes below its destination only: a link (to a file or a folder),
// a FIFO or a second name of a file elsewhere at a name it writes is
// refused with an error naming it, and what it points at stays as it was.
TEST_F(HostEnv, CopyFollowsNoLinkAndOpensOnlyRegularFiles) {
  WriteFile(root / "outside.txt", "the user's");
  fs::create_directories(root / "outside");
  fs::create_directories(root / "oxa/w");
  fs::create_symlink(root / "outside.txt", root / "oxa/w/file-link");
  fs::create_symlink(root / "outside", root / "oxa/folder-link");
  fs::create_hard_link(root / "outside.txt", root / "oxa/w/hard");
  ASSERT_EQ(::mkfifo((root / "oxa/w/fifo").c_str(), 0600), 0);
  // Each case holds the name written below OxaPath and the expected message after "refusing " and
  // the temp root.
  const std::pair<const char*, const char*> cases[] = {
      {"w/file-link", "oxa/w/file-link: it is a symbolic link, not a regular file"},
      {"folder-link/x.js", "oxa/folder-link: it is a symbolic link"},
      {"w/fifo", "oxa/w/fifo: it is a FIFO, not a regular file"},
      {"w/hard", "oxa/w/hard: it has 2 names (hard links): writing it would change the file elsewhere too"},
  };
  for (const auto& [name, said] : cases) {
    Error err = env.Copy(env.OxaPath, {{name, 0644, "script"}})(Context::Background());
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.Message(), "refusing " + (root / said).string()) << name;
  }
  EXPECT_EQ(read(root / "outside.txt"), "the user's");
  EXPECT_TRUE(fs::is_empty(root / "outside"));
  // A name that climbs out of the destination is refused, and nothing is written above it.
  EXPECT_TRUE(env.Copy(env.OxaPath, {{"../x.txt", 0644, "x"}})(Context::Background()));
  EXPECT_FALSE(fs::exists(root / "x.txt"));
}

TEST_F(HostEnv, RemoveRunsCleanUpAndDeletesPath) {
  bool cleaned = false;
  env.CleanUp = [&] { cleaned = true; };
  ASSERT_FALSE(env.Remove()(Context::Background()));
  EXPECT_TRUE(cleaned);
  EXPECT_FALSE(fs::exists(env.Path));
}

TEST_F(HostEnv, EnvironmentFiles) {
  // err holds only a part of the expected message, because the full text may carry more, such as
  // the file's path; an empty err means the update must succeed.
  struct Case {
    const char* name;
    std::string body;
    EnvMap want;
    std::string err;
  };
  // On a failing line the entries before it still land, as want shows. The length cases work out
  // as: "B=" plus Line bytes is Line + 2; a block line of Line + 1; two halves joined by a line
  // feed give a value of Line + 1, each line fitting.
  const Case cases[] = {
      {"entries and a block", "A=1\nB<<EOF\nx\ny\nEOF\nC=3\n", {{"A", "1"}, {"B", "x\ny"}, {"C", "3"}}, ""},
      {"first separator decides", "A=b<<c\nD<<B=C\nv\nB=C\n", {{"A", "b<<c"}, {"D", "v"}}, ""},
      {"empty delimiter ends at an empty line", "A<<\nx\n\nB=2", {{"A", "x"}, {"B", "2"}}, ""},
      {"leading empty lines vanish", "X<<E\n\n\na\n\nb\nE\n", {{"X", "a\n\nb"}}, ""},
      {"CRLF line ends", "A=1\r\nB<<EOF\r\nx\r\nEOF\r\nC=\r", {{"A", "1"}, {"B", "x"}, {"C", ""}}, ""},
      {"later entries win, names keep case", "A=1\nA=2\na=3\n=e", {{"A", "2"}, {"a", "3"}, {"", "e"}}, ""},
      {"byte order mark stays",
       "\xEF\xBB\xBF"
       "A=1\n",
       {{"\xEF\xBB\xBF"
         "A",
         "1"}},
       ""},
      {"empty file", "", {}, ""},
      {"empty line outside a block",
       "A=1\n\nB=2\n",
       {{"A", "1"}},
       "envs.txt: line 2: invalid format, expected a line with '=' or '<<'"},
      {"missing delimiter",
       "A=1\nX<<END\nabc\n",
       {{"A", "1"}},
       "envs.txt: line 2: invalid format delimiter 'END' not found before end of file"},
      {"a line of a few hundred KiB",
       "A=1\nB=" + std::string(300000, 'v') + "\nC=3\n",
       {{"A", "1"}, {"B", std::string(300000, 'v')}, {"C", "3"}},
       ""},
      {"a block of a few hundred KiB",
       "B<<E\n" + std::string(300000, 'v') + "\nE\nC=3\n",
       {{"B", std::string(300000, 'v')}, {"C", "3"}},
       ""},
      {"line too long",
       "A=1\nB=" + std::string(kStepFileBounds.Line, 'v') + "\nC=3\n",
       {{"A", "1"}},
       "envs.txt: line 2 is longer than 1 MiB (1048576 bytes)"},
      {"line too long in a block",
       "B<<E\n" + std::string(kStepFileBounds.Line + 1, 'v') + "\nE\n",
       {},
       "envs.txt: line 2 is longer than 1 MiB (1048576 bytes)"},
      {"block value too long",
       "A=1\nB<<E\n" + std::string(kStepFileBounds.Line / 2, 'v') + "\n" + std::string(kStepFileBounds.Line / 2, 'v') +
           "\nE\n",
       {{"A", "1"}},
       "envs.txt: line 2: the value of the block is longer than 1 MiB (1048576 bytes)"},
  };
  for (const Case& c : cases) {
    WriteFile(root / "oxa/envs.txt", c.body);
    EnvMap got;
    EnvMap* slot = &got;
    // Step files are read back in a dry run too.
    Error err = env.UpdateFromEnv(env.OxaPath + "/envs.txt", slot)(common::WithDryrun(Context::Background(), true));
    EXPECT_EQ(got, c.want) << c.name;
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.err), std::string::npos) << c.name << ": " << err.Message();
    }
  }
  EnvMap kept{{"K", "v"}};
  // A missing file is no error and leaves the entries already in the map untouched.
  EXPECT_FALSE(env.UpdateFromEnv(env.OxaPath + "/missing", &kept)(Context::Background()));
  EXPECT_EQ(kept, (EnvMap{{"K", "v"}}));
}

}  // namespace
}  // namespace vellicor::container
